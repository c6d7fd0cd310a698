// End-to-end tests of start, stop and logs: the real service executable, built with the test child's digest
// as its AllowedDigest, driven over HTTP by curl on 127.0.0.1:48732.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/launch_control/allowed_digest.hpp"
#include "support/e2e/raw_http2.hpp"
#include "support/e2e/service_process.hpp"
#include "support/json_text.hpp"
#include "support/test_child/launch_test_support.hpp"

namespace varnu::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kText = "text/plain; charset=utf-8";

// One request through curl, the body (if any) from a file so that any bytes go through; the final reply.
RawResponse curl(const std::string& method, const std::string& route, const std::string& body = {},
                 const std::string& extra_arguments = {}) {
  std::string command = "curl -sS -i --max-time 30 -X " + method + " " + extra_arguments;
  std::string body_path;
  if (!body.empty()) {
    char path[] = "/tmp/varnu-launch-body-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    body_path = path;
    std::ofstream(body_path, std::ios::binary) << body;
    command += " -H 'Content-Type: application/json' --data-binary @" + body_path;
  }
  const CommandResult result = run_command(command + " http://127.0.0.1:48732/" + route);
  if (!body_path.empty()) std::remove(body_path.c_str());
  std::vector<RawResponse> responses = parse_responses(result.output);
  return responses.empty() ? RawResponse{} : responses.back();
}

RawResponse start(const std::string& path, const std::string& arg, const std::string& extra_arguments = {}) {
  return curl("POST", "start", "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}",
              extra_arguments);
}

// The reply text of a start; a missing reply (curl failed) must not pass for the empty text of a launch.
std::string start_text(const std::string& path, const std::string& arg) {
  const RawResponse reply = start(path, arg);
  return reply.status == 200 ? reply.body : "(no 200 reply: status " + std::to_string(reply.status) + ")";
}

std::string logs() {
  const RawResponse reply = curl("GET", "logs");
  return reply.status == 200 ? reply.body : "(no 200 reply: status " + std::to_string(reply.status) + ")";
}

// Polls GET /logs until `done(body)` holds or the limit passes; returns the body last seen.
template <class Done>
std::string wait_for_logs(Done done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string body = logs();
    if (done(body) || std::chrono::steady_clock::now() >= deadline) return body;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// True when the logs body holds `line` as one entry (entries are separated by an empty line).
bool has_line(const std::string& body, const std::string& line) {
  const std::string wrapped = "\n" + body;
  return wrapped.find("\n" + line + "\n") != std::string::npos;
}

std::string wait_for_line(const std::string& line) {
  return wait_for_logs([&](const std::string& body) { return has_line(body, line); });
}

std::string refusal(const std::string& digest) {
  return "The SHA256 hash of the program requesting execution is: " + digest +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(AllowedDigest) + ".";
}

class LaunchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.wait_until_serving()) << "the service did not start serving";
    // The port is fixed: make sure it is this service that answers there, not another one left running.
    ASSERT_EQ(curl("GET", "ping").body, AllowedDigest) << "another service answers on port 48732";
  }
  // The service does not stop its program when it ends, so each test stops it while the service still runs.
  // After a failure, what the service wrote to its standard error (a sanitizer report, say) is shown.
  void TearDown() override {
    curl("POST", "stop");
    if (HasFailure()) {
      const auto outcome = service_.stop(SIGKILL);
      if (outcome) std::cerr << "service standard error:\n" << outcome->standard_error << "\n";
    }
  }

  std::string child() const { return test_child_path().string(); }

  ServiceProcess service_{VARNU_LAUNCH_SERVICE_EXECUTABLE};
};

TEST_F(LaunchEndToEnd, PingAnswersTheTestChildsDigest) {
  const RawResponse reply = curl("GET", "ping");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, AllowedDigest);
}

TEST_F(LaunchEndToEnd, OtherFilesAreRefusedWithTheirDigest) {
  const TemporaryDirectory directory;
  std::ofstream(directory / "other", std::ios::binary) << "abc";
  struct Case {
    std::string name;
    std::string path;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"another file", (directory / "other").string(),
       refusal("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
      {"another program", intruder_path().string(), ""},
      {"missing file", (directory / "missing").string(), refusal("")},
      {"directory", directory.path().string(), refusal("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse reply = start(c.path, "err:must-not-run");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), kText);
    if (c.reply.empty()) {
      EXPECT_EQ(reply.body.rfind("The SHA256 hash of the program requesting execution is: ", 0), 0u) << reply.body;
      EXPECT_NE(reply.body, refusal(""));
    } else {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  EXPECT_EQ(logs(), "");
}

TEST_F(LaunchEndToEnd, VerifiedStartCapturesLinesAndLogsJoinsThemWithEmptyLines) {
  const RawResponse reply = start(child(), "err:one;err:two;err:three;sleep:60000");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), kText);
  EXPECT_EQ(reply.body, "");
  const std::string body = wait_for_line("three");
  EXPECT_EQ(body, "one\n\ntwo\n\nthree\n");
  const RawResponse logs_reply = curl("GET", "logs");
  EXPECT_EQ(logs_reply.status, 200);
  EXPECT_EQ(logs_reply.header("content-type"), "text/plain");
}

TEST_F(LaunchEndToEnd, LogsHoldTheLast100Lines) {
  ASSERT_EQ(start_text(child(), "flood:150;sleep:60000"), "");
  const std::string body = wait_for_line("line-150");
  std::string expected;
  for (int i = 51; i <= 150; ++i) expected += (i == 51 ? "" : "\n") + ("line-" + std::to_string(i)) + "\n";
  EXPECT_EQ(body, expected);
}

TEST_F(LaunchEndToEnd, RestartStopsTheOldProgramFirstAndKeepsItsLines) {
  const TemporaryDirectory directory;
  const std::string lock = (directory / "lock").string();
  ASSERT_EQ(start_text(child(), "lock:" + lock + ";err:old;sleep:60000"), "");
  wait_for_line("old");
  ASSERT_EQ(start_text(child(), "lock:" + lock + ";err:new;sleep:60000"), "");
  const std::string body = wait_for_line("new");
  EXPECT_EQ(body, "lock-ok " + lock + "\n\nold\n\nlock-ok " + lock + "\n\nnew\n");
}

TEST_F(LaunchEndToEnd, StopTwiceAnswersEmptyBothTimes) {
  ASSERT_EQ(start_text(child(), "err:running;sleep:60000"), "");
  wait_for_line("running");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const RawResponse reply = curl("POST", "stop");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), kText);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(logs(), "running\n");
}

// The pid a test child wrote with its `pid` command, or -1.
pid_t pid_in_logs(const std::string& body) {
  const std::size_t at = body.find("pid=");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(body.c_str() + at + 4));
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(LaunchEndToEnd, ProgramThatClosesStandardErrorRunsOnAndIsStillStopped) {
  ASSERT_EQ(start_text(child(), "pid;err:before;closeerr;err:lost;sleep:60000"), "");
  const std::string body = wait_for_line("before");
  const pid_t pid = pid_in_logs(body);
  ASSERT_GT(pid, 0) << body;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(process_exists(pid)) << "the program should still be running without its standard error";
  EXPECT_EQ(logs(), "pid=" + std::to_string(pid) + "\n\nbefore\n");

  const RawResponse stopped = curl("POST", "stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "");
  EXPECT_FALSE(process_exists(pid)) << "stop answered but the program is still there (or not yet reaped)";

  ASSERT_EQ(start_text(child(), "err:after;sleep:60000"), "");
  EXPECT_TRUE(has_line(wait_for_line("after"), "after"));
}

// A Stop while a start still reads the file to hash (here a FIFO that gets no more bytes) ends the service at
// once, with exit code 0, instead of waiting for the start.
TEST_F(LaunchEndToEnd, StopSignalDuringAPendingStartEndsTheServiceAtOnce) {
  const TemporaryDirectory directory;
  const std::string fifo = (directory / "pending").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // keeps the FIFO open without a reader
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "some bytes", 10), 10);

  RawResponse reply;
  reply.status = -1;
  std::thread client([&] { reply = start(fifo, "never"); });
  // The start is pending once the service holds the FIFO open.
  bool pending = false;
  const auto fd_dir = "/proc/" + std::to_string(service_.pid()) + "/fd";
  for (int i = 0; i < 500 && !pending; ++i) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fd_dir, ignored)) {
      if (fs::read_symlink(entry.path(), ignored) == fifo) pending = true;
    }
    if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(pending) << "the service never opened the FIFO";

  const auto signalled = std::chrono::steady_clock::now();
  const auto outcome = service_.stop(SIGTERM, std::chrono::seconds(10));
  const auto took = std::chrono::steady_clock::now() - signalled;
  client.join();
  ::close(writer);
  ASSERT_TRUE(outcome) << "the service did not end within 10 s of the Stop signal";
  EXPECT_TRUE(outcome->exited) << "killed by signal " << outcome->signal << "\n" << outcome->standard_error;
  EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(reply.status, 0) << "the pending start got a reply: " << reply.body;
}

// A client that asks for a large reply over HTTP/2 and then reads nothing loses its connection once the reply
// has waited the 30 s a write may take.
TEST_F(LaunchEndToEnd, Http2ClientThatStopsReadingIsCutAtTheWriteLimit) {
  std::string script;
  for (int i = 0; i < 100; ++i) script += "bigline:100000;";
  ASSERT_EQ(start_text(child(), script + "err:done;sleep:60000"), "");
  wait_for_line("done");

  h2::RawPeer reader(4096);
  ASSERT_TRUE(reader.connected());
  const std::string request =
      std::string(h2::kPreface) + h2::settings_frame({{h2::kInitialWindowSize, 0x7fffffff}}) +
      h2::window_update_frame(0, 0x7fffffff - 65535) +
      h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1, h2::request_header_block("GET", "/logs"));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(reader.send_all(request, asked + std::chrono::seconds(5)), h2::RawPeer::Sent::All);

  // Nothing is read from here on. A PING a second shows when the service has closed the connection.
  h2::RawPeer::Sent sent = h2::RawPeer::Sent::All;
  for (std::uint64_t i = 0; i < 50 && sent == h2::RawPeer::Sent::All; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sent = reader.send_all(h2::ping_frame(i), std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(sent, h2::RawPeer::Sent::Closed) << "still open after " << waited.count() << " s";
  EXPECT_GE(waited.count(), 25) << "closed before the write limit";
  EXPECT_EQ(curl("GET", "ping").status, 200);
}

TEST_F(LaunchEndToEnd, NulArgumentIsRefusedAndLogged) {
  const RawResponse reply = start(child(), std::string("err:a\0b", 7));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "nul byte found in provided data");
  EXPECT_EQ(logs(), "nul byte found in provided data\n");
}

TEST_F(LaunchEndToEnd, VerifiedFileThatCannotBeExecutedReportsTheSystemError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs vfork as fork, so the child's exec error never reaches the service";
#endif
  const TemporaryDirectory directory;
  const fs::path copy = directory / "not-executable";
  fs::copy_file(test_child_path(), copy);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const RawResponse reply = start(copy.string(), "err:must-not-run");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "Permission denied (os error 13)");
  EXPECT_EQ(logs(), reply.body + "\n");
}

TEST_F(LaunchEndToEnd, ArgumentsWithSpacesQuotesAndBackslashesArriveIntact) {
  const std::vector<std::string> payloads = {
      "two words", "\"quoted\"", "back\\slash\\", "\\\"both\\\\\" and \\\\", "tab\there", "ünïcödé",
  };
  for (const auto& payload : payloads) {
    const std::string arg = "echoargs;#" + payload;
    SCOPED_TRACE(arg);
    ASSERT_EQ(start_text(child(), arg), "");
    const std::string body = wait_for_line("argv[1]=" + arg);
    EXPECT_NE(body.find("argc=2\n\nargv[1]=" + arg + "\n"), std::string::npos) << body;
  }
}

TEST_F(LaunchEndToEnd, StandardOutputIsNotCaptured) {
  ASSERT_EQ(start_text(child(), "out:to-stdout;err:to-stderr;rawerr:end"), "");
  EXPECT_EQ(wait_for_line("end"), "to-stderr\n\nend\n");
}

TEST_F(LaunchEndToEnd, SwappedInProgramNeverRuns) {
  const TemporaryDirectory directory;
  const fs::path good = directory / "good";
  const fs::path bad = directory / "bad";
  const fs::path target = directory / "program";
  fs::copy_file(test_child_path(), good);
  fs::copy_file(intruder_path(), bad);
  fs::copy_file(test_child_path(), target);
  std::jthread swapper([&](std::stop_token stop) {
    std::error_code ignored;
    for (unsigned round = 0; !stop.stop_requested() && round < 10'000'000; ++round) {
      fs::remove(directory / "scratch", ignored);
      fs::create_symlink(round % 2 == 0 ? good : bad, directory / "scratch", ignored);
      fs::rename(directory / "scratch", target, ignored);
    }
  });
  int launches = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string marker = "ok-" + std::to_string(round);
    const RawResponse reply = start(target.string(), "err:" + marker + ";sleep:60000");
    ASSERT_EQ(reply.status, 200) << "round " << round;
    if (!reply.body.empty()) continue;  // the intruder's digest was read: refused, as it must be
    ++launches;
    const std::string body =
        wait_for_logs([&](const std::string& b) { return has_line(b, marker) || has_line(b, "INTRUDER"); });
    ASSERT_FALSE(has_line(body, "INTRUDER")) << "round " << round;
    ASSERT_TRUE(has_line(body, marker)) << "round " << round;
  }
  swapper.request_stop();
  EXPECT_GT(launches, 0);
}

}  // namespace
}  // namespace varnu::testing
