/*
 * Puts the list through pushes, removals, clearing and re-initialisation on a fixture whose three
 * ints act as elements and as release counters. The tests change the list, then compare the
 * addresses from walk(), which follows the forward links and checks the backward ones, with the
 * expected order. A separate test without the fixture passes a null list and pins the numeric
 * result codes.
 */
#include "common/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnstock {
namespace {

// Each element counts how often the list released it.
void count_release(void* element) { ++*static_cast<int*>(element); }

// Three elements of equal content, told apart only by identity.
class List : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(list_init(&items_), list_ok);
    items_.release_element = count_release;
  }
  // Runs before the members are destroyed, so releasing leftover nodes can still write to
  // elements_.
  void TearDown() override { list_clear(&items_); }

  void push_all() {
    // A failed ASSERT_EQ returns from push_all only; the calling test goes on.
    for (int& element : elements_) ASSERT_EQ(list_push_back(&items_, &element), list_ok);
  }

  // The elements from head to tail, checking every backward link on the way.
  std::vector<int*> walk() {
    std::vector<int*> seen;
    list_node* previous = nullptr;
    for (list_node* node = list_front(&items_); node != nullptr; node = node->next) {
      // EXPECT, because a fatal assertion needs a function returning void.
      EXPECT_EQ(node->previous, previous);
      seen.push_back(static_cast<int*>(node->data));
      previous = node;
    }
    // previous is the last node here, or null after an empty walk, so this covers the empty list
    // too.
    EXPECT_EQ(items_.tail, previous);
    EXPECT_EQ(list_size(&items_), static_cast<int64_t>(seen.size()));
    return seen;
  }

  list items_;
  int elements_[3] = {0, 0, 0};
};

TEST_F(List, PushBackKeepsOrderAndLinks) {
  push_all();
  EXPECT_EQ(walk(), (std::vector<int*>{&elements_[0], &elements_[1], &elements_[2]}));
}

TEST_F(List, RemoveUnlinksByIdentityWithoutReleasing) {
  push_all();
  EXPECT_EQ(list_remove(&items_, &elements_[1]), list_ok);
  EXPECT_EQ(walk(), (std::vector<int*>{&elements_[0], &elements_[2]}));
  EXPECT_EQ(list_remove(&items_, &elements_[2]), list_ok);  // the tail
  EXPECT_EQ(walk(), (std::vector<int*>{&elements_[0]}));
  EXPECT_EQ(list_remove(&items_, &elements_[1]), list_not_found);
  // Counts only grow, so a sum of 0 means neither removed element was released.
  EXPECT_EQ(elements_[1] + elements_[2], 0);
}

TEST_F(List, RemovingTheOnlyElementEmptiesTheList) {
  ASSERT_EQ(list_push_back(&items_, &elements_[0]), list_ok);
  EXPECT_EQ(list_remove(&items_, &elements_[0]), list_ok);
  EXPECT_EQ(items_.head, nullptr);
  EXPECT_EQ(items_.tail, nullptr);
  EXPECT_EQ(list_size(&items_), 0);
  EXPECT_EQ(list_front(&items_), nullptr);
  // An empty list answers list_empty, where a filled one without the element answers
  // list_not_found.
  EXPECT_EQ(list_remove(&items_, &elements_[0]), list_empty);
  EXPECT_EQ(list_push_back(&items_, &elements_[2]), list_ok);  // usable again
  EXPECT_EQ(walk(), (std::vector<int*>{&elements_[2]}));
}

TEST_F(List, ClearReleasesEveryElementOnce) {
  push_all();
  EXPECT_EQ(list_clear(&items_), list_ok);
  EXPECT_EQ(walk(), std::vector<int*>{});
  EXPECT_EQ(items_.head, nullptr);
  for (int count : elements_) EXPECT_EQ(count, 1);
}

TEST_F(List, InitOfAListWithNodesEmptiesItFirst) {
  push_all();
  EXPECT_EQ(list_init(&items_), list_was_not_empty);
  EXPECT_EQ(walk(), std::vector<int*>{});
  for (int count : elements_) EXPECT_EQ(count, 1);
  // list_ok here confirms that the first list_init left no nodes behind.
  EXPECT_EQ(list_init(&items_), list_ok);
}

TEST(ListAbsent, EveryOperationReportsIt) {
  int element = 0;
  EXPECT_EQ(list_init(nullptr), list_absent);
  EXPECT_EQ(list_clear(nullptr), list_absent);
  EXPECT_EQ(list_front(nullptr), nullptr);
  EXPECT_EQ(list_remove(nullptr, &element), list_absent);
  EXPECT_EQ(list_push_back(nullptr, &element), list_absent);
  EXPECT_EQ(list_size(nullptr), -1);
  EXPECT_EQ(list_absent, -1);
  EXPECT_EQ(list_was_not_empty, -2);
  EXPECT_EQ(list_empty, -3);
  EXPECT_EQ(list_not_found, -4);
}

}  // namespace
}  // namespace tarnstock
