// End-to-end tests of the Windows executable as a real service under Wine's Service Control Manager,
// reached from Linux over 127.0.0.1:48732. One Wine prefix serves the whole suite; the port is fixed, so the
// suite runs alone (RUN_SERIAL).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <regex>

#include "wine_harness.hpp"

namespace varnu::wine_test {
namespace {

constexpr int kPort = 48732;
constexpr unsigned long kStopped = 1;
constexpr unsigned long kRunning = 4;
constexpr unsigned long kAcceptStop = 1;
constexpr unsigned long kFailFastExitCode = 0xC0000409;  // STATUS_STACK_BUFFER_OVERRUN, the fail-fast end

class ServiceUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_ = WindowsBuild::locate();
    if (!std::filesystem::exists(build_.service_exe) || !std::filesystem::exists(build_.scm_control_exe)) {
      setup_error_ = "the Windows build lacks " + build_.service_exe.string() + " or " +
                     build_.scm_control_exe.string() + "; build it first (scripts/build-windows.sh)";
      return;
    }
    // Other suites use the same fixed port; they finish within this.
    if (!wait_for_port_quiet(kPort, 3s, 300s)) {
      setup_error_ = "something keeps listening on 127.0.0.1:48732; the tests need the port";
      return;
    }
    session_ = std::make_unique<WineSession>();
    setup_error_ = session_->start();
    std::cout << "[ wine     ] prefix created in " << session_->prefix_creation_time().count() << " ms\n";
    if (!setup_error_.empty()) return;
    RunResult created = session_->wine({"sc", "create", "VarnuClientHelperService",
                                        "binPath=", windows_path(build_.service_exe), "start=", "demand"});
    if (created.timed_out || created.exit_code != 0)
      setup_error_ = "sc create failed (exit " + std::to_string(created.exit_code) + "): " + created.out + created.err;
  }

  static void TearDownTestSuite() {
    // Ends every Wine process of the prefix (the service included), whatever state the tests left.
    session_.reset();
  }

  void SetUp() override {
    if (!setup_error_.empty()) GTEST_FAIL() << setup_error_;
  }

  static ScmReport query() { return session_->scm({"query"}); }

  // Starts the service unless it runs, and waits until it accepts connections.
  static void ensure_running() {
    ScmReport q = query();
    if (q.number("state") != kRunning || !port_accepts(kPort)) {
      ScmReport started = session_->scm({"start"});
      ASSERT_EQ(started.number("call_error"), 0UL) << started.text();
    }
    ScmReport running = session_->scm({"wait-state", std::to_string(kRunning), "20000"});
    ASSERT_EQ(running.number("state"), kRunning) << running.text();
    ASSERT_TRUE(wait_for_port(kPort, true, 20s)) << "the service does not accept connections on 127.0.0.1:48732";
  }

  // Stops the service when it runs and waits until the port is free.
  static void ensure_stopped() {
    if (query().number("state") != kStopped) {
      session_->scm({"control", "1", "--wait-exit", "15000"});
      session_->scm({"wait-state", std::to_string(kStopped), "15000"});
    }
    ASSERT_TRUE(wait_for_port(kPort, false, 15s)) << "127.0.0.1:48732 still accepts connections";
  }

  // curl writes the HTTP/1.0 version as "1".
  static void expect_ping(const std::vector<std::string>& protocol, const std::vector<std::string>& versions) {
    HttpResult r = curl_get("/ping", protocol);
    EXPECT_EQ(r.status, 200) << r.run.out << r.run.err;
    EXPECT_NE(std::find(versions.begin(), versions.end(), r.http_version), versions.end()) << r.http_version;
    EXPECT_EQ(r.body, build_.allowed_digest);
    EXPECT_TRUE(std::regex_match(r.body, std::regex("[0-9a-f]{64}"))) << r.body;
    EXPECT_NE(r.headers.find("text/plain; charset=utf-8"), std::string::npos) << r.headers;
  }

  static inline WindowsBuild build_;
  static inline std::unique_ptr<WineSession> session_;
  static inline std::string setup_error_;
};

// The digest the service must answer with comes from the Windows build; a missing one is a harness fault.
TEST_F(ServiceUnderWine, KnowsTheAllowedDigestOfTheBuild) {
  EXPECT_TRUE(std::regex_match(build_.allowed_digest, std::regex("[0-9a-f]{64}"))) << build_.allowed_digest;
}

// Run first, while no service runs: with one running, Wine's dispatcher takes about ten seconds to fail.
TEST_F(ServiceUnderWine, StartedFromAConsoleWritesOneErrorLineWith1063AndExits1) {
  RunResult r = session_->wine({windows_path(build_.service_exe)}, 60s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("Error: [^\r\n]*\n"))) << "stderr: [" << r.err << "]";
  EXPECT_NE(r.err.find("1063"), std::string::npos) << r.err;
}

TEST_F(ServiceUnderWine, RegisteredServiceStartsAndReportsRunningAcceptingStopOnly) {
  ensure_stopped();
  ScmReport started = session_->scm({"start"});
  ASSERT_EQ(started.number("call_error"), 0UL) << started.text();
  ScmReport q = session_->scm({"wait-state", std::to_string(kRunning), "20000"});
  EXPECT_EQ(q.number("state"), kRunning) << q.text();
  EXPECT_EQ(q.number("controls_accepted"), kAcceptStop) << q.text();
  EXPECT_EQ(q.number("win32_exit_code"), 0UL) << q.text();
  EXPECT_EQ(q.number("service_exit_code"), 0UL) << q.text();
  EXPECT_NE(q.number("pid").value_or(0), 0UL) << q.text();

  RunResult sc = session_->wine({"sc", "query", "VarnuClientHelperService"});
  EXPECT_NE(sc.out.find("RUNNING"), std::string::npos) << sc.out;
  EXPECT_TRUE(wait_for_port(kPort, true, 20s));
}

TEST_F(ServiceUnderWine, PingOverHttp11) {
  ensure_running();
  expect_ping({"--http1.1"}, {"1.1"});
}

TEST_F(ServiceUnderWine, PingOverHttp10) {
  ensure_running();
  expect_ping({"--http1.0"}, {"1", "1.0"});
}

TEST_F(ServiceUnderWine, PingOverHttp2WithPriorKnowledge) {
  ensure_running();
  expect_ping({"--http2-prior-knowledge"}, {"2"});
}

// Interrogate, a user-defined code and Pause change nothing: the same process keeps serving. (Wine's SCM
// refuses Pause itself, since only Stop is accepted, and ignores the handler's answer to user-defined codes;
// the handler's answers are unit-tested.)
TEST_F(ServiceUnderWine, InterrogateUserDefinedAndPauseLeaveItServing) {
  ensure_running();
  const auto pid = query().number("pid");
  ASSERT_TRUE(pid.has_value());

  ScmReport interrogate = session_->scm({"control", "4"});
  EXPECT_EQ(interrogate.number("call_error"), 0UL) << interrogate.text();
  for (const char* code : {"4", "200", "2"}) {
    if (std::string(code) != "4") session_->scm({"control", code});
    ScmReport after = query();
    EXPECT_EQ(after.number("state"), kRunning) << "after control " << code << "\n" << after.text();
    EXPECT_EQ(after.number("pid"), pid) << "after control " << code << "\n" << after.text();
    expect_ping({"--http1.1"}, {"1.1"});
  }
}

TEST_F(ServiceUnderWine, StopEndsTheProcessWithExitCode0AndShowsStopped) {
  ensure_running();
  // The handler ends the process inside the control call, so the call itself may fail with a broken pipe.
  ScmReport stop = session_->scm({"control", "1", "--wait-exit", "15000"});
  EXPECT_EQ(stop.number("process_exit_code"), 0UL) << stop.text();
  ScmReport stopped = session_->scm({"wait-state", std::to_string(kStopped), "15000"});
  EXPECT_EQ(stopped.number("state"), kStopped) << stopped.text();
  EXPECT_EQ(stopped.number("win32_exit_code"), 0UL) << stopped.text();
  RunResult sc = session_->wine({"sc", "query", "VarnuClientHelperService"});
  EXPECT_NE(sc.out.find("STOPPED"), std::string::npos) << sc.out;
  EXPECT_TRUE(wait_for_port(kPort, false, 15s)) << "127.0.0.1:48732 still accepts connections after Stop";
}

TEST_F(ServiceUnderWine, SecondStartWorks) {
  ensure_running();
  ensure_stopped();
  ScmReport started = session_->scm({"start"});
  ASSERT_EQ(started.number("call_error"), 0UL) << started.text();
  ScmReport q = session_->scm({"wait-state", std::to_string(kRunning), "20000"});
  EXPECT_EQ(q.number("state"), kRunning) << q.text();
  ASSERT_TRUE(wait_for_port(kPort, true, 20s));
  expect_ping({"--http1.1"}, {"1.1"});
  ensure_stopped();
}

// Last: Wine's SCM keeps showing RUNNING for a service whose process ended without reporting a stop.
//
// The service's standard error cannot be observed under Wine: services.exe starts services without standard
// handles, so the bind-failure text goes nowhere. What is checked is the fail-fast end: the process exit code
// STATUS_STACK_BUFFER_OVERRUN and Wine's report of that unhandled exception. The text is checked as well
// should it ever reach the log.
TEST_F(ServiceUnderWine, StartWhileThePortIsTakenEndsThroughFailFast) {
  ensure_stopped();
  PortHolder holder(kPort);
  ASSERT_TRUE(holder.holding()) << "could not hold 127.0.0.1:48732: " << holder.error();

  ScmReport started = session_->scm({"start", "--wait-exit", "20000"});
  EXPECT_EQ(started.number("call_error"), 0UL) << started.text();
  EXPECT_EQ(started.number("process_exit_code"), kFailFastExitCode) << started.text();

  const std::string log = read_file(session_->services_log());
  EXPECT_NE(log.find("Unhandled exception code c0000409"), std::string::npos) << "services.exe log:\n" << log;
  const std::string message = "error binding to 127.0.0.1:48732: error creating server listener: ";
  if (log.find("error binding") != std::string::npos) {
    EXPECT_NE(log.find(message), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace varnu::wine_test
