/*
 * Keeps one entry for each open control connection, keyed by the server's handle, and moves it
 * between waiting for a request under a deadline and being served without one. Making room and
 * expiring shut down only waiting connections, and leave their entries in place until the server
 * reports the close. Every operation takes the table's lock, while log messages are written after
 * it is released.
 */
#include "daemon/control_connections.h"

#include <sys/socket.h>
#include <syslog.h>

#include <vector>

#include "daemon/stranger_log.h"

namespace tarnstock {

namespace {

// Shuts a connection down, once: it no longer awaits a request, and the
// server closes it soon. Returns its peer, for the log.
std::string shut_down(control_connection& connection) {
  // The caller must hold the table's lock, which keeps the entry and its descriptor from going
  // away meanwhile.
  shutdown(connection.fd, SHUT_RDWR);
  connection.awaiting_request = false;
  // Returned as a copy, because the entry may be erased as soon as the lock is released.
  return connection.peer;
}

}  // namespace

void control_connection_opened(control_connection_table& table, const void* key, int fd,
                               std::string peer, control_clock::time_point now) {
  std::lock_guard<std::mutex> guard(table.lock);
  // Assignment replaces an entry still stored under the same handle.
  table.connections[key] = control_connection{fd, std::move(peer), true, now + table.request_time};
}

void control_connection_request_received(control_connection_table& table, const void* key) {
  std::lock_guard<std::mutex> guard(table.lock);
  // An unknown key is ignored; indexing the map would instead create an entry without a
  // descriptor.
  if (auto found = table.connections.find(key); found != table.connections.end()) {
    found->second.awaiting_request = false;
  }
}

void control_connection_reply_sent(control_connection_table& table, const void* key,
                                   control_clock::time_point now) {
  std::lock_guard<std::mutex> guard(table.lock);
  if (auto found = table.connections.find(key); found != table.connections.end()) {
    found->second.awaiting_request = true;
    found->second.deadline = now + table.request_time;
  }
}

void control_connection_closed(control_connection_table& table, const void* key) {
  std::lock_guard<std::mutex> guard(table.lock);
  table.connections.erase(key);
}

bool control_connections_make_room(control_connection_table& table, size_t soft_limit) {
  std::string peer;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    // Connections already shut down still count here until their close is reported.
    if (table.connections.size() < soft_limit) return false;
    control_connection* oldest = nullptr;
    for (auto& [key, connection] : table.connections) {
      // All deadlines use the same request time, so the earliest one marks the longest wait: of
      // 5001 and 5002 ms, 5001 is chosen.
      if (connection.awaiting_request &&
          (oldest == nullptr || connection.deadline < oldest->deadline)) {
        oldest = &connection;
      }
    }
    if (oldest == nullptr) return false;
    peer = shut_down(*oldest);
  }
  stranger_log(LOG_NOTICE,
               "closed control connection from %s: waiting longest for a request "
               "while the server is full",
               peer.c_str());
  return true;
}

size_t control_connections_expire(control_connection_table& table, control_clock::time_point now) {
  std::vector<std::string> peers;
  {
    std::lock_guard<std::mutex> guard(table.lock);
    for (auto& [key, connection] : table.connections) {
      // The deadline itself counts as late: opened at 2000 ms with 5000 allowed, a connection
      // survives a call at 6999 and is shut down at 7000.
      if (!connection.awaiting_request || now < connection.deadline) continue;
      peers.push_back(shut_down(connection));
    }
  }
  // Logged after the lock is released: the server's threads take it for
  // every request.
  for (const std::string& peer : peers) {
    stranger_log(LOG_NOTICE,
                 "closed control connection from %s: no complete request within %lld ms",
                 peer.c_str(), static_cast<long long>(table.request_time.count()));
  }
  return peers.size();
}

}  // namespace tarnstock
