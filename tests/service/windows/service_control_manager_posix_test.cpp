#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/windows/service_control_manager_posix.hpp"

namespace varnu::service {
namespace {

// The dispatcher calls plain function pointers, so what a test's service main and handler need lives here.
struct Scene {
  // Set before each dispatch; the service main and the handler reach the manager only through it.
  PosixServiceControlManager* manager = nullptr;
  int signal_to_send = 0;            // sent to the process once running is reported
  // When true the service main reports STOPPED itself instead of raising a signal, so the dispatch
  // ends without any control reaching the handler.
  bool report_stopped_from_service_thread = false;
  std::thread::id service_thread;
  std::wstring argument0;
  std::uint32_t argument_count = 0;
  // Empty until registration succeeds; the handler dereferences it, so a stop control must not
  // arrive before registration.
  std::optional<StatusHandle> handle;
  // Every control the handler received, in arrival order.
  std::vector<std::uint32_t> controls;
  std::thread::id handler_thread;
  // Holds the error of a start_dispatcher call made from inside a running dispatch.
  std::optional<OsError> nested_dispatch_error;
};
Scene scene;

// Records each control and the thread it ran on. On CONTROL_STOP it reports STOPPED, which is what
// lets the waiting dispatcher return; every control is answered with 0.
std::uint32_t stopping_handler(std::uint32_t control, std::uint32_t, void*, void* context) {
  EXPECT_EQ(context, &scene);
  scene.controls.push_back(control);
  scene.handler_thread = std::this_thread::get_id();
  if (control == CONTROL_STOP) {
    EXPECT_TRUE(scene.manager->set_service_status(*scene.handle, ServiceStatus{.current_state = STATE_STOPPED}).ok());
  }
  return 0;
}

// Runs on the dispatcher's service thread: records the arguments, registers stopping_handler under
// the dispatched name with the scene as context, and reports RUNNING. A failed ASSERT returns
// early from this function, so nothing further is reported.
void scene_service_main(std::uint32_t count, wchar_t** arguments) {
  scene.service_thread = std::this_thread::get_id();
  scene.argument_count = count;
  if (count > 0) scene.argument0 = arguments[0];
  auto registered = scene.manager->register_control_handler(L"VarnuClientHelperService", &stopping_handler, &scene);
  ASSERT_TRUE(registered.ok());
  scene.handle = registered.value();
  ASSERT_TRUE(scene.manager->set_service_status(*scene.handle, ServiceStatus{.current_state = STATE_RUNNING}).ok());
  // Either ends the dispatch directly with STOPPED, or sends scene.signal_to_send to the whole
  // process so the dispatcher must turn it into a stop control.
  if (scene.report_stopped_from_service_thread) {
    ASSERT_TRUE(scene.manager->set_service_status(*scene.handle, ServiceStatus{.current_state = STATE_STOPPED}).ok());
    return;
  }
  ::kill(::getpid(), scene.signal_to_send);
}

// Reads the calling thread's mask without changing it, because the new-set argument is null.
bool blocked_in_this_thread(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

// Bounds the whole dispatch: a dispatcher that never returns fails the test instead of hanging it.
class PosixDispatcher : public ::testing::Test {
 protected:
  // Resets the shared scene so one test's records never leak into the next.
  void SetUp() override {
    scene = Scene{};
    scene.manager = &manager_;
    // SIGALRM's default action ends the process, so a dispatch stuck for 30 seconds kills the run;
    // TearDown cancels the pending alarm.
    alarm(30);
  }
  void TearDown() override { alarm(0); }
  PosixServiceControlManager manager_;
};

TEST_F(PosixDispatcher, DeliversStopSignalsToTheHandlerOnTheDispatchingThread) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    PosixServiceControlManager manager;
    // A fresh manager and scene for each signal, so the second round sees no state left by the
    // first.
    scene = Scene{};
    scene.manager = &manager;
    scene.signal_to_send = signal_number;

    const auto result = manager.start_dispatcher(L"VarnuClientHelperService", &scene_service_main);

    ASSERT_TRUE(result.ok());
    // Exactly one stop control, delivered on the thread that called start_dispatcher rather than
    // on the service thread.
    EXPECT_EQ(scene.controls, (std::vector<std::uint32_t>{CONTROL_STOP}));
    EXPECT_EQ(scene.handler_thread, std::this_thread::get_id());
    EXPECT_NE(scene.service_thread, std::this_thread::get_id());
    // The dispatcher passes the service name as the single argument, in the manner of argv[0].
    EXPECT_EQ(scene.argument_count, 1u);
    EXPECT_EQ(scene.argument0, L"VarnuClientHelperService");
    // RUNNING from the service main, then STOPPED from the handler, in that order and nothing
    // else.
    const auto statuses = manager.reported_statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].current_state, STATE_RUNNING);
    EXPECT_EQ(statuses[1].current_state, STATE_STOPPED);
    // The caller's signal mask is as it was.
    EXPECT_FALSE(blocked_in_this_thread(SIGTERM));
    EXPECT_FALSE(blocked_in_this_thread(SIGINT));
  }
}

TEST_F(PosixDispatcher, ReturnsWhenTheServiceThreadReportsStopped) {
  scene.report_stopped_from_service_thread = true;

  const auto result = manager_.start_dispatcher(L"VarnuClientHelperService", &scene_service_main);

  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(scene.controls.empty());
  // The dispatch must leave SIGRTMIN unblocked in the calling thread even when it ends without any
  // signal.
  EXPECT_FALSE(blocked_in_this_thread(SIGRTMIN));
}

// Starts a second dispatch from inside the first and keeps its error, then takes the
// stop-by-itself path of scene_service_main; a count of 0 keeps it from reading the null argument
// array.
void nested_dispatch_main(std::uint32_t, wchar_t**) {
  auto nested = scene.manager->start_dispatcher(L"VarnuClientHelperService", &nested_dispatch_main);
  if (!nested) scene.nested_dispatch_error = nested.error();
  scene.report_stopped_from_service_thread = true;
  scene_service_main(0, nullptr);
}

TEST_F(PosixDispatcher, FailsWhenADispatcherAlreadyRunsInTheProcess) {
  ASSERT_TRUE(manager_.start_dispatcher(L"VarnuClientHelperService", &nested_dispatch_main).ok());

  ASSERT_TRUE(scene.nested_dispatch_error.has_value());
  // A second dispatch in the same process fails with EALREADY, tagged as errno and naming
  // StartServiceCtrlDispatcherW in its operation.
  EXPECT_EQ(scene.nested_dispatch_error->code, EALREADY);
  EXPECT_EQ(scene.nested_dispatch_error->category, "errno");
  EXPECT_NE(scene.nested_dispatch_error->operation.find("StartServiceCtrlDispatcherW"), std::string_view::npos);
}

// Both a null and an empty name are rejected with EINVAL.
TEST_F(PosixDispatcher, FailsWithoutAServiceName) {
  for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L""}) {
    const auto result = manager_.start_dispatcher(name, &scene_service_main);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, EINVAL);
  }
}

// With no dispatch running, registration gives ESRCH, and a status for a handle never issued gives
// EBADF.
TEST_F(PosixDispatcher, RefusesRegistrationOutsideADispatchOrUnderAnotherName) {
  EXPECT_EQ(manager_.register_control_handler(L"VarnuClientHelperService", &stopping_handler, nullptr).error().code,
            ESRCH);
  EXPECT_EQ(manager_.set_service_status(StatusHandle{1}, ServiceStatus{}).error().code, EBADF);
}

// Inside a dispatch, a name other than the dispatched one gives ESRCH, and a handle one above the
// issued value gives EBADF. The issued handle then reports STOPPED to end the dispatch.
void wrong_name_main(std::uint32_t, wchar_t**) {
  auto wrong = scene.manager->register_control_handler(L"OtherService", &stopping_handler, &scene);
  EXPECT_FALSE(wrong.ok());
  if (!wrong) {
    EXPECT_EQ(wrong.error().code, ESRCH);
  }
  auto registered = scene.manager->register_control_handler(L"VarnuClientHelperService", &stopping_handler, &scene);
  ASSERT_TRUE(registered.ok());
  StatusHandle stale{registered.value().value + 1};
  auto refused = scene.manager->set_service_status(stale, ServiceStatus{.current_state = STATE_RUNNING});
  EXPECT_FALSE(refused.ok());
  if (!refused) {
    EXPECT_EQ(refused.error().code, EBADF);
  }
  scene.handle = registered.value();
  ASSERT_TRUE(scene.manager->set_service_status(*scene.handle, ServiceStatus{.current_state = STATE_STOPPED}).ok());
}

TEST_F(PosixDispatcher, RefusesAnotherNameAndAnotherHandle) {
  ASSERT_TRUE(manager_.start_dispatcher(L"VarnuClientHelperService", &wrong_name_main).ok());
  // Only the STOPPED status is recorded, so the refused RUNNING report under the wrong handle left
  // no entry.
  ASSERT_EQ(manager_.reported_statuses().size(), 1u);
}

// Raises SIGTERM without registering any handler, so there is no handler to deliver the stop to.
void register_nothing_main(std::uint32_t, wchar_t**) { ::kill(::getpid(), SIGTERM); }

TEST_F(PosixDispatcher, StopSignalWithoutAHandlerEndsTheProcessByTheSignal) {
  // The threadsafe style re-runs the test binary for the child instead of forking the current
  // process, which matters because the dispatcher starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must die of SIGTERM; std::_Exit(3) is reached only if start_dispatcher returns, and
  // that plain exit would fail the expectation.
  EXPECT_EXIT(
      {
        PosixServiceControlManager manager;
        static_cast<void>(manager.start_dispatcher(L"VarnuClientHelperService", &register_nothing_main));
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // Binds a datagram socket under a per-process name and publishes that name in NOTIFY_SOCKET;
  // bound() reports whether bind succeeded.
  explicit NotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The pid keeps concurrently running test processes apart; a leading @ is the NOTIFY_SOCKET
    // form for an abstract address.
    name_ = (abstract ? "@varnu-notify-test-" : "/tmp/varnu-notify-test-") + std::to_string(::getpid());
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // For an abstract address the @ becomes a NUL byte in sun_path, and the rest of the name is
    // kept.
    if (abstract) address.sun_path[0] = '\0';
    // A socket file left by an earlier run would make bind fail, so it is removed first.
    if (!abstract) ::unlink(name_.c_str());
    // The length covers exactly the name bytes with no trailing NUL, because for an abstract
    // address every byte counted is part of the name.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
    ::setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    // Only a path socket leaves a file behind; abstract names start with @ and are skipped.
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }

  // The next datagram, or nothing within five seconds.
  std::optional<std::string> receive() {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) != 1) return std::nullopt;
    char buffer[256];
    // A datagram longer than 256 bytes is cut to the buffer.
    const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
    if (size < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(size));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string name_;
};

TEST(NotifyServiceManager, SendsTheMessageToAPathOrAnAbstractSocket) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    NotifySocket socket(abstract);
    ASSERT_TRUE(socket.bound());
    // notify_service_manager must reach the socket whichever form of address NOTIFY_SOCKET holds.
    ASSERT_TRUE(notify_service_manager("READY=1").ok());
    EXPECT_EQ(socket.receive(), "READY=1");
  }
}

TEST(NotifyServiceManager, DoesNothingWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  // With NOTIFY_SOCKET unset, the call succeeds and sends nothing.
  EXPECT_TRUE(notify_service_manager("READY=1").ok());
}

TEST(NotifyServiceManager, FailsWhenNobodyListens) {
  ::setenv("NOTIFY_SOCKET", "/tmp/varnu-notify-test-nobody-listens", 1);
  const auto result = notify_service_manager("READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(result.ok());
  // The path names no socket file, so the send fails with ENOENT.
  EXPECT_EQ(result.error().code, ENOENT);
}

// Reporting RUNNING must produce READY=1, and reporting STOPPED after the SIGTERM must produce
// STOPPING=1, in that order on the socket.
TEST_F(PosixDispatcher, TellsSystemdReadyOnRunningAndStoppingOnStopped) {
  NotifySocket socket(false);
  ASSERT_TRUE(socket.bound());
  scene.signal_to_send = SIGTERM;

  ASSERT_TRUE(manager_.start_dispatcher(L"VarnuClientHelperService", &scene_service_main).ok());

  EXPECT_EQ(socket.receive(), "READY=1");
  EXPECT_EQ(socket.receive(), "STOPPING=1");
}

}  // namespace
}  // namespace varnu::service
