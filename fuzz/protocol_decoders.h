// What the two protocol fuzz targets run on each value they make: every
// decoder of common/protocol.h, and the controller's handling of a
// get_reports reply, on the value itself and on each item of it when it is
// an array. A decoder either faults or fills its record; what it fills is
// checked where the protocol makes a promise.
//
// Thread safety: one fuzz thread.
#pragma once

#include <xmlrpc-c/base.h>

namespace tarnstock {

// Runs every decoder on value (and on its first items when it is an array).
void protocol_decode_everything(xmlrpc_value* value);

}  // namespace tarnstock
