#include "daemon/capture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/timestamp.h"
#include "daemon/daemon_settings.h"
#include "daemon/test_flow.h"

namespace tarnstock {
namespace {

TEST(DumpPrefix, OnlyPlainFileNamePartsPass) {
  struct prefix_case {
    std::string text;
    bool plain;
  };
  const std::vector<prefix_case> cases = {
      {"", true},
      {"tarnstock-", true},
      {"..tarnstock", true},
      {"a.b-", true},
      {"../", false},
      {"../escaped-", false},
      {"sub/inner-", false},
      {"/", false},
      {"/etc/cron.d/x", false},
      {"trailing/", false},
      {"..", false},
      {".", false},
      {std::string("nul\0/x", 6), false},
  };
  for (const prefix_case& c : cases) EXPECT_EQ(dump_prefix_is_plain(c.text), c.plain) << c.text;
}

std::string host_name() {
  char host[128] = "";
  EXPECT_EQ(gethostname(host, sizeof host - 1), 0);
  return host;
}

// True when name is head, a local time "%F-%T", then tail.
bool has_time_between(const std::string& name, const std::string& head, const std::string& tail) {
  constexpr const char* time_form = "dddd-dd-dd-dd:dd:dd";  // d: a digit
  const size_t time_length = std::strlen(time_form);
  if (name.size() != head.size() + time_length + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(head.size() + time_length, tail.size(), tail) != 0) return false;
  for (size_t i = 0; i < time_length; ++i) {
    const char c = name[head.size() + i];
    if (time_form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) == 0
                            : c != time_form[i]) {
      return false;
    }
  }
  return true;
}

TEST(CaptureFileName, JoinsDirectoryPrefixTimeHostAndDevice) {
  const std::string tail = "-" + host_name() + "-lo.pcap";
  struct name_case {
    const char* directory;
    const char* prefix;
    const char* head;
  };
  constexpr name_case cases[] = {
      {"/var/tmp/", "tarnstock-", "/var/tmp/tarnstock-"},
      {"/var/tmp/", "", "/var/tmp/"},
      // A directory that failed the start-up check has no "/" at its end;
      // the file still goes inside it.
      {"/var/tmp", "tarnstock-", "/var/tmp/tarnstock-"},
      {"", "x-", "x-"},
  };
  for (const name_case& c : cases) {
    const std::string name = capture_file_name(c.directory, c.prefix, "lo");
    EXPECT_TRUE(has_time_between(name, c.head, tail))
        << c.directory << " " << c.prefix << ": " << name;
  }
}

size_t entries_in(const char* directory) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}

// Live captures on the loopback device, run in this process so that the
// sanitizers see every handle, file and thread a capture leaves behind.
class CaptureLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "live packet capture needs root";
    char name[] = "/tmp/capture_test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    directory_ = name;
    daemon_config.dump_directory = directory_ + "/";
    capture_discover_devices();
  }

  void TearDown() override {
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  static std::unique_ptr<test_flow> capturing_flow(const char* bind_address) {
    auto flow = std::make_unique<test_flow>();
    flow_init(*flow, endpoint_source);
    flow->id = 7;
    flow->settings.traffic_dump = 1;
    std::snprintf(flow->settings.bind_address, sizeof flow->settings.bind_address, "%s",
                  bind_address);
    return flow;
  }

  // Removes the capture files, so that the next capture in the same second
  // can make its file: a capture never replaces an existing file.
  void remove_files() const {
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      std::filesystem::remove(entry.path());
    }
  }

  // The one capture file, or "" when there is none or more than one.
  std::string only_file() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      names.push_back(entry.path());
    }
    return names.size() == 1 ? names[0] : "";
  }

  std::string directory_;
};

// IPv4 TCP segments in the capture file sent to the port, with their flags.
std::vector<uint8_t> segments_to(const std::string& path, int port) {
  std::vector<uint8_t> flags;
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* file = pcap_open_offline(path.c_str(), error);
  EXPECT_NE(file, nullptr) << error;
  if (file == nullptr) return flags;
  EXPECT_EQ(pcap_datalink(file), DLT_EN10MB);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  constexpr size_t ethernet = 14;
  while (pcap_next_ex(file, &header, &data) == 1) {
    if (header->caplen < ethernet + 20 || data[12] != 0x08 || data[13] != 0x00) continue;
    const u_char* ip = data + ethernet;
    const size_t ip_length = (ip[0] & 0x0f) * 4u;
    if (ip[9] != IPPROTO_TCP || header->caplen < ethernet + ip_length + 14) continue;
    const u_char* tcp = ip + ip_length;
    if ((tcp[2] << 8 | tcp[3]) == port) flags.push_back(tcp[13]);
  }
  pcap_close(file);
  return flags;
}

TEST_F(CaptureLive, RecordsTheConnectionUntilStopped) {
  auto flow = capturing_flow("127.0.0.1");
  capture_start(*flow);
  ASSERT_TRUE(flow->capture.thread_started);
  // The capture file is open once capture_start returns.
  const std::string path = only_file();
  ASSERT_NE(path, "");

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(send(client, "payload", 7, 0), 7);
  close(client);
  close(listener);

  capture_stop(*flow);
  EXPECT_FALSE(flow->capture.thread_started);
  const std::vector<uint8_t> flags = segments_to(path, ntohs(address.sin_port));
  constexpr uint8_t syn = 0x02;
  constexpr uint8_t push = 0x08;
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(flags.front(), syn);
  EXPECT_NE(std::find_if(flags.begin(), flags.end(), [](uint8_t f) { return f & push; }),
            flags.end());
}

size_t open_descriptors() { return entries_in("/proc/self/fd"); }
size_t threads() { return entries_in("/proc/self/task"); }

// The thread count once it has settled at expected, or after 2 s. The kernel
// wakes pthread_join as soon as a thread has let go of its memory, a moment
// before it removes the thread's entry from /proc/self/task; on a busy
// machine the count can lag behind the join.
size_t threads_settled_at(size_t expected) {
  for (int attempt = 0; attempt < 200 && threads() != expected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return threads();
}

// The thread count once it has stayed the same for 100 ms (at most 2 s), so
// that a thread still leaving is not counted.
size_t threads_settled() {
  size_t count = threads();
  for (int attempt = 0, steady = 0; attempt < 200 && steady < 10; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = threads();
    steady = now == count ? steady + 1 : 0;
    count = now;
  }
  return count;
}

TEST_F(CaptureLive, LeavesNothingBehindOnAnyPath) {
  struct ending {
    const char* text;
    const char* bind_address;
    void (*end)(std::unique_ptr<test_flow>& flow);
  };
  const ending endings[] = {
      {"stopped at once", "127.0.0.1", [](auto& flow) { capture_stop(*flow); }},
      {"gave up, then stopped", "", [](auto& flow) { capture_stop(*flow); }},
      {"flow released without stop", "127.0.0.1", [](auto& flow) { flow.reset(); }},
      {"flow set up afresh", "127.0.0.1",
       [](auto& flow) { flow_init(*flow, endpoint_destination); }},
      {"flow moved, then released", "127.0.0.1",
       [](auto& flow) { auto moved = std::make_unique<test_flow>(std::move(*flow)); }},
  };
  // Once first, for what the libraries open on first use.
  for (const ending& e : endings) {
    auto flow = capturing_flow(e.bind_address);
    capture_start(*flow);
    e.end(flow);
    remove_files();
  }
  const size_t descriptors = open_descriptors();
  const size_t thread_count = threads_settled();
  for (int round = 0; round < 5; ++round) {
    for (const ending& e : endings) {
      auto flow = capturing_flow(e.bind_address);
      capture_start(*flow);
      // A thread was started, so the capture before freed the slot.
      EXPECT_TRUE(flow->capture.thread_started) << e.text;
      e.end(flow);
      remove_files();
      EXPECT_EQ(open_descriptors(), descriptors) << e.text;
      EXPECT_EQ(threads_settled_at(thread_count), thread_count) << e.text;
    }
  }
  auto last = capturing_flow("127.0.0.1");
  capture_start(*last);
  EXPECT_EQ(threads(), thread_count + 1);
  capture_stop(*last);
  EXPECT_EQ(threads_settled_at(thread_count), thread_count);
}

// The daemon runs as root and capture file names are predictable: a link
// planted under the coming names must not make it write anywhere else, and
// an existing file is never replaced.
TEST_F(CaptureLive, NeverFollowsALinkOrReplacesAFile) {
  const std::string target = directory_ + "-target";
  { std::ofstream(target) << "keep"; }
  char host[128] = "";
  gethostname(host, sizeof host);
  timestamp now;
  time_now(now);
  for (int second = 0; second < 4; ++second) {
    timestamp at = now;
    time_advance(at, second);
    char stamp[time_text_size];
    time_text(at, stamp, sizeof stamp, false);
    const std::string name = directory_ + "/" + stamp + "-" + host + "-lo.pcap";
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
  }
  auto flow = capturing_flow("127.0.0.1");
  capture_start(*flow);
  capture_stop(*flow);
  std::ifstream kept(target);
  std::string content;
  kept >> content;
  EXPECT_EQ(content, "keep");
  std::filesystem::remove(target);
}

}  // namespace
}  // namespace tarnstock
