// The daemon's open control connections and the time each has left to
// deliver its next complete request. A connection must deliver a whole
// request within a few seconds of being opened, and the next one within the
// same time after its last reply went out; one that does not is shut down.
// Idle and trickling connections (a header sent one byte at a time) would
// otherwise hold their place for as long as their sender likes.
//
// The HTTP server's callbacks report each connection's events; a watchdog
// calls control_connections_expire about twice a second. A connection is
// shut down (shutdown(2), not closed) so that the server itself notices the
// end and closes the descriptor; the table's lock makes sure a descriptor
// is shut down only while its connection is still registered, before the
// server could have closed it and the number been reused.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarnstock {

using control_clock = std::chrono::steady_clock;

struct control_connection {
  int fd = -1;
  std::string peer;                    // numeric address, for the log
  bool awaiting_request = true;        // false while a received request is served
  control_clock::time_point deadline;  // for the next complete request
};

struct control_connection_table {
  std::chrono::milliseconds request_time;  // time allowed for a complete request
  std::mutex lock;
  std::unordered_map<const void*, control_connection> connections;  // by the server's handle
};

// Registers a new connection with its descriptor and peer text.
void control_connection_opened(control_connection_table& table, const void* key, int fd,
                               std::string peer, control_clock::time_point now);

// The connection's request is complete: no deadline until its reply is out.
void control_connection_request_received(control_connection_table& table, const void* key);

// The reply went out: the next request is due within the request time.
void control_connection_reply_sent(control_connection_table& table, const void* key,
                                   control_clock::time_point now);

// Forgets a connection; called before the server closes its descriptor.
void control_connection_closed(control_connection_table& table, const void* key);

// Makes room for a new connection while the table holds at least
// soft_limit connections: shuts down the one that has waited longest for
// its next request (the earliest deadline), logs it, and returns true.
// false when there is room, or when no connection awaits a request.
bool control_connections_make_room(control_connection_table& table, size_t soft_limit);

// Shuts down every connection awaiting a request past its deadline, logs
// each once, and returns their number. A connection shut down is not
// counted again by later calls.
size_t control_connections_expire(control_connection_table& table, control_clock::time_point now);

}  // namespace tarnstock
