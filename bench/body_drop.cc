// Benchmark: what a reader of blocks gains by having the kernel drop their
// bodies unread, by block size, which is what sets the daemon's floor for
// dropping them. One TCP connection on loopback: a sender thread writes
// blocks of one size, gathered as a bulk writer does (up to 16 blocks,
// about 128 KiB, per send call), for SECONDS; the reader either copies
// them (one receive call into a 32 KiB buffer, several blocks at a time) or
// reads each block's first 40 bytes and drops the rest (recv with
// MSG_TRUNC, two calls per block). The two ways alternate, ROUNDS times
// each, and the table shows their medians: Gbit/s, the reader's CPU seconds
// per GB and the whole process's (both threads; on loopback the sender's
// thread does much of the receiving side's kernel work too).
//
//     body_drop [SECONDS [ROUNDS]]      (defaults: 2 s, 3 rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace {

using tarnstock::unique_fd;

constexpr int header_bytes = 40;
constexpr int copy_buffer_bytes = 32 * 1024;
constexpr int gathered_blocks = 16;
constexpr int gathered_bytes = 128 * 1024;

struct run_result {
  double gbps = 0;
  double reader_cpu_per_gb = 0;
  double process_cpu_per_gb = 0;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A listening socket on a free loopback port, and its address.
unique_fd listen_on_loopback(sockaddr_in& address) {
  unique_fd listener(socket(AF_INET, SOCK_STREAM, 0));
  address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) ||
      listen(listener.get(), 1) ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length)) {
    std::perror("body_drop: loopback listener");
    std::exit(1);
  }
  return listener;
}

// Writes blocks of block_size zero bytes until stop is set, then closes.
void send_blocks(const sockaddr_in& address, int block_size, const std::atomic<bool>& stop) {
  unique_fd connection(socket(AF_INET, SOCK_STREAM, 0));
  if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address)) {
    std::perror("body_drop: connect");
    std::exit(1);
  }
  std::vector<unsigned char> block(static_cast<size_t>(block_size));
  const int count = std::clamp(gathered_bytes / block_size, 1, gathered_blocks);
  std::vector<iovec> parts(static_cast<size_t>(count), iovec{block.data(), block.size()});
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  while (!stop.load(std::memory_order_relaxed)) {
    if (sendmsg(connection.get(), &message, MSG_NOSIGNAL) < 0) break;
  }
}

// Receives exactly count bytes (or until the peer closes) into into with
// flags; returns the bytes received.
long receive_exactly(int socket, unsigned char* into, long count, int flags) {
  long got = 0;
  while (got < count) {
    const ssize_t part = recv(socket, into + got, static_cast<size_t>(count - got), flags);
    if (part <= 0) break;
    got += part;
  }
  return got;
}

run_result run(int block_size, bool drop, double seconds) {
  sockaddr_in address{};
  const unique_fd listener = listen_on_loopback(address);
  std::atomic<bool> stop{false};
  std::thread sender(send_blocks, address, block_size, std::cref(stop));
  const unique_fd connection(accept(listener.get(), nullptr, nullptr));
  std::vector<unsigned char> buffer(copy_buffer_bytes + static_cast<size_t>(block_size));
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  const double reader_before = thread_cpu_seconds();
  const double process_before = process_cpu_seconds();
  long total = 0;
  for (long calls = 0; std::chrono::steady_clock::now() < end; ++calls) {
    long got = 0;
    if (drop) {
      got = receive_exactly(connection.get(), buffer.data(), header_bytes, 0);
      if (got == header_bytes) {
        // The buffer is still given room: the kernel writes nothing into it.
        got += receive_exactly(connection.get(), buffer.data() + header_bytes,
                               block_size - header_bytes, MSG_TRUNC);
      }
    } else {
      got = recv(connection.get(), buffer.data(), copy_buffer_bytes, 0);
    }
    if (got <= 0) break;
    total += got;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double reader_cpu = thread_cpu_seconds() - reader_before;
  stop = true;
  shutdown(connection.get(), SHUT_RDWR);
  sender.join();
  const double process_cpu = process_cpu_seconds() - process_before;
  const double gigabytes = static_cast<double>(total) / 1e9;
  return {gigabytes * 8 / elapsed, reader_cpu / gigabytes, process_cpu / gigabytes};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds <= 0 || rounds < 1) {
    std::fprintf(stderr, "usage: body_drop [SECONDS [ROUNDS]]\n");
    return 2;
  }
  std::printf("# loopback, one connection, %.1f s per run, %d round(s), medians\n", seconds,
              rounds);
  std::printf("%7s  %11s  %11s  %14s  %14s  %15s  %15s\n", "block", "copy Gbit/s", "drop Gbit/s",
              "copy rd s/GB", "drop rd s/GB", "copy all s/GB", "drop all s/GB");
  for (const int block_size : {1024, 2048, 4096, 8192, 16384, 131072}) {
    std::vector<run_result> copied, dropped;
    for (int round = 0; round < rounds; ++round) {
      copied.push_back(run(block_size, false, seconds));
      dropped.push_back(run(block_size, true, seconds));
    }
    auto pick = [](const std::vector<run_result>& runs, double run_result::*field) {
      std::vector<double> values;
      for (const run_result& r : runs) values.push_back(r.*field);
      return median(values);
    };
    std::printf("%7d  %11.2f  %11.2f  %14.3f  %14.3f  %15.3f  %15.3f\n", block_size,
                pick(copied, &run_result::gbps), pick(dropped, &run_result::gbps),
                pick(copied, &run_result::reader_cpu_per_gb),
                pick(dropped, &run_result::reader_cpu_per_gb),
                pick(copied, &run_result::process_cpu_per_gb),
                pick(dropped, &run_result::process_cpu_per_gb));
  }
  return 0;
}
