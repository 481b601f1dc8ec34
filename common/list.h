// A doubly linked list of untyped elements. The list owns its nodes; when an
// element release function is set, list_clear (and list_init on a non-empty
// list) also releases each element, otherwise the elements are left alone.
// list_remove never releases the element.
//
// Thread safety: none; a list shared between threads is guarded by its owner.
#pragma once

#include <cstdint>

namespace tarnstock {

struct list_node {
  void* data = nullptr;           // the element
  list_node* next = nullptr;      // toward the tail, none at the tail
  list_node* previous = nullptr;  // toward the head, none at the head
};

struct list {
  list_node* head = nullptr;
  list_node* tail = nullptr;
  int64_t size = 0;
  void (*release_element)(void*) = nullptr;  // releases an element's data
};

// Result codes of the list operations.
constexpr int list_ok = 0;
constexpr int list_absent = -1;         // no list was given
constexpr int list_was_not_empty = -2;  // list_init had to empty the list first
constexpr int list_empty = -3;          // list_remove on an empty list
constexpr int list_not_found = -4;      // list_remove of an element not in it
constexpr int list_out_of_memory = -5;  // list_push_back could not get a node

// Sets an empty list to head none, tail none, size 0 (0). A list that still
// has nodes is emptied as by list_clear first (-2). -1 for an absent list.
int list_init(list* l);

// Removes every node from the front, releasing each node and, when a release
// function is set, its element. 0, or -1 for an absent list.
int list_clear(list* l);

// The first node, or none for an empty or absent list.
list_node* list_front(list* l);

// Unlinks the first node whose data is element (by identity); the element is
// not released. 0, or -1 absent list, -3 empty list, -4 not in the list.
int list_remove(list* l, void* element);

// Appends element at the tail. 0, or -1 absent list, -5 out of memory (the
// list is unchanged).
int list_push_back(list* l, void* element);

// The number of nodes, or -1 for an absent list.
int64_t list_size(const list* l);

}  // namespace tarnstock
