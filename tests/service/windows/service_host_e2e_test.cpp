// Starts the real native executable, which runs as its own service until a Stop signal.
#include <gtest/gtest.h>

#include "support/loopback_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fixed port the service listens on; each test needs it free before starting the service.
constexpr std::uint16_t PORT = 48732;

// A missing file yields an empty string, since nothing is extracted from an unopened stream.
std::string read_file(const std::string& path) {
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Whether something accepts TCP connections on 127.0.0.1:48732.
bool port_answers() { return varnu::testing::loopback_port_answers(PORT); }

// The service process, with its standard output and error in files; killed if a test leaves it running.
class ServiceProcess {
 public:
  // Forks. The child redirects its standard output and error to per-pid files, sets or clears
  // NOTIFY_SOCKET, and execs the service. In the parent, pid_ stays -1 when fork failed.
  ServiceProcess(const std::string& notify_socket = {}) {
    const std::string base = "/tmp/varnu_service_e2e_" + std::to_string(::getpid());
    stdout_path_ = base + ".out";
    stderr_path_ = base + ".err";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // 126 marks that the output files could not be opened, and 127 below marks that exec failed.
      if (out < 0 || err < 0) ::_exit(126);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // An empty name removes any inherited NOTIFY_SOCKET, so the service has no socket to notify.
      if (notify_socket.empty()) {
        ::unsetenv("NOTIFY_SOCKET");
      } else {
        ::setenv("NOTIFY_SOCKET", notify_socket.c_str(), 1);
      }
      // Arguments must change nothing.
      ::execl(VARNU_SERVICE_EXECUTABLE, VARNU_SERVICE_EXECUTABLE, "--console", "--port", "1", nullptr);
      ::_exit(127);
    }
  }
  // Kills and reaps the child only when no wait status was collected, so a process already reaped
  // is never signalled again. The output files are removed either way.
  ~ServiceProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(stdout_path_.c_str());
    ::unlink(stderr_path_.c_str());
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The wait status once the process has ended, polling up to the deadline.
  std::optional<int> wait_for_end(Clock::duration limit) {
    // A limit of zero checks once without sleeping. The status is cached, so later calls return it
    // without calling waitpid again.
    const auto deadline = Clock::now() + limit;
    while (!status_) {
      int status = 0;
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        status_ = status;
      } else if (Clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

  // Polls until the port answers, the process ends, or the limit passes.
  bool wait_until_serving(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // A process that has already ended can never start serving, so the wait stops at once.
      if (wait_for_end(0s)) return false;
      if (port_answers()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string standard_output() const { return read_file(stdout_path_); }
  std::string standard_error() const { return read_file(stderr_path_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

// Another process may still be releasing the port (a previous test's service); wait for it, bounded.
void expect_port_free() {
  // Waits up to 30 seconds, in 100 ms steps, for whoever holds the port to let go.
  const auto deadline = Clock::now() + 30s;
  while (port_answers() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(port_answers()) << "127.0.0.1:" << PORT << " is held by another process";
}

// For each stop signal, the test starts the service and confirms it serves and keeps serving. It
// then sends the signal and requires a normal exit with code 0 and nothing written to either
// stream.
TEST(ServiceHostEndToEnd, ServesUntilAStopSignalAndThenExitsWithZero) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    expect_port_free();
    ServiceProcess service;
    ASSERT_TRUE(service.started());

    // The service's standard error is printed when it never starts serving, to show why.
    ASSERT_TRUE(service.wait_until_serving(20s)) << service.standard_error();
    // Still serving a while later: nothing ends it but Stop.
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(service.wait_for_end(0s).has_value()) << service.standard_error();
    ASSERT_TRUE(port_answers());

    ASSERT_EQ(::kill(service.pid(), signal_number), 0);
    const auto status = service.wait_for_end(10s);

    ASSERT_TRUE(status.has_value()) << "the service did not end within 10 s";
    // A death by the signal itself counts as a failure; the service must handle the stop and exit
    // normally.
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(service.standard_output(), "");
    EXPECT_EQ(service.standard_error(), "");
  }
}

// The service must send READY=1 before the test even checks the port, and STOPPING=1 after
// SIGTERM.
TEST(ServiceHostEndToEnd, TellsSystemdReadyBeforeStoppingAndStoppingOnStop) {
  expect_port_free();
  const std::string name = "/tmp/varnu_service_e2e_notify_" + std::to_string(::getpid());
  ::unlink(name.c_str());
  const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // The address is zeroed, so the path is NUL-terminated and the full structure size is a valid
  // length.
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Waits up to 20 seconds for one datagram; failures come back as text, so the EXPECT shows them.
  auto receive = [notify]() -> std::string {
    pollfd waiting{notify, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) return "(nothing within 20 s)";
    char buffer[256];
    const ssize_t size = ::recv(notify, buffer, sizeof buffer, 0);
    return size < 0 ? "(receive failed)" : std::string(buffer, static_cast<std::size_t>(size));
  };

  {
    // The inner scope destroys the process before the socket is closed and its file removed.
    ServiceProcess service(name);
    ASSERT_TRUE(service.started());
    EXPECT_EQ(receive(), "READY=1");
    ASSERT_TRUE(service.wait_until_serving(20s)) << service.standard_error();
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(receive(), "STOPPING=1");
    const auto status = service.wait_for_end(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  ::close(notify);
  ::unlink(name.c_str());
}

}  // namespace
