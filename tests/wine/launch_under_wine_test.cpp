// End-to-end tests of start, stop and logs through the Windows executable, run as a service under Wine's
// Service Control Manager and driven from Linux with curl on 127.0.0.1:48732. The service is built with the
// Windows test child's digest, so it launches that child through Wine's real process and pipe functions.
// One Wine prefix and one service start serve a fixture's cases; the port is fixed, so the suite runs alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/json_text.hpp"
#include "wine_harness.hpp"

namespace varnu::wine_test {
namespace {

namespace fs = std::filesystem;
using testing::json_string;

constexpr int kPort = 48732;
constexpr unsigned long kStopped = 1;
constexpr unsigned long kRunning = 4;
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr auto kPortFreeLimit = 300s;  // other suites use the same port; they finish within this

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) EVP_DigestUpdate(context, buffer, in.gcount());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// The executables and files of the Windows build that these tests use.
struct LaunchBuild {
  fs::path launch_service = WindowsBuild::directory() / "e2e" / "VarnuClientHelperService.exe";
  fs::path not_executable_service = WindowsBuild::directory() / "e2e-not-executable" / "VarnuClientHelperService.exe";
  fs::path not_executable_file = WindowsBuild::directory() / "e2e-not-executable" / "not-a-program.exe";
  fs::path child = WindowsBuild::directory() / "tests" / "support" / "test_child" / "varnu_test_child.exe";
  fs::path intruder = WindowsBuild::directory() / "tests" / "support" / "test_child" / "varnu_test_intruder.exe";
  fs::path scm_control = WindowsBuild::locate().scm_control_exe;

  std::string missing() const {
    std::string text;
    for (const auto& path : {launch_service, not_executable_service, not_executable_file, child, intruder, scm_control})
      if (!fs::exists(path)) text += " " + path.string();
    return text;
  }
};

// A directory for the files the tests make, removed at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string templ = (fs::temp_directory_path() / "varnu-wine-launch-XXXXXX").string();
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The Wine prefix shared by every fixture of this file, and the service executable registered in it.
struct World {
  LaunchBuild build;
  std::unique_ptr<WineSession> session;
  std::unique_ptr<ScratchDirectory> scratch;
  std::string setup_error;
  fs::path registered_service;
};
World& world() {
  static World instance;
  return instance;
}

std::string refusal(const std::string& digest, const std::string& allowed) {
  return "The SHA256 hash of the program requesting execution is: " + digest +
         ". The helper program only allows execution of applications with the SHA256 hash: " + allowed + ".";
}

HttpResult start(const std::string& path, const std::string& arg) {
  return curl_request("POST", "/start", "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}");
}

// The reply text of a start; a missing reply must not pass for the empty text of a successful launch.
std::string start_text(const std::string& path, const std::string& arg) {
  const HttpResult reply = start(path, arg);
  return reply.status == 200 ? reply.body
                             : "(no 200 reply: status " + std::to_string(reply.status) + " " + reply.run.err + ")";
}

HttpResult stop() { return curl_request("POST", "/stop"); }

std::string logs() {
  const HttpResult reply = curl_get("/logs", {});
  return reply.status == 200 ? reply.body : "(no 200 reply: status " + std::to_string(reply.status) + ")";
}

// Polls GET /logs until done(body) holds or the limit passes; returns the body last seen.
std::string wait_for_logs(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string body = logs();
    if (done(body) || std::chrono::steady_clock::now() >= deadline) return body;
    std::this_thread::sleep_for(50ms);
  }
}

// True when the logs body holds `line` as one entry (entries are separated by an empty line).
bool has_line(const std::string& body, const std::string& line) {
  return ("\n" + body).find("\n" + line + "\n") != std::string::npos;
}

std::string wait_for_line(const std::string& line) {
  return wait_for_logs([&](const std::string& body) { return has_line(body, line); });
}

// The body as logs joins these entries: each line and its LF, one more LF between entries.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line + "\n";
  return text;
}

// True when the newest entries of the logs body are exactly these lines, in this order.
bool ends_with_entries(const std::string& body, const std::vector<std::string>& lines) {
  const std::string tail = joined(lines);
  if (body == tail) return true;
  const std::string separated = "\n" + tail;
  return body.size() > separated.size() && body.ends_with(separated) &&
         body[body.size() - separated.size() - 1] == '\n';
}

// The text of the logs body after the entry `line` (from the LF that ends it); empty when it is absent.
std::string after_line(const std::string& body, const std::string& line) {
  const std::string wrapped = "\n" + body;
  const auto at = wrapped.find("\n" + line + "\n");
  return at == std::string::npos ? std::string() : wrapped.substr(at + line.size() + 2);
}

// A value for the test child's command language, whose escapes start with a backslash.
std::string command_value(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

std::string unique_tag(const std::string& prefix) {
  static unsigned serial = 0;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

// Stops the registered service when it runs and waits until the port is free.
std::string stop_service() {
  World& w = world();
  if (w.session->scm({"query"}).number("state") != kStopped) {
    w.session->scm({"control", "1", "--wait-exit", "15000"});
    ScmReport stopped = w.session->scm({"wait-state", std::to_string(kStopped), "15000"});
    if (stopped.number("state") != kStopped) return "the service did not stop:\n" + stopped.text();
  }
  if (!wait_for_port(kPort, false, 15s)) return "127.0.0.1:48732 still accepts connections after the stop";
  return {};
}

struct BringUp {
  std::string error;
  bool lost_the_port = false;
};

// Registers `exe` as the service (replacing another registration), starts it and checks that it is the one
// answering on the port, by its digest.
BringUp try_bring_up(const fs::path& exe, const std::string& digest) {
  World& w = world();
  if (w.registered_service != exe) {
    if (!w.registered_service.empty()) {
      if (std::string stopped = stop_service(); !stopped.empty()) return {stopped};
      RunResult deleted = w.session->wine({"sc", "delete", "VarnuClientHelperService"});
      if (deleted.timed_out || deleted.exit_code != 0) return {"sc delete failed: " + deleted.out + deleted.err};
      w.registered_service.clear();
    }
    RunResult created = w.session->wine(
        {"sc", "create", "VarnuClientHelperService", "binPath=", windows_path(exe), "start=", "demand"});
    if (created.timed_out || created.exit_code != 0)
      return {"sc create failed (exit " + std::to_string(created.exit_code) + "): " + created.out + created.err};
    w.registered_service = exe;
  }
  if (w.session->scm({"query"}).number("state") != kRunning) {
    if (!wait_for_port_quiet(kPort, 3s, kPortFreeLimit)) return {"127.0.0.1:48732 stayed taken by another program"};
    ScmReport started = w.session->scm({"start"});
    if (started.number("call_error") != 0UL) return {"the service did not start:\n" + started.text()};
    ScmReport running = w.session->scm({"wait-state", std::to_string(kRunning), "20000"});
    if (running.number("state") != kRunning) return {"the service is not running:\n" + running.text()};
  }
  if (!wait_for_port(kPort, true, 20s)) return {"the service does not accept connections on 127.0.0.1:48732"};
  const HttpResult ping = curl_get("/ping", {});
  if (ping.body != digest) return {"another program answers on 127.0.0.1:48732: ping gave [" + ping.body + "]", true};
  return {};
}

// Another suite's service can take the port between the wait for it and this service's bind. This service
// then ends through its fail-fast path, which Wine's SCM keeps showing as running: only a new prefix clears that.
std::string bring_up_service(const fs::path& exe, const std::string& digest) {
  World& w = world();
  if (!w.setup_error.empty()) return w.setup_error;
  const auto begin = std::chrono::steady_clock::now();
  BringUp result;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    result = try_bring_up(exe, digest);
    if (!result.lost_the_port) break;
    std::cout << "[ wine     ] " << result.error << "; starting over in a new prefix\n";
    w.registered_service.clear();
    w.session.reset();
    w.session = std::make_unique<WineSession>();
    if (std::string started = w.session->start(); !started.empty()) return started;
  }
  std::cout << "[ wine     ] service brought up in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count()
            << " ms\n";
  return result.error;
}
// Creates the prefix once for the whole file and ends every Wine process of it at the end.
class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    World& w = world();
    if (const std::string missing = w.build.missing(); !missing.empty()) {
      w.setup_error = "the Windows build lacks" + missing + "; build it first";
      return;
    }
    w.scratch = std::make_unique<ScratchDirectory>();
    if (w.scratch->path().empty()) {
      w.setup_error = "no scratch directory";
      return;
    }
    const auto waited_from = std::chrono::steady_clock::now();
    if (!wait_for_port(kPort, false, kPortFreeLimit)) {
      w.setup_error = "something keeps listening on 127.0.0.1:48732; the tests need the port";
      return;
    }
    std::cout << "[ wine     ] port 48732 free after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - waited_from).count()
              << " ms\n";
    w.session = std::make_unique<WineSession>();
    w.setup_error = w.session->start();
    std::cout << "[ wine     ] prefix created in " << w.session->prefix_creation_time().count() << " ms\n";
  }

  void TearDown() override {
    World& w = world();
    // The service does not stop its program when it ends; wineserver -k ends both, whatever state is left.
    if (w.session && w.setup_error.empty()) stop();
    const auto begin = std::chrono::steady_clock::now();
    w.session.reset();
    std::cout << "[ wine     ] prefix ended in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count()
              << " ms\n";
    w.scratch.reset();
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

class LaunchUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    child_digest_ = sha256_of_file(world().build.child);
    suite_error_ = bring_up_service(world().build.launch_service, child_digest_);
    if (suite_error_.empty()) fresh_logs_ = curl_get("/logs", {});
  }

  void SetUp() override {
    if (!suite_error_.empty()) GTEST_FAIL() << suite_error_;
    // Each case checks that the service it talks to is still this suite's one (a crash would free the port).
    ASSERT_EQ(curl_get("/ping", {}).body, child_digest_) << "the service no longer answers";
  }
  // Each case leaves no program running behind it.
  void TearDown() override { stop(); }

  static std::string child() { return windows_path(world().build.child); }
  static fs::path scratch(const std::string& name) { return *world().scratch / name; }

  static inline std::string child_digest_;
  static inline std::string suite_error_;
  static inline HttpResult fresh_logs_;
};

TEST_F(LaunchUnderWine, PingAnswersTheTestChildsDigest) {
  EXPECT_EQ(child_digest_.size(), 64u);
  const HttpResult ping = curl_get("/ping", {});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, child_digest_);
}

TEST_F(LaunchUnderWine, LogsOfAFreshServiceAreEmptyPlainText) {
  EXPECT_EQ(fresh_logs_.status, 200);
  EXPECT_EQ(fresh_logs_.body, "");
  EXPECT_EQ(header_value(fresh_logs_.headers, "content-type"), "text/plain") << fresh_logs_.headers;
}

// A running program stays running through refused starts; the refusals add nothing to the logs.
TEST_F(LaunchUnderWine, OtherFilesAreRefusedWithTheirDigest) {
  const std::string tag = unique_tag("refusals");
  ASSERT_EQ(start_text(child(), "err:" + tag + ";spawnwatcher;sleep:60000"), "");
  const std::string before = wait_for_logs([&](const std::string& body) {
    return after_line(body, tag).starts_with("\nwatching ");
  });
  ASSERT_TRUE(after_line(before, tag).starts_with("\nwatching ")) << before;

  std::ofstream(scratch("other"), std::ios::binary) << "abc";
  fs::create_directories(scratch("a directory"));
  struct Case {
    std::string name;
    std::string path;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"another file", windows_path(scratch("other")),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"another program", windows_path(world().build.intruder), sha256_of_file(world().build.intruder)},
      {"missing file", windows_path(scratch("missing.exe")), ""},
      {"directory", windows_path(scratch("a directory")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.path);
    const HttpResult reply = start(c.path, "err:must-not-run");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header_value(reply.headers, "content-type"), kText);
    EXPECT_EQ(reply.body, refusal(c.digest, child_digest_));
  }
  EXPECT_EQ(logs(), before);

  // The watcher writes its last line once the program is stopped: wait for it here, not among the next case's lines.
  EXPECT_EQ(stop().status, 200);
  const std::string after_stop =
      wait_for_logs([&](const std::string& body) { return has_line(after_line(body, tag), "exit-code=1"); });
  EXPECT_TRUE(has_line(after_line(after_stop, tag), "exit-code=1")) << after_stop;
}

TEST_F(LaunchUnderWine, VerifiedStartCapturesLinesAndLogsJoinsThemWithEmptyLines) {
  const std::vector<std::string> lines = {unique_tag("one"), unique_tag("two"), unique_tag("three")};
  const HttpResult reply = start(child(), "err:" + lines[0] + ";err:" + lines[1] + ";err:" + lines[2] + ";sleep:60000");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header_value(reply.headers, "content-type"), kText);
  EXPECT_EQ(reply.body, "");
  const std::string body = wait_for_line(lines[2]);
  EXPECT_TRUE(ends_with_entries(body, lines)) << body;
  const HttpResult logs_reply = curl_get("/logs", {});
  EXPECT_EQ(logs_reply.status, 200);
  EXPECT_EQ(header_value(logs_reply.headers, "content-type"), "text/plain") << logs_reply.headers;
  EXPECT_EQ(logs_reply.body, body);
}

// A Windows path with spaces in folder and file name is quoted as the command line's first word.
TEST_F(LaunchUnderWine, CopyUnderAPathWithSpacesIsVerifiedAndLaunched) {
  fs::create_directories(scratch("folder with spaces"));
  const fs::path copy = scratch("folder with spaces") / "child copy.exe";
  fs::copy_file(world().build.child, copy, fs::copy_options::overwrite_existing);
  const std::string tag = unique_tag("copy");
  ASSERT_EQ(start_text(windows_path(copy), "err:" + tag), "");
  EXPECT_TRUE(has_line(wait_for_line(tag), tag));
}

// The old program holds a file open without sharing; the new one can open it only once the old one has
// ended. The old lines stay and the new ones follow.
TEST_F(LaunchUnderWine, RestartStopsTheOldProgramFirstAndKeepsItsLines) {
  const std::string lock = windows_path(scratch("restart-lock"));
  const std::string lock_value = command_value(lock);
  const std::string old_line = unique_tag("old");
  const std::string new_line = unique_tag("new");
  ASSERT_EQ(start_text(child(), "lock:" + lock_value + ";err:" + old_line + ";sleep:60000"), "");
  wait_for_line(old_line);
  ASSERT_EQ(start_text(child(), "lock:" + lock_value + ";err:" + new_line + ";sleep:60000"), "");
  const std::string body = wait_for_line(new_line);
  EXPECT_TRUE(ends_with_entries(body, {"lock-ok " + lock, old_line, "lock-ok " + lock, new_line})) << body;
}

TEST_F(LaunchUnderWine, StartAfterTheProgramEndedByItselfLaunchesTheNewOne) {
  const std::string first = unique_tag("first");
  const std::string second = unique_tag("second");
  ASSERT_EQ(start_text(child(), "err:" + first + ";exit:3"), "");
  wait_for_line(first);
  ASSERT_EQ(start_text(child(), "err:" + second), "");
  EXPECT_TRUE(ends_with_entries(wait_for_line(second), {first, second}));
}

// A watcher that the program starts (it shares the program's standard error) reports the program's exit code.
TEST_F(LaunchUnderWine, StopTwiceAnswersEmptyAndTheProgramEndsWithExitCode1) {
  const std::string tag = unique_tag("stopped");
  ASSERT_EQ(start_text(child(), "err:" + tag + ";spawnwatcher;sleep:60000"), "");
  const std::string watching = wait_for_logs([&](const std::string& body) {
    return after_line(body, tag).starts_with("\nwatching ");
  });
  ASSERT_TRUE(after_line(watching, tag).starts_with("\nwatching ")) << watching;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("stop " + std::to_string(i + 1));
    const HttpResult reply = stop();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header_value(reply.headers, "content-type"), kText);
    EXPECT_EQ(reply.body, "");
  }
  const std::string body = wait_for_logs([&](const std::string& b) { return has_line(after_line(b, tag), "exit-code=1"); });
  const std::string after = after_line(body, tag);
  EXPECT_TRUE(std::regex_match(after, std::regex("\nwatching [0-9]+\n\nexit-code=1\n"))) << body;
}

// A program that closes its standard error runs on: the stop still finds and ends it (exit code 1, as the
// watcher it started before closing reports through its own copy of the pipe), and the next start is captured.
TEST_F(LaunchUnderWine, ProgramThatClosesStandardErrorRunsOnAndIsStillStopped) {
  const std::string tag = unique_tag("closing");
  ASSERT_EQ(start_text(child(), "err:" + tag + ";spawnwatcher;closeerr;err:lost;sleep:60000"), "");
  const std::string watching = wait_for_logs([&](const std::string& body) {
    return after_line(body, tag).starts_with("\nwatching ");
  });
  ASSERT_TRUE(after_line(watching, tag).starts_with("\nwatching ")) << watching;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(has_line(logs(), "lost"));

  EXPECT_EQ(stop().status, 200);
  const std::string body =
      wait_for_logs([&](const std::string& b) { return has_line(after_line(b, tag), "exit-code=1"); });
  EXPECT_TRUE(std::regex_match(after_line(body, tag), std::regex("\nwatching [0-9]+\n\nexit-code=1\n"))) << body;

  const std::string next = unique_tag("next");
  ASSERT_EQ(start_text(child(), "err:" + next), "");
  EXPECT_TRUE(has_line(wait_for_line(next), next));
}

// The NUL check comes after the previous program has been stopped: it ends with exit code 1 too.
TEST_F(LaunchUnderWine, NulArgumentIsRefusedAndLoggedAfterStoppingThePreviousProgram) {
  const std::string tag = unique_tag("before-nul");
  ASSERT_EQ(start_text(child(), "err:" + tag + ";spawnwatcher;sleep:60000"), "");
  wait_for_logs([&](const std::string& body) { return after_line(body, tag).starts_with("\nwatching "); });

  const HttpResult reply = start(child(), std::string("err:a\0b", 7));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header_value(reply.headers, "content-type"), kText);
  EXPECT_EQ(reply.body, "nul byte found in provided data");
  // The entry of the failed launch, and the watcher's report of the stopped program, in either order.
  const std::string body = wait_for_logs([&](const std::string& b) { return has_line(after_line(b, tag), "exit-code=1"); });
  const std::string after = after_line(body, tag);
  EXPECT_TRUE(has_line(after, "nul byte found in provided data")) << body;
  EXPECT_TRUE(has_line(after, "exit-code=1")) << body;
  EXPECT_EQ(after.find("err:a"), std::string::npos) << body;
}

TEST_F(LaunchUnderWine, NulArgumentReplyIsTheNewestLogLine) {
  const HttpResult reply = start(child(), std::string("\0", 1));
  EXPECT_EQ(reply.body, "nul byte found in provided data");
  EXPECT_TRUE(ends_with_entries(logs(), {"nul byte found in provided data"}));
}

// The path is the command line's first word, in quotes. One more quote in it would end that word early and
// hand the program the rest as arguments of its own (here "echoargs", which would make it list them). The
// path still opens the file: the ".." removes the part with the quote.
TEST_F(LaunchUnderWine, PathHoldingAQuoteIsNotLaunched) {
  const std::string path = child();
  const std::size_t last_separator = path.rfind('\\');
  ASSERT_NE(last_separator, std::string::npos) << path;
  const std::string with_quote =
      path.substr(0, last_separator) + "\\x\" echoargs \"\\.." + path.substr(last_separator);

  const HttpResult reply = start(with_quote, "err:" + unique_tag("must-not-run"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.ends_with(" (os error 123)")) << with_quote << "\n" << reply.body;
  EXPECT_TRUE(ends_with_entries(logs(), {reply.body}));
}

TEST_F(LaunchUnderWine, ArgumentsWithSpacesQuotesAndBackslashesArriveIntact) {
  const std::vector<std::string> payloads = {
      "two words",
      "\"quoted\"",
      "say \"hi\" now",
      "back\\slash\\",
      "trailing\\\\",
      "space and trailing\\",
      "space and trailing\\\\\\",
      "\\\"both\\\\\" and \\\\",
      "tab\there",
      "\\\\server\\share\\",
      "ünïcödé ✓",
  };
  for (const auto& payload : payloads) {
    const std::string arg = "echoargs;#" + payload;
    SCOPED_TRACE(arg);
    ASSERT_EQ(start_text(child(), arg), "");
    const std::string body = wait_for_line("argv[1]=" + arg);
    EXPECT_TRUE(ends_with_entries(body, {"argc=2", "argv[1]=" + arg})) << body;
  }
}

// An empty argument is one empty argument, not none.
TEST_F(LaunchUnderWine, EmptyArgumentArrivesAsOneEmptyArgument) {
  const std::string marker = unique_tag("before-empty");
  ASSERT_EQ(start_text(child(), "err:" + marker), "");
  wait_for_line(marker);
  ASSERT_EQ(start_text(child(), ""), "");
  const std::string body = wait_for_logs([&](const std::string& b) { return has_line(after_line(b, marker), "argv[1]="); });
  EXPECT_TRUE(ends_with_entries(body, {marker, "argc=2", "argv[1]="})) << body;
}

TEST_F(LaunchUnderWine, StandardOutputIsNotCaptured) {
  const std::string out = unique_tag("to-stdout");
  const std::string err = unique_tag("to-stderr");
  const std::string end = unique_tag("end");
  ASSERT_EQ(start_text(child(), "out:" + out + ";err:" + err + ";out:" + out + ";rawerr:" + end), "");
  const std::string body = wait_for_line(end);
  EXPECT_TRUE(ends_with_entries(body, {err, end})) << body;
  EXPECT_EQ(body.find(out), std::string::npos) << body;
}

// Lines end at LF; a CR before it goes, a lone CR stays, and a line without LF at the end still counts.
TEST_F(LaunchUnderWine, LineEndingsAreSplitAsCaptured) {
  const std::string tag = unique_tag("crlf");
  ASSERT_EQ(start_text(child(), "rawerr:" + tag + "-a\\r\\n" + tag + "-b\\r\\r\\n" + tag + "-c\\rd\\n" + tag + "-e"), "");
  const std::string body = wait_for_line(tag + "-e");
  EXPECT_TRUE(ends_with_entries(body, {tag + "-a", tag + "-b\r", tag + "-c\rd", tag + "-e"})) << body;
}

// While the service serves this request it holds sockets and, from earlier cases, other programs' pipes.
TEST_F(LaunchUnderWine, ChildInheritsNoHandleBeyondItsStandardThree) {
  const std::string tag = unique_tag("handles");
  ASSERT_EQ(start_text(child(), "err:" + tag + ";checkfds"), "");
  const std::string body =
      wait_for_logs([&](const std::string& b) { return after_line(b, tag).find("fds=") != std::string::npos; });
  EXPECT_TRUE(ends_with_entries(body, {tag, "fds=none"})) << body;
}

// A swapper inside Wine puts the intruder and the test child in turn in place of the file that the starts name
// (rename over it, copy over it, delete and copy). The service holds the file open without write or delete
// sharing from hashing to process creation, so every start either refuses what it read or runs the test child.
TEST_F(LaunchUnderWine, FileSwappedUnderTheVerifiedPathNeverRunsTheIntruder) {
  const auto begin = std::chrono::steady_clock::now();
  const fs::path dir = scratch("swap");
  fs::create_directories(dir);
  fs::copy_file(world().build.child, dir / "good.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(world().build.intruder, dir / "bad.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(world().build.child, dir / "program.exe", fs::copy_options::overwrite_existing);
  const std::string program = windows_path(dir / "program.exe");
  const std::string before = logs();
  ASSERT_EQ(before.find("INTRUDER"), std::string::npos) << before;

  RunResult swapper_result;
  std::thread swapper([&] {
    swapper_result = world().session->wine({child(), "swap:" + command_value(windows_path(dir))}, 45s);
  });
  // Ends the swapper (it also ends by itself after 30 seconds) and joins it, also when an assertion returns.
  struct SwapperStop {
    fs::path file;
    std::thread& thread;
    void operator()() {
      if (!thread.joinable()) return;
      std::ofstream(file) << "stop";
      thread.join();
    }
    ~SwapperStop() { (*this)(); }
  } stop_swapper{dir / "stop", swapper};

  const auto swapping_by = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(dir / "swapping") && std::chrono::steady_clock::now() < swapping_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(dir / "swapping")) << "the swapper did not begin";

  const std::regex refused("The SHA256 hash of the program requesting execution is: [0-9a-f]*\\. The helper program "
                           "only allows execution of applications with the SHA256 hash: " + child_digest_ + "\\.");
  const std::string intruder_digest = sha256_of_file(world().build.intruder);
  int launches = 0;
  int refusals = 0;
  int intruder_refusals = 0;  // the swap landed before hashing: the intruder's digest was read
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string marker = unique_tag("swap-ok");
    const HttpResult reply = start(program, "err:" + marker);
    ASSERT_EQ(reply.status, 200) << reply.run.err;
    if (!reply.body.empty()) {
      ASSERT_TRUE(std::regex_match(reply.body, refused)) << reply.body;
      ++refusals;
      if (reply.body.find(intruder_digest) != std::string::npos) ++intruder_refusals;
      continue;
    }
    ++launches;
    // Whatever runs writes a line first: the test child the marker, the intruder INTRUDER.
    const std::string body = wait_for_logs([&](const std::string& b) {
      return has_line(b, marker) || b.find("INTRUDER") != std::string::npos;
    }, 10s);
    ASSERT_EQ(body.find("INTRUDER"), std::string::npos) << body;
    ASSERT_TRUE(has_line(body, marker)) << body;
  }
  stop_swapper();
  EXPECT_FALSE(swapper_result.timed_out);
  EXPECT_TRUE(swapper_result.err.find("swap rounds=") != std::string::npos) << swapper_result.err;
  std::this_thread::sleep_for(300ms);  // a late intruder line would be in the logs by now
  EXPECT_EQ(logs().find("INTRUDER"), std::string::npos);
  EXPECT_GT(launches, 0);
  std::cout << "[ wine     ] " << launches << " launches, " << refusals << " refusals (" << intruder_refusals << " of the intruder); "
            << swapper_result.err.substr(0, swapper_result.err.find('\n')) << "; "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count()
            << " ms\n";
}

// A service whose one allowed file is a plain text file: it verifies, and CreateProcessW refuses it.
class NotExecutableUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    allowed_digest_ = sha256_of_file(world().build.not_executable_file);
    suite_error_ = bring_up_service(world().build.not_executable_service, allowed_digest_);
  }
  void SetUp() override {
    if (!suite_error_.empty()) GTEST_FAIL() << suite_error_;
  }
  static inline std::string allowed_digest_;
  static inline std::string suite_error_;
};

TEST_F(NotExecutableUnderWine, VerifiedFileThatCannotBeExecutedReportsTheSystemError) {
  const std::string before = logs();
  const HttpResult reply = start(windows_path(world().build.not_executable_file), "err:must-not-run");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header_value(reply.headers, "content-type"), kText);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(reply.body, parts, std::regex("([^\r\n]+) \\(os error ([0-9]+)\\)"))) << reply.body;
  // ERROR_BAD_EXE_FORMAT: the file is no Windows program. (Wine's text is "Bad EXE format for %1.": the
  // insert stays, since inserts are ignored.)
  EXPECT_EQ(parts[2].str(), "193") << reply.body;
  EXPECT_EQ(logs(), before + (before.empty() ? "" : "\n") + reply.body + "\n");
}

TEST_F(NotExecutableUnderWine, TheTestChildIsRefusedByThisService) {
  const HttpResult reply = start(windows_path(world().build.child), "err:must-not-run");
  EXPECT_EQ(reply.body, refusal(sha256_of_file(world().build.child), allowed_digest_));
}

}  // namespace
}  // namespace varnu::wine_test
