/*
 * Gives a flow slot its starting values and, in a separate call, its random seed. The reset must
 * come first, since it would wipe out a seed already read.
 */
#include "controller/flow_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace tarnstock {

namespace {

void endpoint_set_defaults(flow_params& settings) {
  settings = flow_params{};
  settings.maximum_block_size = default_block_size;
  settings.request_size = traffic_spec{distribution_constant, default_block_size, 0};
  settings.response_size = traffic_spec{distribution_constant, 0, 0};
  settings.gap = traffic_spec{distribution_constant, 0, 0};
}

}  // namespace

void flow_set_defaults(controller_flow& flow) {
  // Assigning a fresh object also frees any stored final report.
  flow = controller_flow{};
  for (flow_params& settings : flow.settings) endpoint_set_defaults(settings);
  // Only the source is given a writing time here.
  flow.settings[endpoint_source].write_duration = default_source_duration;
}

int flow_read_random_seed(controller_flow& flow) {
  unique_fd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device.valid()) return errno;
  uint32_t seed = 0;
  ssize_t got;
  do {
    got = ::read(device.get(), &seed, sizeof seed);
  } while (got < 0 && errno == EINTR);  // SIGINT is installed without restart
  if (got < 0) return errno;
  // A short read fails before the assignment, so the flow keeps its earlier seed.
  if (got != static_cast<ssize_t>(sizeof seed)) return EIO;
  flow.random_seed = seed;
  return 0;
}

}  // namespace tarnstock
