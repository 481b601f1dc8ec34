#include "daemon/capture.h"

#include <fcntl.h>
#include <netdb.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/daemon_log.h"
#include "common/text_format.h"
#include "common/timestamp.h"
#include "common/unique_fd.h"
#include "daemon/daemon_settings.h"
#include "daemon/dump_prefix.h"
#include "daemon/reports.h"
#include "daemon/signals.h"
#include "daemon/test_flow.h"

namespace tarnstock {

namespace {

constexpr int snapshot_length = 130;  // bytes kept of each packet
constexpr const char* filter_expression = "tcp";
constexpr int dispatch_wait_milliseconds = 100;  // longest wait for packets in one pass
constexpr size_t host_name_size = 128;
constexpr auto shutdown_lock_wait = std::chrono::seconds(1);

// Where the thread that starts a capture waits until the capture runs or
// has given up. Lives on the starter's stack; the capture thread signals it
// once and does not touch it again.
struct capture_ready {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;  // guarded by lock
};

// What one capture thread works with. Created by the worker, then owned by
// the capture thread, which releases it when it ends.
struct capture_session {
  std::string bind_address;            // the endpoint's own test address
  capture_address bind;                // the address, when resolved before the start
  capture_ready* ready = nullptr;      // the starter's, until signalled
  int32_t flow_id = -1;                // for the log
  pcap_t* handle = nullptr;            // the open live-capture handle
  pcap_dumper_t* dump_file = nullptr;  // the open capture file
  bool holds_capture = true;           // this capture holds the daemon's one capture slot
};

struct device_list_release {
  void operator()(pcap_if_t* devices) const { pcap_freealldevs(devices); }
};
struct addrinfo_release {
  void operator()(addrinfo* entries) const { freeaddrinfo(entries); }
};

// The devices with their addresses, listed once at start-up.
std::unique_ptr<pcap_if_t, device_list_release> capture_devices;

std::once_flag capture_set_up;

// Set by the thread that starts a capture thread, cleared by that thread
// when it ends or gives up.
std::atomic<bool> capture_in_progress{false};

// Guards running_capture and the writing of its file: the dispatch loop
// holds it while it hands packets to the file, the clean-up while it closes
// the file, the shut-down hook while it flushes the file.
std::timed_mutex capture_lock;
capture_session* running_capture = nullptr;

// Hands every packet the device has queued to the capture's file; the
// number handed, or a negative number when the capture library fails.
// Called under capture_lock.
int capture_take_queued(const capture_session& capture) {
  return pcap_dispatch(capture.handle, -1, pcap_dump, reinterpret_cast<u_char*>(capture.dump_file));
}

// Closes the capture's file, after taking in what the device has queued
// and writing out what is buffered, closes its handle and frees the
// daemon's capture slot. A second run for the same capture does nothing, so
// it never frees a slot that a later capture took meanwhile.
void capture_release(capture_session& capture) {
  if (!capture.holds_capture) return;
  {
    std::lock_guard<std::timed_mutex> lock(capture_lock);
    if (capture.dump_file != nullptr) {
      capture_take_queued(capture);
      pcap_dump_close(capture.dump_file);
    }
    capture.dump_file = nullptr;
    if (running_capture == &capture) running_capture = nullptr;
  }
  if (capture.handle != nullptr) pcap_close(capture.handle);
  capture.handle = nullptr;
  capture.holds_capture = false;
  capture_in_progress = false;
}

// The clean-up routine of the capture thread: it runs when the thread ends
// or is cancelled.
void capture_cleanup(void* argument) {
  // A cancelled thread runs this with cancellation enabled; the library
  // calls below must not be cut short.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  auto* capture = static_cast<capture_session*>(argument);
  capture_release(*capture);
  delete capture;
}

// The first device with an address that matches the given one, or none.
const pcap_if_t* device_with_address(const sockaddr* wanted) {
  for (const pcap_if_t* device = capture_devices.get(); device != nullptr; device = device->next) {
    for (const pcap_addr_t* address = device->addresses; address != nullptr;
         address = address->next) {
      if (address->addr != nullptr && addresses_match(address->addr, wanted)) return device;
    }
  }
  return nullptr;
}

// Installs the "tcp" filter on the handle; false, logged, on failure.
bool capture_set_filter(pcap_t* handle, bpf_u_int32 netmask) {
  bpf_program program{};
  if (pcap_compile(handle, &program, filter_expression, 1, netmask) != 0) {
    log_write(LOG_WARNING, "pcap: failed compiling filter '%s': %s", filter_expression,
              pcap_geterr(handle));
    return false;
  }
  const bool installed = pcap_setfilter(handle, &program) == 0;
  if (!installed) log_write(LOG_WARNING, "pcap: failed to set filter: %s", pcap_geterr(handle));
  pcap_freecode(&program);
  return installed;
}

// Opens the device for live capture: the first 130 bytes of each packet,
// promiscuous mode off, no read time-out, into the capture's handle. false,
// with error_text (PCAP_ERRBUF_SIZE bytes) filled, on failure.
//
// Immediate mode: otherwise the Linux capture ring hands packets over only
// in whole blocks, and without a time-out a block is handed over only once
// it is full, so the packets of a quiet test connection would reach the file
// late or, at the end of the capture, not at all.
bool capture_open_live(capture_session& capture, const char* device, char* error_text) {
  capture.handle = pcap_create(device, error_text);
  if (capture.handle == nullptr) return false;
  pcap_set_snaplen(capture.handle, snapshot_length);
  pcap_set_promisc(capture.handle, 0);
  pcap_set_timeout(capture.handle, 0);
  pcap_set_immediate_mode(capture.handle, 1);
  const int status = pcap_activate(capture.handle);
  if (status >= 0) return true;  // above 0: a warning, the capture runs
  if (status == PCAP_ERROR) {
    std::snprintf(error_text, PCAP_ERRBUF_SIZE, "%s", pcap_geterr(capture.handle));
  } else {
    std::snprintf(error_text, PCAP_ERRBUF_SIZE, "%s (%s)", pcap_statustostr(status),
                  pcap_geterr(capture.handle));
  }
  return false;
}

// Opens the live capture with its filter on the device that holds the
// capture's bind address; the device, or none, logged, on failure. The
// handle is kept in the session even when a later step fails, for the
// release to close.
const pcap_if_t* capture_open_device(capture_session& capture) {
  if (!capture.bind.resolved) capture.bind = capture_resolve(capture.bind_address.c_str());
  if (capture.bind.error != 0) {
    log_write(LOG_WARNING, "getaddrinfo() failed (%s). Eliding packet capture for flow",
              gai_strerror(capture.bind.error));
    return nullptr;
  }
  const pcap_if_t* device =
      device_with_address(reinterpret_cast<const sockaddr*>(&capture.bind.address));
  if (device == nullptr) {
    log_write(LOG_WARNING, "failed to determine interface for data connection. No pcap support");
    return nullptr;
  }

  char error_text[PCAP_ERRBUF_SIZE] = "";
  if (!capture_open_live(capture, device->name, error_text)) {
    log_write(LOG_WARNING, "failed to init pcap on device %s: %s", device->name, error_text);
    return nullptr;
  }
  bpf_u_int32 network = 0;
  bpf_u_int32 netmask = 0;
  if (pcap_lookupnet(device->name, &network, &netmask, error_text) != 0) {
    log_write(LOG_WARNING, "pcap: netmask lookup failed: %s", error_text);
    return nullptr;
  }
  if (pcap_setnonblock(capture.handle, 1, error_text) != 0) {
    log_write(LOG_WARNING, "pcap: failed to set non-blocking: %s", error_text);
    return nullptr;
  }
  return capture_set_filter(capture.handle, netmask) ? device : nullptr;
}

// The capture file name for the device with the latest dump prefix; none,
// logged, when the prefix is not plain or memory is short.
bool capture_choose_file_name(const char* device_name, std::string& name) {
  try {
    const std::string prefix = dump_prefix_copy();
    if (!dump_prefix_is_plain(prefix)) {
      // The prefix is not echoed: it comes from the network and may hold
      // anything, line breaks included.
      log_write(LOG_WARNING,
                "pcap: dump prefix is not a plain file name part. Eliding packet capture for "
                "flow");
      return false;
    }
    name = capture_file_name(daemon_config.dump_directory, prefix, device_name);
    return true;
  } catch (const std::exception& failure) {  // no exception leaves the thread body
    log_write(LOG_WARNING, "pcap: failed to open dump file writing: %s", failure.what());
    return false;
  }
}

// Creates a new capture file and opens the capture library's writer on it;
// none, with the reason in error, on failure. The daemon runs as root and
// the name is predictable, so the file must be new and no symbolic link is
// followed: a link or file planted under the name in a directory that others
// may write to cannot make it overwrite another file.
pcap_dumper_t* capture_create_file(pcap_t* handle, const std::string& name, std::string& error) {
  unique_fd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  FILE* stream = file.valid() ? fdopen(file.get(), "w") : nullptr;
  if (stream == nullptr) {
    error = name + ": " + std::strerror(errno);
    return nullptr;
  }
  file.release();  // the stream owns the descriptor now
  pcap_dumper_t* dump_file = pcap_dump_fopen(handle, stream);
  if (dump_file == nullptr) {
    error = pcap_geterr(handle);
    std::fclose(stream);
  }
  return dump_file;
}

// Opens the capture file for the device; false, logged, on failure.
bool capture_open_file(capture_session& capture, const char* device_name) {
  std::string name;
  if (!capture_choose_file_name(device_name, name)) return false;
  std::string error;
  pcap_dumper_t* dump_file = capture_create_file(capture.handle, name, error);
  if (dump_file == nullptr) {
    log_write(LOG_WARNING, "pcap: failed to open dump file writing: %s", error.c_str());
    return false;
  }
  std::lock_guard<std::timed_mutex> lock(capture_lock);
  capture.dump_file = dump_file;
  running_capture = &capture;
  return true;
}

// Waits until packets may be there to read, at most one pass's time (just
// that time when the handle offers no descriptor to wait on). The only
// place where the capture thread can be cancelled: here it holds no lock
// and the capture library is between calls.
void capture_wait_for_packets(int descriptor) {
  pollfd entry{};
  entry.fd = descriptor;
  entry.events = POLLIN;
  int previous = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
  poll(&entry, descriptor >= 0 ? 1 : 0, dispatch_wait_milliseconds);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
}

// Hands every packet that arrives to the capture file until the capture
// library fails. The handle is non-blocking, so a read without packets
// returns at once; waiting for the descriptor in between keeps the thread
// from spinning a processor while the link is quiet.
void capture_dispatch(const capture_session& capture) {
  const int descriptor = pcap_get_selectable_fd(capture.handle);
  for (;;) {
    capture_wait_for_packets(descriptor);
    std::lock_guard<std::timed_mutex> lock(capture_lock);
    if (capture_take_queued(capture) < 0) break;
  }
  log_write(LOG_WARNING, "pcap_dispatch() failed. Packet dumping stopped for flow %d",
            capture.flow_id);
}

// Tells the starter that the capture runs or has given up.
void capture_signal_ready(capture_session& capture) {
  capture_ready& ready = *std::exchange(capture.ready, nullptr);
  // Notified under the lock: the starter may return, and its record go,
  // as soon as it sees done, which it can only once the lock is free.
  std::lock_guard<std::mutex> lock(ready.lock);
  ready.done = true;
  ready.changed.notify_one();
}

// The capture thread. Cancellation stays disabled except while it waits for
// packets, so it never strikes in the set-up, while it signals its starter,
// under a lock or in the middle of a packet record.
void* capture_thread_main(void* argument) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  auto* capture = static_cast<capture_session*>(argument);
  pthread_cleanup_push(capture_cleanup, capture);
  const pcap_if_t* device = capture_open_device(*capture);
  const bool ready = device != nullptr && capture_open_file(*capture, device->name);
  // Giving up frees the capture slot before the worker goes on.
  if (!ready) capture_release(*capture);
  capture_signal_ready(*capture);
  if (ready) capture_dispatch(*capture);
  pthread_cleanup_pop(1);
  return nullptr;
}

// Run by the signal thread just before SIGINT or SIGTERM end the process:
// the running capture's file takes in what the device has queued and is
// written out. The lock is kept until the process is gone, so the capture
// thread adds no half-written packet after the flush.
void capture_flush_on_shutdown() {
  if (!capture_lock.try_lock_for(shutdown_lock_wait)) return;
  if (running_capture != nullptr && running_capture->dump_file != nullptr) {
    capture_take_queued(*running_capture);
    pcap_dump_flush(running_capture->dump_file);
  }
}

void capture_set_up_once() {
  char error_text[PCAP_ERRBUF_SIZE] = "";
  pcap_if_t* devices = nullptr;
  if (pcap_findalldevs(&devices, error_text) != 0) {
    log_write(LOG_WARNING, "error in pcap_findalldevs: %s\n", error_text);
    devices = nullptr;
  }
  capture_devices.reset(devices);
  set_shutdown_hook(capture_flush_on_shutdown);
}

// Cancels and joins the capture's thread, if it has one.
void capture_state_stop(capture_state& capture) {
  if (!capture.thread_started) return;
  if (int error = pthread_cancel(capture.thread); error != 0) {
    log_write(LOG_WARNING, "failed to cancel dump thread: %s", std::strerror(error));
  }
  if (int error = pthread_join(capture.thread, nullptr); error != 0) {
    log_write(LOG_WARNING, "failed to join dump thread: %s", std::strerror(error));
  }
  capture.thread_started = false;
}

}  // namespace

capture_state::capture_state(capture_state&& other) noexcept
    : thread(other.thread),
      thread_started(std::exchange(other.thread_started, false)),
      bind(other.bind) {}

capture_state& capture_state::operator=(capture_state&& other) noexcept {
  if (this != &other) {
    capture_state_stop(*this);
    thread = other.thread;
    thread_started = std::exchange(other.thread_started, false);
    bind = other.bind;
  }
  return *this;
}

capture_state::~capture_state() { capture_state_stop(*this); }

void capture_discover_devices() { std::call_once(capture_set_up, capture_set_up_once); }

capture_address capture_resolve(const char* bind_address) {
  capture_address found;
  found.resolved = true;
  addrinfo* result = nullptr;
  found.error = getaddrinfo(bind_address, nullptr, nullptr, &result);
  if (found.error != 0) return found;
  const std::unique_ptr<addrinfo, addrinfo_release> entries(result);
  std::memcpy(&found.address, entries->ai_addr,
              std::min<size_t>(entries->ai_addrlen, sizeof found.address));
  return found;
}

void capture_start(const flow_params& flow_settings, capture_state& capture) {
  if (!flow_settings.traffic_dump) return;
  capture_discover_devices();  // normally done at start-up already
  if (capture_in_progress.exchange(true)) {
    log_write(LOG_WARNING, "pcap: dumping already in progress on this host");
    return;
  }
  capture_session* session = nullptr;
  std::optional<capture_ready> ready;
  int error = ENOMEM;
  try {
    ready.emplace();
    session = new capture_session;
    const char* bind_address = flow_settings.bind_address;
    session->bind_address.assign(bind_address, strnlen(bind_address, bind_address_size));
    session->bind = capture.bind;
    session->flow_id = flow_settings.flow_id;
    session->ready = &*ready;
    error = pthread_create(&capture.thread, nullptr, capture_thread_main, session);
  } catch (const std::exception&) {
    // error stays ENOMEM
  }
  if (error != 0) {
    log_write(LOG_WARNING, "could not start pcap thread: %s", std::strerror(error));
    // Without a thread nobody else would free the slot.
    delete session;
    capture_in_progress = false;
    return;
  }
  capture.thread_started = true;
  std::unique_lock<std::mutex> lock(ready->lock);
  ready->changed.wait(lock, [&ready] { return ready->done; });
}

void capture_start(test_flow& flow) { capture_start(flow.settings, flow.capture); }

void capture_stop(test_flow& flow) {
  if (!flow.settings.traffic_dump) return;
  capture_state_stop(flow.capture);
}

bool dump_prefix_is_plain(const std::string& prefix) {
  return prefix.find('/') == std::string::npos && prefix.find('\0') == std::string::npos &&
         prefix != "." && prefix != "..";
}

std::string capture_file_name(const std::string& directory, const std::string& prefix,
                              const char* device) {
  std::string name;
  if (!directory.empty()) {
    append_format(name, "%s", directory.c_str());
    // Without the separator the file would lie beside the directory rather
    // than inside it; the start-up check adds it only to a writable one.
    if (directory.back() != '/') name += '/';
  }
  if (!prefix.empty()) append_format(name, "%s", prefix.c_str());
  char when[time_text_size];
  append_format(name, "%s", time_now_text(when, sizeof when, false));
  char host[host_name_size];
  if (gethostname(host, sizeof host) == 0) {
    host[sizeof host - 1] = '\0';  // a truncated name need not be terminated
    append_format(name, "-%s", host);
  }
  append_format(name, "-%s.pcap", device);
  return name;
}

}  // namespace tarnstock
