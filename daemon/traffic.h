// Stochastic traffic generation: each endpoint's own random generator and
// the samplers that size its request and response blocks and space its
// request blocks, following the endpoint's three traffic_specs.
//
// Thread safety: worker thread only; each flow has its own generator.
#pragma once

#include <cstdint>

#include "common/records.h"
#include "daemon/test_flow.h"

namespace tarnstock {

// A generator of the library's default type (GSL_RNG_TYPE honoured), not yet
// seeded; none when memory is short. Flows get theirs when they are added,
// so that starting them allocates nothing: a daemon's workers start all
// their flows at the same moment, and an allocation then, with every
// processor busy moving the flows already started, can take tens of
// milliseconds.
unique_rng rng_make();

// Seeds the flow's generator (made now when it has none) with seed taken
// as unsigned; a seed of 0 asks for 8 bytes from /dev/urandom (a failed read
// is fatal). A generator seeded again starts its sequence
// anew.
void rng_setup(test_flow& flow, int32_t seed);

// One value drawn from the distribution that spec names. Kinds outside 1 to 6
// are constant:
// param_one itself, without using the generator.
double draw(test_flow& flow, const traffic_spec& spec);

// The size of the next request block: 40 to maximum_block_size bytes.
int32_t next_request_size(test_flow& flow);

// The response size the next request block asks for: 0 (none) or 40 to
// maximum_block_size bytes.
int32_t next_response_size(test_flow& flow);

// Seconds from the start of one request block to the start of the next.
double next_gap(test_flow& flow);

}  // namespace tarnstock
