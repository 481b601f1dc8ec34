#include "common/list.h"
#include "daemon/worker.h"

namespace tarnstock {

list flows;

namespace {

void release_flow(void* flow) { delete static_cast<test_flow*>(flow); }

}  // namespace

void flows_init() {
  flows.release_element = release_flow;
  list_init(&flows);
}

}  // namespace tarnstock
