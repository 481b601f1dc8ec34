#include "daemon/fixed_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnstock {
namespace {

using small_ring = fixed_ring<int, 3>;

std::vector<int> contents(const small_ring& ring) {
  std::vector<int> values;
  for (size_t i = 0; i < ring.count; ++i) values.push_back(ring_at(ring, i));
  return values;
}

// Entries leave in the order they came, also once the front has wrapped
// around the end of the array; a full ring refuses the next entry and keeps
// what it holds.
TEST(FixedRing, KeepsOrderAcrossTheWrapAndRefusesWhenFull) {
  small_ring ring;
  EXPECT_TRUE(ring_empty(ring));
  for (int value : {1, 2, 3}) EXPECT_TRUE(ring_push_back(ring, value));
  EXPECT_TRUE(ring_full(ring));
  EXPECT_FALSE(ring_push_back(ring, 4));
  EXPECT_EQ(contents(ring), (std::vector<int>{1, 2, 3}));

  ring_drop_front(ring, 2);
  EXPECT_TRUE(ring_push_back(ring, 4));
  EXPECT_TRUE(ring_push_back(ring, 5));
  EXPECT_FALSE(ring_push_back(ring, 6));
  EXPECT_EQ(contents(ring), (std::vector<int>{3, 4, 5}));
}

TEST(FixedRing, DroppingMoreThanHeldEmptiesTheRing) {
  small_ring ring;
  ring_push_back(ring, 1);
  ring_push_back(ring, 2);
  ring_drop_front(ring, 5);
  EXPECT_TRUE(ring_empty(ring));
  EXPECT_TRUE(ring_push_back(ring, 7));
  EXPECT_EQ(contents(ring), (std::vector<int>{7}));
  ring_clear(ring);
  EXPECT_TRUE(ring_empty(ring));
}

// A copy (as resetting a flow record makes one) holds the same entries in
// the same order, also from a ring whose front has wrapped, and goes on
// from them on its own.
TEST(FixedRing, CopiesHoldTheEntriesInOrder) {
  small_ring ring;
  for (int value : {1, 2, 3}) ring_push_back(ring, value);
  ring_drop_front(ring, 2);
  ring_push_back(ring, 4);
  small_ring copy(ring);
  EXPECT_EQ(contents(copy), (std::vector<int>{3, 4}));
  small_ring assigned;
  ring_push_back(assigned, 9);
  assigned = ring;
  EXPECT_EQ(contents(assigned), (std::vector<int>{3, 4}));
  EXPECT_TRUE(ring_push_back(assigned, 5));
  EXPECT_FALSE(ring_push_back(assigned, 6));
  EXPECT_EQ(contents(assigned), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(contents(ring), (std::vector<int>{3, 4}));
  assigned = small_ring{};
  EXPECT_TRUE(ring_empty(assigned));
}

}  // namespace
}  // namespace tarnstock
