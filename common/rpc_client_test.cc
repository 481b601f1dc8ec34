/*
 * Runs the RPC client against real loopback sockets and checks the kind, fault code, text and
 * timing of each outcome. A test first gives the server a canned reply or silence, then calls from
 * its own thread, while the server's thread records the request and answers it. The two threads
 * share the reply settings, the request list and the connection count, all under the server's
 * lock. The reply must be set before the call starts, because the server copies it as soon as a
 * request is complete. The last test drives a call set with two servers in place of the fixture's
 * single client.
 */
#include "common/rpc_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "common/unique_fd.h"

namespace tarnstock {
namespace {

using std::chrono::milliseconds;
using test_clock = std::chrono::steady_clock;

// The steady clock keeps a change of the system time from disturbing the timing checks.
double seconds_since(test_clock::time_point start) {
  return std::chrono::duration<double>(test_clock::now() - start).count();
}

// Content-Length is the exact size of the body, "0" for an empty one, so the client knows where
// the reply ends without the server closing the connection. That is what lets several calls share
// one connection.
std::string http_reply(const std::string& body, const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string response_with_value(const std::string& value) {
  return "<?xml version=\"1.0\"?>\n<methodResponse>\n<params>\n<param><value>" + value +
         "</value></param>\n</params>\n</methodResponse>\n";
}

// A one-thread HTTP server on a free port of 127.0.0.1. It serves one
// connection at a time, any number of requests on it, and answers each with
// the canned reply (after the delay), or not at all while silent. It
// records every request whole and counts the connections it accepted. The
// destructor wakes and joins the thread.
class test_server {
 public:
  test_server() {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int ends[2] = {-1, -1};
    // The port in the address is still zero, so bind picks a free one and getsockname reads it
    // back for url(). The pipe is made last: when an earlier step fails, there are no raw pipe
    // ends left to close.
    if (!listener_.valid() ||
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 8) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe(ends) != 0) {
      // An ASSERT cannot be used in a constructor, so the failure is recorded and the thread stays
      // unstarted. The destructor then finds it not joinable and skips the wake-up.
      ADD_FAILURE() << "test server set-up failed";
      return;
    }
    wake_read_.reset(ends[0]);
    wake_write_.reset(ends[1]);
    port_ = ntohs(address.sin_port);
    // Started last, since serve() reads the listener and the wake pipe without the lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~test_server() {
    if (thread_.joinable()) {
      // The byte is never read, so the pipe stays readable and every later wait_readable returns
      // false. One byte thus ends the request loop and the accept loop around it, wherever the
      // thread is waiting.
      const char byte = 0;
      (void)!write(wake_write_.get(), &byte, 1);
      thread_.join();
    }
  }
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/RPC2"; }

  void set_reply(std::string reply, int delay_ms = 0) {
    std::lock_guard<std::mutex> guard(lock_);
    reply_ = std::move(reply);
    delay_ms_ = delay_ms;
    // A new reply also ends an earlier silence; set_silent keeps the old reply but holds it back.
    silent_ = false;
  }
  void set_silent() {
    std::lock_guard<std::mutex> guard(lock_);
    silent_ = true;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy, so a test can walk the list while the server thread goes on appending.
    return requests_;
  }
  int connections() {
    std::lock_guard<std::mutex> guard(lock_);
    return connections_;
  }

 private:
  // Waits for fd to become readable; false once the server is told to end.
  bool wait_readable(int fd, int timeout_ms = -1) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    // A timeout gives false as well, since poll then returns 0. The end signal wins when both
    // descriptors are ready. A hang-up or error counts as readable, so that the following recv
    // reports it.
    return poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN) == 0 &&
           (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

  // One request: the head up to the empty line and Content-Length bytes of
  // body. false when the peer closed the connection or the server ends.
  bool read_request(int fd, std::string& pending, std::string& request) {
    // The buffered bytes are looked at before waiting: they may already hold a whole request, and
    // then no further data need arrive.
    for (;;) {
      const size_t head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t body_length = 0;
        const size_t field = pending.find("Content-Length: ");
        // The field counts only inside the head, so the same words in a body are not taken for a
        // header. The name and its colon and space are 16 characters, and stoul stops at the
        // carriage return. Without the field the body length stays 0.
        if (field != std::string::npos && field < head_end) {
          body_length = std::stoul(pending.substr(field + 16));
        }
        // The 4 is the empty line's "\r\n\r\n". With head_end at 150 and a body of 200 bytes, the
        // request is complete once 354 bytes are there.
        const size_t total = head_end + 4 + body_length;
        if (pending.size() >= total) {
          request = pending.substr(0, total);
          // Bytes past this request stay in pending for the next call.
          pending.erase(0, total);
          return true;
        }
      }
      if (!wait_readable(fd)) return false;
      char buffer[4096];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      // Zero means the client closed the connection, a negative value an error; either way a
      // partly read request is dropped and not recorded.
      if (got <= 0) return false;
      pending.append(buffer, static_cast<size_t>(got));
    }
  }

  void answer(int fd) {
    std::string reply;
    int delay_ms = 0;
    {
      // The settings are copied and the lock released before the delay and the sending, so a test
      // can read the counters or change the reply meanwhile.
      std::lock_guard<std::mutex> guard(lock_);
      // Silence leaves the connection open: serve() goes back to reading, and the client sees
      // neither an answer nor a close.
      if (silent_) return;
      reply = reply_;
      delay_ms = delay_ms_;
    }
    // A delay ends early when the server is told to end.
    if (delay_ms > 0 && wait_readable(wake_read_.get(), delay_ms)) return;
    size_t sent = 0;
    // send may take only part of a large reply, so the loop goes on from the bytes already sent.
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test program.
    while (sent < reply.size()) {
      // The client may close while a large reply is still going out.
      const ssize_t done = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (done <= 0) return;
      sent += static_cast<size_t>(done);
    }
  }

  void serve() {
    while (wait_readable(listener_.get())) {
      unique_fd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) continue;
      {
        std::lock_guard<std::mutex> guard(lock_);
        ++connections_;
      }
      // Fresh for each connection, so a request cut off on one cannot run into the next.
      std::string pending;
      std::string request;
      // Further clients wait in the listen queue until this one closes its connection, which is
      // why tests of parallel calls need a server for each lane.
      while (read_request(connection.get(), pending, request)) {
        {
          std::lock_guard<std::mutex> guard(lock_);
          // Recorded before the answer goes out, so a test whose call has returned with a reply
          // finds its request in the list.
          requests_.push_back(request);
        }
        answer(connection.get());
      }
    }
  }

  unique_fd listener_;
  unique_fd wake_read_;
  unique_fd wake_write_;
  int port_ = 0;
  // Guards the reply, delay, silence flag, request list and connection count. The descriptors and
  // the port are set before the thread starts and do not change while it runs.
  std::mutex lock_;
  std::string reply_;
  int delay_ms_ = 0;
  bool silent_ = false;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::thread thread_;
};

// The library object is made once for the suite and outlives every client made from it. googletest
// builds a new fixture for each test, so each starts with its own client and no connection left
// from another test.
class RpcClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new rpc_client_library; }
  static void TearDownTestSuite() { delete library_; }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running with an unusable client.
    ASSERT_TRUE(library_->ready()) << library_->error();
    ASSERT_TRUE(rpc_client_create(client_, *library_)) << client_.error;
  }

  rpc_outcome call(const std::string& url, const rpc_call_limits& limits = {},
                   const char* method = method_get_uuid, xmlrpc_value* params = nullptr) {
    return rpc_client_call(client_, url, method, params, limits);
  }

  // The server_uuid member of a successful get_uuid outcome.
  static std::string uuid_of(const rpc_outcome& outcome) {
    // Failures come back as text too, the outcome's in parentheses, so comparing with "u-1" fails
    // and prints the reason. A reply that arrives but does not decode gives the decoder's fault
    // text.
    if (outcome.kind != rpc_outcome_success) return "(" + outcome.fault_text + ")";
    fault_state fault;
    std::string uuid;
    decode_uuid_reply(&fault.env, outcome.result.get(), uuid);
    return fault.env.fault_occurred ? fault.env.fault_string : uuid;
  }

  static rpc_client_library* library_;
  rpc_client client_;
};

rpc_client_library* RpcClient::library_ = nullptr;

const std::string uuid_reply = http_reply(
    response_with_value("<struct><member><name>server_uuid</name><value><string>u-1</string>"
                        "</value></member></struct>"));

TEST_F(RpcClient, GoodReplyGivesTheResultAndTheRequestHasTheHeaders) {
  test_server server;
  server.set_reply(uuid_reply);
  rpc_outcome outcome = call(server.url());
  ASSERT_EQ(outcome.kind, rpc_outcome_success) << outcome.fault_text;
  EXPECT_EQ(uuid_of(outcome), "u-1");

  fault_state fault;
  unique_value params(build_stop_flow_call(&fault.env, -1));
  // The server still sends the get_uuid reply. The call succeeds all the same, as this test looks
  // only at the outcome's kind and the request sent, not at the value.
  outcome = call(server.url(), {}, method_stop_flow, params.get());
  EXPECT_EQ(outcome.kind, rpc_outcome_success) << outcome.fault_text;

  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& request : requests) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(request.rfind("POST /RPC2 HTTP/1.1\r\n", 0), 0u) << request;
    // The line ends on both sides make each match a whole header line, not a part of a longer one.
    for (const char* header : {"\r\nContent-Type: text/xml\r\n", "\r\nAccept: */*\r\n",
                               "\r\nUser-Agent: Tarnstock/0.8.2\r\n"}) {
      EXPECT_NE(request.find(header), std::string::npos) << header << request;
    }
    // The server never sends an interim "100 Continue", so a client that asked for one would hold
    // its body back.
    EXPECT_EQ(request.find("Expect:"), std::string::npos) << request;
  }
  EXPECT_NE(requests[0].find("<methodName>get_uuid</methodName>\r\n<params>\r\n</params>"),
            std::string::npos)
      << requests[0];
  EXPECT_NE(requests[1].find("<name>flow_id</name>\r\n<value><i4>-1</i4></value>"),
            std::string::npos)
      << requests[1];
  // Both calls went over one connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(RpcClient, FaultReplyGivesTheDaemonsCodeAndText) {
  test_server server;
  server.set_reply(http_reply(
      "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
      "<member><name>faultCode</name><value><int>-500</int></value></member>"
      "<member><name>faultString</name><value><string>Unknown flow id</string></value></member>"
      "</struct></value></fault></methodResponse>"));
  const rpc_outcome outcome = call(server.url());
  EXPECT_EQ(outcome.kind, rpc_outcome_fault);
  EXPECT_EQ(outcome.fault_code, -500);
  // The client puts its own words before the daemon's faultString, while the code passes through
  // unchanged.
  EXPECT_EQ(outcome.fault_text, "RPC failed at server.  Unknown flow id");
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.result, nullptr);
}

// Replies that must never reach the library's parser, or that it refuses,
// end as faults, and the client serves the next call as before.
TEST_F(RpcClient, BadRepliesAreFaultsAndTheClientGoesOn) {
  const size_t size_limit = xmlrpc_limit_get(XMLRPC_XML_SIZE_LIMIT_ID);
  struct bad_case {
    const char* name;
    std::string reply;
    int code;
    std::string text;  // after "reply from <url>: " when from_reply
    bool from_reply;
  };
  // The two size cases sit on either side of the limit, which is read from the library. One byte
  // over is refused for its size; "<a/>" plus size_limit - 4 spaces is exactly the limit, so it
  // gets past that check and fails on its content.
  const bad_case cases[] = {
      {"bad i8", http_reply(response_with_value("\n<i8>abc</i8>")), -503,
       "XML check: <i8> element holds 'abc', not a 64-bit integer (line 5)", true},
      {"doctype",
       http_reply("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaa\">]>"
                  "<methodResponse/>"),
       -503, "XML check: document type declarations are not accepted (line 1)", true},
      {"over the size limit", http_reply(std::string(size_limit + 1, ' ')), -509,
       "larger than the XML size limit of " + std::to_string(size_limit) + " bytes", true},
      {"at the size limit, not XML-RPC", http_reply("<a/>" + std::string(size_limit - 4, ' ')),
       -503,
       "XML-RPC response must consist of a <methodResponse> element.  This has a <a> instead.",
       true},
      {"HTTP 500", http_reply("", "500 Internal Server Error"), -504,
       "HTTP response code is 500, not 200", false},
      {"not well formed", http_reply("<methodResponse>"), -503,
       "XML check: no element found (line 1)", true},
  };
  test_server server;
  // All cases share one client and one server, so state left behind by a bad reply would show in
  // the good call that follows it.
  for (const bad_case& c : cases) {
    server.set_reply(c.reply);
    const rpc_outcome outcome = call(server.url());
    EXPECT_EQ(outcome.kind, rpc_outcome_fault) << c.name;
    EXPECT_EQ(outcome.fault_code, c.code) << c.name;
    EXPECT_EQ(outcome.fault_text,
              (c.from_reply ? "reply from " + server.url() + ": " : "") + c.text)
        << c.name;
    EXPECT_EQ(outcome.result, nullptr) << c.name;

    server.set_reply(uuid_reply);
    EXPECT_EQ(uuid_of(call(server.url())), "u-1") << "after " << c.name;
  }
}

TEST_F(RpcClient, RefusedConnectionIsATransportFault) {
  unique_fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The port was bound but never listened on. Closing the socket leaves its number with no
  // listener, so the kernel refuses the connection at once instead of letting it wait.
  probe.reset();  // nothing listens on the port now
  const rpc_outcome outcome =
      call("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/RPC2");
  EXPECT_EQ(outcome.kind, rpc_outcome_fault);
  EXPECT_EQ(outcome.fault_code, -504);
  // Only the client's own prefix and a key phrase are compared, because the rest is libcurl's
  // wording.
  EXPECT_EQ(outcome.fault_text.rfind(
                "libcurl failed to execute the HTTP POST transaction, explaining:  ", 0),
            0u)
      << outcome.fault_text;
  EXPECT_NE(outcome.fault_text.find("Couldn't connect to server"), std::string::npos)
      << outcome.fault_text;
  // A timeout has the same code, -504, so this flag is what tells the two apart.
  EXPECT_FALSE(outcome.timed_out);
}

TEST_F(RpcClient, SilentServerRunsIntoTheTimeLimit) {
  test_server server;
  server.set_silent();
  rpc_call_limits limits;
  limits.time_limit_ms = 300;
  const auto start = test_clock::now();
  const rpc_outcome outcome = call(server.url(), limits);
  const double took = seconds_since(start);
  EXPECT_EQ(outcome.kind, rpc_outcome_fault);
  EXPECT_EQ(outcome.fault_code, -504);
  EXPECT_TRUE(outcome.timed_out) << outcome.fault_text;
  EXPECT_NE(outcome.fault_text.find("timed out"), std::string::npos) << outcome.fault_text;
  // The lower bound allows 10 ms of timer slack under the 300 ms limit; the upper one leaves room
  // for a loaded machine.
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 2.0);
}

std::atomic<bool> signal_flag{false};
// A handler can interrupt its thread at any point, so it does no more than store to an atomic.
void on_test_signal(int) { signal_flag.store(true); }

// Installs on_test_signal for SIGUSR1, without SA_RESTART like the
// programs' own handlers, and restores the previous action on destruction.
class test_signal_handler {
 public:
  test_signal_handler() {
    // Cleared before the handler is installed, so a value left from an earlier run cannot abandon
    // the first call.
    signal_flag = false;
    struct sigaction action {};
    action.sa_handler = on_test_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~test_signal_handler() { sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// The signal comes once the silent server holds the request, so the call is
// in its wait; the call must end at once, not at its 10 s time limit.
TEST_F(RpcClient, SignalSettingTheFlagAbandonsTheCallAtOnce) {
  // The default action of SIGUSR1 ends the process, so the handler must stay in place until the
  // helper has been joined.
  const test_signal_handler handler;
  test_server server;
  server.set_silent();
  rpc_call_limits limits;
  limits.time_limit_ms = 10000;
  limits.abandon = &signal_flag;
  // Taken here so that the signal goes to the thread inside the call. One sent to the whole
  // process could land on the server's or the helper's thread.
  const pthread_t caller = pthread_self();
  std::atomic<bool> done{false};
  // A plain variable is enough: the helper writes it, and the test reads it only after the join.
  test_clock::time_point signalled;
  std::thread helper([&] {
    // Bounds the wait if no request ever arrives, and is shorter than the call's own 10 s limit.
    const auto give_up = test_clock::now() + std::chrono::seconds(5);
    while (server.requests().empty() && !done && test_clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(milliseconds(50));  // into the wait
    // Taken before the signal is sent, so the measured time includes its delivery.
    signalled = test_clock::now();
    if (!done) pthread_kill(caller, SIGUSR1);
  });
  const rpc_outcome outcome = call(server.url(), limits);
  const auto ended = test_clock::now();
  done = true;
  helper.join();
  EXPECT_EQ(outcome.kind, rpc_outcome_abandoned) << outcome.fault_text;
  EXPECT_EQ(outcome.fault_text, "call abandoned");
  const double after_signal = std::chrono::duration<double>(ended - signalled).count();
  EXPECT_LT(after_signal, 0.1);
  RecordProperty("microseconds_after_signal", static_cast<int>(after_signal * 1e6));

  // A flag already set abandons the next call before it sends anything.
  const auto start = test_clock::now();
  // signal_flag is still set from the signal. The request count below stays at 1, which shows that
  // nothing was sent.
  EXPECT_EQ(call(server.url(), limits).kind, rpc_outcome_abandoned);
  EXPECT_LT(seconds_since(start), 0.1);
  EXPECT_EQ(server.requests().size(), 1u);
}

// With a grace time, an answer that comes within it is still taken; a call
// that gets none is abandoned when the grace time has passed.
TEST_F(RpcClient, GraceTimeTakesAnAnswerOnItsWay) {
  test_server server;
  // Set before the call starts. Without a grace time that would abandon the call unsent, as the
  // signal test shows; here the request still goes out.
  const std::atomic<bool> stop{true};
  rpc_call_limits limits;
  limits.abandon = &stop;
  limits.abandon_grace_ms = 400;
  // The answer comes after 100 ms, well within the 400 ms of grace.
  server.set_reply(uuid_reply, 100);
  EXPECT_EQ(uuid_of(call(server.url(), limits)), "u-1");

  server.set_silent();
  const auto start = test_clock::now();
  EXPECT_EQ(call(server.url(), limits).kind, rpc_outcome_abandoned);
  const double took = seconds_since(start);
  EXPECT_GE(took, 0.39);
  EXPECT_LT(took, 1.5);
}

// A call set drives its lanes side by side: each call ends on its own, a
// slow daemon's call holding back no other, and a raw reply comes as its
// body, read by the caller or handed to the one parser.
TEST_F(RpcClient, CallSetEndsEachLaneOnItsOwn) {
  test_server slow;
  test_server fast;
  slow.set_reply(uuid_reply, 600);
  fast.set_reply(uuid_reply);
  rpc_call_set set;
  std::string error;
  ASSERT_TRUE(rpc_call_set_create(set, 2, error)) << error;
  const auto start = test_clock::now();
  // Lane 0 gets the slow server and is started first, so a set that ran its calls in order would
  // miss the 0.4 s bound below.
  rpc_call_start(set, 0, slow.url(), method_get_uuid, nullptr, {});
  rpc_call_start(set, 1, fast.url(), method_get_uuid, nullptr, {}, rpc_reply_raw);
  std::vector<rpc_ended_call> ended;
  // Returns once at least one call has ended. The fast lane ends alone here, with about 600 ms of
  // delay still holding lane 0.
  ASSERT_TRUE(rpc_calls_wait(set, ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].lane, 1u);
  EXPECT_LT(seconds_since(start), 0.4);
  ASSERT_EQ(ended[0].outcome.kind, rpc_outcome_success) << ended[0].outcome.fault_text;
  // A raw reply is left unparsed: the result is null and the text is in body until rpc_reply_parse
  // turns it into an outcome.
  EXPECT_EQ(ended[0].outcome.result, nullptr);
  EXPECT_NE(ended[0].outcome.body.find("u-1"), std::string_view::npos);
  rpc_outcome parsed = rpc_reply_parse(fast.url(), ended[0].outcome.body);
  EXPECT_EQ(uuid_of(parsed), "u-1");
  EXPECT_TRUE(rpc_lane_busy(set, 0));
  EXPECT_FALSE(rpc_lane_busy(set, 1));

  // The wait replaces the contents of ended rather than adding to them, so the size is 1 again.
  ASSERT_TRUE(rpc_calls_wait(set, ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].lane, 0u);
  EXPECT_EQ(uuid_of(ended[0].outcome), "u-1");
  // Measured from before both starts: the 600 ms delay less 50 ms of slack.
  EXPECT_GE(seconds_since(start), 0.55);
  // With no call left in any lane the wait returns false and empties the list.
  EXPECT_FALSE(rpc_calls_wait(set, ended));
  EXPECT_TRUE(ended.empty());

  // A stop abandons every lane's call.
  slow.set_silent();
  fast.set_silent();
  // The calls watch this flag through a pointer, so it must live until both have ended, which the
  // wait below sees to.
  std::atomic<bool> stop{false};
  rpc_call_limits limits;
  limits.abandon = &stop;
  rpc_call_start(set, 0, slow.url(), method_get_uuid, nullptr, limits);
  rpc_call_start(set, 1, fast.url(), method_get_uuid, nullptr, limits);
  // Set after both calls have started and before the wait that drives them, so one wait reports
  // both lanes.
  stop = true;
  ASSERT_TRUE(rpc_calls_wait(set, ended));
  ASSERT_EQ(ended.size(), 2u);
  for (const rpc_ended_call& call : ended) EXPECT_EQ(call.outcome.kind, rpc_outcome_abandoned);
}

}  // namespace
}  // namespace tarnstock
