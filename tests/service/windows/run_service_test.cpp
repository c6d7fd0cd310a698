/*
 * Tests host_service, which runs the service's start sequence against a fake service manager. It
 * builds the runtime first, then registers control_handler with the ControlContext, remembers the
 * returned handle, reports a running status on the calling thread, and finally runs the serving
 * step on a runtime worker. If a step fails, host_service returns that step's error and makes none
 * of the later calls. An exception thrown while serving stays inside host_service, and start
 * parameters change nothing. The fake's call list, with the thread behind each entry, is what
 * every check reads.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/windows/control_handler.hpp"
#include "fake_service_control_manager.hpp"
#include "service/windows/run_service.hpp"

namespace varnu::service {
namespace {

using testing::FakeServiceControlManager;

// A serving step that records itself in the fake's call list, proves it runs on the runtime by waiting on a
// timer of its executor, and then completes.
ServeStep recording_serve(FakeServiceControlManager& manager, std::atomic<int>& servings) {
  // The step captures the manager and the counter by reference; the tests read them after
  // host_service returns, which works because the serving has already finished by then.
  return [&manager, &servings](WorkerExecutors) -> boost::asio::awaitable<void> {
    ++servings;
    manager.record({"serve", std::this_thread::get_id(), {}, {}, {}});
    // The timer is built on the coroutine's own executor, so the 20 ms wait runs on the runtime
    // and not on the test thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
}

// Unless a test passes its own builder, the host gets a runtime with 2 workers.
ServiceHost host_with(FakeServiceControlManager& manager, ControlContext& control, ServeStep serve,
                      RuntimeBuilder build = [] { return Runtime::build(2); }) {
  return ServiceHost{.manager = manager, .control = control, .serve = std::move(serve), .build_runtime = build};
}

TEST(RunService, ReportsRunningOnceWithItsSevenValuesAfterRegistrationAndBeforeServing) {
  FakeServiceControlManager manager;
  ControlContext control;
  std::atomic<int> servings = 0;

  // A count of 0 and null arguments stand for a start with no parameters.
  const auto result = host_service(host_with(manager, control, recording_serve(manager, servings)), 0, nullptr);

  ASSERT_TRUE(result.ok());
  // The exact order of names shows that registration comes before the status report, which comes
  // before serving, and that each happens once.
  EXPECT_EQ(manager.call_names(), (std::vector<std::string>{"register", "status", "serve"}));
  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, L"VarnuClientHelperService");
  // The running report must carry exactly these seven field values, and it must use the handle
  // that registration returned.
  const ServiceStatus& status = calls[1].status;
  EXPECT_EQ(status.service_type, 0x10u);
  EXPECT_EQ(status.current_state, 4u);
  EXPECT_EQ(status.controls_accepted, 1u);
  EXPECT_EQ(status.win32_exit_code, 0u);
  EXPECT_EQ(status.service_specific_exit_code, 0u);
  EXPECT_EQ(status.check_point, 0u);
  EXPECT_EQ(status.wait_hint, 0u);
  EXPECT_EQ(calls[1].handle, FakeServiceControlManager::HANDLE);
  EXPECT_EQ(servings.load(), 1);
}

TEST(RunService, RegistersTheStopHandlerWithTheControlContext) {
  FakeServiceControlManager manager;
  ControlContext control;
  std::atomic<int> servings = 0;

  ASSERT_TRUE(host_service(host_with(manager, control, recording_serve(manager, servings)), 0, nullptr).ok());

  EXPECT_EQ(manager.handler(), &control_handler);
  EXPECT_EQ(manager.context(), &control);
}

TEST(RunService, DrivesRegistrationAndReportOnTheCallingThreadAndServesOnTheRuntime) {
  FakeServiceControlManager manager;
  ControlContext control;
  std::atomic<int> servings = 0;

  ASSERT_TRUE(host_service(host_with(manager, control, recording_serve(manager, servings)), 0, nullptr).ok());

  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
  // Registration and the report run on the calling thread, and serving runs on a different thread,
  // one of the runtime's workers.
  EXPECT_NE(calls[2].thread, std::this_thread::get_id());
}

TEST(RunService, RegistrationFailureReportsNothingAndServesNothing) {
  FakeServiceControlManager manager;
  // The planned registration failure comes back as host_service's error with its code, 1083, and
  // the sequence stops before any status report.
  manager.register_failure = OsError{"register", 1083, "win32"};
  ControlContext control;
  std::atomic<int> servings = 0;

  const auto result = host_service(host_with(manager, control, recording_serve(manager, servings)), 0, nullptr);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, 1083);
  EXPECT_EQ(manager.call_names(), (std::vector<std::string>{"register"}));
  EXPECT_EQ(servings.load(), 0);
}

TEST(RunService, StatusFailureServesNothingAndLeavesTheHandlerRegistered) {
  FakeServiceControlManager manager;
  manager.status_failure = OsError{"status", 6, "win32"};
  ControlContext control;
  std::atomic<int> servings = 0;

  const auto result = host_service(host_with(manager, control, recording_serve(manager, servings)), 0, nullptr);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, 6);
  EXPECT_EQ(manager.call_names(), (std::vector<std::string>{"register", "status"}));
  EXPECT_EQ(servings.load(), 0);
  // A failed running report does not undo the registration: the fake still holds control_handler.
  EXPECT_EQ(manager.handler(), &control_handler);
}

TEST(RunService, RuntimeFailureRegistersNothingAndReportsNothing) {
  FakeServiceControlManager manager;
  ControlContext control;
  std::atomic<int> servings = 0;
  // The builder fails before the manager is touched, so the fake records no call at all.
  const RuntimeBuilder failing = []() -> Result<std::unique_ptr<Runtime>, OsError> {
    return failure(OsError{"thread creation", 11, "errno"});
  };

  const auto result =
      host_service(host_with(manager, control, recording_serve(manager, servings), failing), 0, nullptr);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, 11);
  EXPECT_TRUE(manager.calls().empty());
  EXPECT_EQ(servings.load(), 0);
}

TEST(RunService, RuntimeThreadFailureRegistersNothing) {
  FakeServiceControlManager manager;
  ControlContext control;
  std::atomic<int> servings = 0;
  const RuntimeBuilder no_threads = [] {
    // Runtime::build gets a thread starter that always fails, so the build itself fails and
    // host_service never reaches registration.
    return Runtime::build(4, [](std::function<void()>) -> Result<std::thread, OsError> {
      return failure(OsError{"thread creation", 11, "errno"});
    });
  };

  const auto result =
      host_service(host_with(manager, control, recording_serve(manager, servings), no_threads), 0, nullptr);

  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(manager.calls().empty());
}

TEST(RunService, StartParametersChangeNothing) {
  std::wstring name = L"VarnuClientHelperService";
  std::wstring port = L"--port";
  std::wstring number = L"1";
  std::wstring address = L"0.0.0.0";
  // Both arrays are null-terminated in the argv style, and the count passed beside them leaves out
  // the terminating null.
  wchar_t* with_parameters[] = {name.data(), port.data(), number.data(), address.data(), nullptr};
  wchar_t* without_parameters[] = {name.data(), nullptr};

  struct Run {
    std::uint32_t count;
    wchar_t** arguments;
  };
  std::vector<std::vector<std::string>> names;
  std::vector<ServiceStatus> statuses;
  // The three runs are: the service name only, the name with three parameters, and no arguments at
  // all.
  for (const Run run : {Run{1, without_parameters}, Run{4, with_parameters}, Run{0, nullptr}}) {
    SCOPED_TRACE(run.count);
    FakeServiceControlManager manager;
    ControlContext control;
    std::atomic<int> servings = 0;
    ASSERT_TRUE(
        host_service(host_with(manager, control, recording_serve(manager, servings)), run.count, run.arguments).ok());
    names.push_back(manager.call_names());
    const auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, L"VarnuClientHelperService");
    statuses.push_back(calls[1].status);
  }
  // All runs must produce the same call order and the same running status.
  EXPECT_EQ(names[0], names[1]);
  EXPECT_EQ(names[0], names[2]);
  EXPECT_EQ(statuses[0], statuses[1]);
  EXPECT_EQ(statuses[0], statuses[2]);
}

TEST(RunService, ServingThatThrowsEndsTheSequenceWithoutLettingTheExceptionOut) {
  FakeServiceControlManager manager;
  ControlContext control;
  // The throwing step never records itself, so the call list ends after the status report.
  const ServeStep throwing = [](WorkerExecutors) -> boost::asio::awaitable<void> {
    co_await boost::asio::this_coro::executor;
    throw std::runtime_error("serving broke");
  };

  const auto result = host_service(host_with(manager, control, throwing), 0, nullptr);

  // host_service still reports success, so the exception thrown while serving does not escape as
  // an error.
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(manager.call_names(), (std::vector<std::string>{"register", "status"}));
}

TEST(RunService, RemembersTheStatusHandleForTheStopPathBeforeReportingRunning) {
  FakeServiceControlManager manager;
  ControlContext control;
  // Fails the running report, so that the only later report can come from the remembered handle.
  manager.status_failure = OsError{"status", 6, "win32"};
  std::atomic<int> servings = 0;
  ASSERT_FALSE(host_service(host_with(manager, control, recording_serve(manager, servings)), 0, nullptr).ok());
  // Clearing the planned failure lets the later stopped report succeed and be recorded like any
  // other call.
  manager.status_failure.reset();

  control.report_stopped();

  const auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].what, "status");
  EXPECT_EQ(calls[2].handle, FakeServiceControlManager::HANDLE);
  // The third call can only come from report_stopped, and it uses the handle stored before the
  // running report failed.
  EXPECT_EQ(calls[2].status, STOPPED_STATUS);
}

}  // namespace
}  // namespace varnu::service
