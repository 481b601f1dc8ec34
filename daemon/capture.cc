#include "daemon/capture.h"

#include "daemon/test_flow.h"

namespace tarnstock {

// Packet capture is switched on per endpoint with traffic_dump; until the
// capture thread exists, endpoints run without one.
void capture_discover_devices() {}

void capture_start(test_flow&) {}

void capture_stop(test_flow&) {}

}  // namespace tarnstock
