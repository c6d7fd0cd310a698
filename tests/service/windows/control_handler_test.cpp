/*
 * Checks the service control handler against codes the service manager can send. For every code
 * but Stop, control_handler returns a fixed answer whatever the event type, event data or context,
 * and it reports no status. For Stop, it reports one status through the manager and handle
 * remembered in the ControlContext, flushes buffered standard output, and ends the process with
 * code 0 without running exit handlers. The Stop cases run in gtest death-test children, and a
 * child that prints to standard error lets the parent match the reported status exactly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "service/windows/control_handler.hpp"
#include "fake_service_control_manager.hpp"

namespace varnu::service {
namespace {

using testing::FakeServiceControlManager;

// One row of the table: the control code, a readable name for SCOPED_TRACE, and the value
// control_handler must return for that code.
struct ControlCase {
  std::uint32_t control;
  const char* name;
  std::uint32_t answer;
};

// Every code but Stop, with the answer the manager must get.
constexpr ControlCase CONTROL_CASES[] = {
    {0, "no meaning (0)", 120},
    {2, "PAUSE", 120},
    {3, "CONTINUE", 120},
    {4, "INTERROGATE", 0},
    {5, "SHUTDOWN", 120},
    {6, "PARAMCHANGE", 120},
    {7, "NETBINDADD", 120},
    {8, "NETBINDREMOVE", 120},
    {9, "NETBINDENABLE", 120},
    {10, "NETBINDDISABLE", 120},
    {11, "DEVICEEVENT", 120},
    {12, "HARDWAREPROFILECHANGE", 120},
    {13, "POWEREVENT", 120},
    {14, "SESSIONCHANGE", 120},
    {15, "PRESHUTDOWN", 120},
    {16, "TIMECHANGE", 120},
    {17, "no meaning (17)", 120},
    {32, "TRIGGEREVENT", 120},
    {64, "no meaning (64)", 120},
    {128, "user-defined (128)", 120},
    {200, "user-defined (200)", 120},
    {255, "user-defined (255)", 120},
    {256, "no meaning (256)", 120},
    {0x7fffffff, "no meaning (0x7fffffff)", 120},
    {0xffffffff, "no meaning (0xffffffff)", 120},
};

TEST(ControlHandler, AnswersEveryControlButStop) {
  FakeServiceControlManager manager;
  ControlContext control;
  // remember stores the manager and the status handle in the context, and the handler only reaches
  // them through the context pointer it is given.
  control.remember(manager, FakeServiceControlManager::HANDLE);
  int event_data = 42;

  for (const ControlCase& c : CONTROL_CASES) {
    SCOPED_TRACE(c.name);
    // Neither the event type, the event data nor the context may change the answer.
    EXPECT_EQ(control_handler(c.control, 0, nullptr, nullptr), c.answer);
    EXPECT_EQ(control_handler(c.control, 0x8000, &event_data, &control), c.answer);
    EXPECT_EQ(control_handler(c.control, 0xffffffff, &event_data, nullptr), c.answer);
  }
  // Nothing else happens: no status is reported for any of them.
  EXPECT_TRUE(manager.calls().empty());
}

// The child's fake reports on standard error, which the death test matches.
class ReportingManager final : public ServiceControlManager {
 public:
  Result<Done, OsError> start_dispatcher(const wchar_t*, ServiceMain) override { return Done{}; }
  Result<StatusHandle, OsError> register_control_handler(const wchar_t*, ControlHandler, void*) override {
    return FakeServiceControlManager::HANDLE;
  }
  // Prints the handle in hex with %#lx and all seven status fields on one line of standard error,
  // so the death test's anchored pattern can require exactly one report with exactly these values.
  Result<Done, OsError> set_service_status(StatusHandle handle, const ServiceStatus& s) override {
    std::fprintf(stderr, "reported handle=%#lx type=%#x state=%u accepted=%u exit=%u specific=%u check=%u wait=%u\n",
                 static_cast<unsigned long>(handle.value), s.service_type, s.current_state, s.controls_accepted,
                 s.win32_exit_code, s.service_specific_exit_code, s.check_point, s.wait_hint);
    return Done{};
  }
};

class ControlHandlerStop : public ::testing::Test {
 protected:
  // The "threadsafe" style re-runs the test binary for each death-test child instead of only
  // forking, which avoids forking a process that may already run other threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ControlHandlerStop, ReportsStoppedThroughTheRememberedHandleAndExitsWithZero) {
  // If control_handler returned, the child would print "handler returned" and exit with 3. Exit
  // code 0 and a standard error holding only the report line show that the handler reported the
  // status and then ended the process itself.
  EXPECT_EXIT(
      {
        ReportingManager manager;
        ControlContext control;
        control.remember(manager, FakeServiceControlManager::HANDLE);
        control_handler(CONTROL_STOP, 0, nullptr, &control);
        std::fprintf(stderr, "handler returned\n");
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0),
      "^reported handle=0x5eed type=0x10 state=1 accepted=0 exit=0 specific=0 check=0 wait=0\n$");
}

// Event type and event data are passed here only to show they do not change the Stop path: it
// still reports a stopped state and exits with 0.
TEST_F(ControlHandlerStop, StopWithEventDataExitsWithZeroAsWell) {
  EXPECT_EXIT(
      {
        ReportingManager manager;
        ControlContext control;
        control.remember(manager, FakeServiceControlManager::HANDLE);
        int event_data = 7;
        control_handler(CONTROL_STOP, 0x1234, &event_data, &control);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "state=1");
}

// Without a remembered handle, from either an empty context or a null one, nothing can be
// reported: standard error must stay empty, yet the process still exits with 0.
TEST_F(ControlHandlerStop, BeforeAnyHandleIsRememberedExitsWithZeroWithoutAReport) {
  EXPECT_EXIT(
      {
        ControlContext control;
        control_handler(CONTROL_STOP, 0, nullptr, &control);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(
      {
        control_handler(CONTROL_STOP, 0, nullptr, nullptr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(ControlHandlerStop, FlushesBufferedStandardOutputAndRunsNoExitHandlers) {
  // The child must write to the file the parent names, so it is forked, not started anew.
  GTEST_FLAG_SET(death_test_style, "fast");
  char path_template[] = "/tmp/varnu_stop_stdout_XXXXXX";
  // mkstemp replaces the XXXXXX with a unique name and creates the file; closing the descriptor
  // keeps the file on disk for the child to reopen through freopen.
  const int fd = ::mkstemp(path_template);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string path = path_template;

  // The child exits with 4 if it cannot redirect standard output. If the atexit handler ran, it
  // would write to standard error and break the "^$" match, so the empty match shows exit handlers
  // were skipped.
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(4);
        // Fully buffered, so only a flush can put it into the file.
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        std::fputs("pending output", stdout);
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        control_handler(CONTROL_STOP, 0, nullptr, nullptr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "^$");

  // The file is read after the child has ended, so its contents show only what the handler's flush
  // wrote before the process exited.
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  EXPECT_EQ(contents.str(), "pending output");
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace varnu::service
