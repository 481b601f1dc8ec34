#include "daemon/flow_list.h"

#include <new>

namespace tarnstock {

bool flow_list::push_back(std::unique_ptr<test_flow>& flow) {
  // The node is made before the record moves in, so that a failure leaves
  // the record with the caller.
  try {
    records_.emplace_back();
  } catch (const std::bad_alloc&) {
    return false;
  }
  records_.back() = std::move(flow);
  return true;
}

void flow_list::erase(test_flow& flow) {
  for (auto at = records_.begin(); at != records_.end(); ++at) {
    if (at->get() == &flow) {
      records_.erase(at);
      return;
    }
  }
}

}  // namespace tarnstock
