// The flow endpoints of one worker, in order of creation, and the owner of
// their records: a record leaves the list only to be destroyed, which
// releases everything the flow still holds. Iteration yields test_flow&
// and tolerates the removal of the flow it stands at, the way a worker's
// passes end flows as they go; no other flow may be removed meanwhile.
//
// Thread safety: none; a worker's list belongs to its thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>

#include "daemon/test_flow.h"

namespace tarnstock {

class flow_list {
  using records = std::list<std::unique_ptr<test_flow>>;

 public:
  // Steps through the flows. It knows the next flow before the body of a
  // loop runs, so that the body may erase the flow it is given.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = test_flow;
    using difference_type = std::ptrdiff_t;
    using pointer = test_flow*;
    using reference = test_flow&;

    iterator() = default;
    iterator(records::iterator at, records::iterator end)
        : at_(at), next_(at == end ? end : std::next(at)), end_(end) {}
    test_flow& operator*() const { return **at_; }
    test_flow* operator->() const { return at_->get(); }
    iterator& operator++() {
      at_ = next_;
      if (next_ != end_) ++next_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    records::iterator at_, next_, end_;
  };

  flow_list() = default;
  flow_list(const flow_list&) = delete;
  flow_list& operator=(const flow_list&) = delete;

  iterator begin() { return iterator(records_.begin(), records_.end()); }
  iterator end() { return iterator(records_.end(), records_.end()); }
  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }

  // The newest flow; the list must not be empty.
  test_flow& back() { return *records_.back(); }

  // Appends the flow and takes its record. false, with the record left to
  // the caller, when memory for the list's own part is short.
  bool push_back(std::unique_ptr<test_flow>& flow);

  // Removes the flow, which must be in the list, and destroys its record.
  void erase(test_flow& flow);

  // Destroys every record.
  void clear() { records_.clear(); }

 private:
  records records_;
};

}  // namespace tarnstock
