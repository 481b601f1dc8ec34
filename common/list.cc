/*
 * Keeps head, tail, size and both link directions in step as nodes are added and removed.
 * Appending takes constant time through tail, while removal by element walks from head.
 */
#include "common/list.h"

#include <new>

namespace tarnstock {

int list_init(list* l) {
  if (l == nullptr) return list_absent;
  // Reads head before setting anything, so the list must already hold a valid or null head; raw
  // memory will not do.
  if (l->head == nullptr) {
    l->head = nullptr;
    l->tail = nullptr;
    l->size = 0;
    return list_ok;
  }
  list_clear(l);
  return list_was_not_empty;
}

int list_clear(list* l) {
  if (l == nullptr) return list_absent;
  while (l->head != nullptr) {
    list_node* node = l->head;
    // The successor is read before the node is deleted. Tail and size stay stale until the loop
    // ends, so a release function must not use the list.
    l->head = node->next;
    if (l->release_element != nullptr) l->release_element(node->data);
    delete node;
  }
  l->tail = nullptr;
  l->size = 0;
  return list_ok;
}

list_node* list_front(list* l) { return l == nullptr ? nullptr : l->head; }

int list_remove(list* l, void* element) {
  if (l == nullptr) return list_absent;
  if (l->head == nullptr) return list_empty;
  list_node* node = l->head;
  while (node != nullptr && node->data != element) node = node->next;
  if (node == nullptr) return list_not_found;

  if (node->previous != nullptr) {
    node->previous->next = node->next;
  } else {
    l->head = node->next;
  }
  if (node->next != nullptr) {
    node->next->previous = node->previous;
  } else {
    l->tail = node->previous;
  }
  delete node;
  l->size -= 1;
  return list_ok;
}

int list_push_back(list* l, void* element) {
  if (l == nullptr) return list_absent;
  auto* node = new (std::nothrow) list_node;
  if (node == nullptr) return list_out_of_memory;
  node->data = element;
  node->previous = l->tail;
  if (l->tail != nullptr) {
    l->tail->next = node;
  } else {
    l->head = node;
  }
  l->tail = node;
  l->size += 1;
  return list_ok;
}

int64_t list_size(const list* l) { return l == nullptr ? list_absent : l->size; }

}  // namespace tarnstock
