#include "daemon/tcp_counters.h"

namespace tarnstock {

// No kernel record layout is known here: every counter stays unknown.
void tcp_counters_from_info(const unsigned char*, size_t, tcp_counters& counters) {
  counters = tcp_counters{};
}

}  // namespace tarnstock
