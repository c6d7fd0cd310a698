#include "service/windows/service_control_manager_posix.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace varnu::service {
namespace {

constexpr std::string_view DISPATCHER_CALL = "service dispatcher (POSIX stand-in for StartServiceCtrlDispatcherW)";
constexpr std::string_view REGISTER_CALL =
    "control handler registration (POSIX stand-in for RegisterServiceCtrlHandlerExW)";
constexpr std::string_view STATUS_CALL = "status report (POSIX stand-in for SetServiceStatus)";
constexpr std::string_view NOTIFY_CALL = "systemd notification (sd_notify datagram to NOTIFY_SOCKET)";

OsError posix_error(std::string_view operation, int code) { return OsError{operation, code, "errno"}; }

// Wakes the dispatcher thread when the service reports SERVICE_STOPPED from another thread.
int wake_signal() { return SIGRTMIN; }

sigset_t dispatcher_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, wake_signal());
  return set;
}

// Takes wake signals that are still pending, so that unblocking them later cannot end the process.
void drain_wake_signals() {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, wake_signal());
  const timespec no_wait{0, 0};
  while (sigtimedwait(&wake, nullptr, &no_wait) > 0) {
  }
}

// A Stop signal that no handler can take: end the process as the signal's default action does.
[[noreturn]] void end_by_default_action(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  std::_Exit(128 + signal_number);
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<Done, OsError> notify_service_manager(std::string_view message) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || socket_name[0] == '\0') return Done{};

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t name_length = std::strlen(socket_name);
  if (socket_name[0] != '/' && socket_name[0] != '@') return failure(posix_error(NOTIFY_CALL, EAFNOSUPPORT));
  if (name_length >= sizeof address.sun_path) return failure(posix_error(NOTIFY_CALL, ENAMETOOLONG));
  std::memcpy(address.sun_path, socket_name, name_length);
  // A leading '@' names a socket in the abstract namespace, whose name starts with a NUL byte.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_length);

  const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return failure(posix_error(NOTIFY_CALL, errno));
  const ssize_t sent = ::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), address_length);
  if (sent < 0) return failure(posix_error(NOTIFY_CALL, errno));
  return Done{};
}

Result<Done, OsError> PosixServiceControlManager::start_dispatcher(const wchar_t* service_name,
                                                                   ServiceMain service_main) {
  if (service_name == nullptr || service_name[0] == L'\0' || service_main == nullptr) {
    return failure(posix_error(DISPATCHER_CALL, EINVAL));
  }
  {
    std::lock_guard lock(mutex_);
    if (dispatching_) return failure(posix_error(DISPATCHER_CALL, EALREADY));
    dispatching_ = true;
    service_name_ = service_name;
    handler_ = nullptr;
    handler_context_ = nullptr;
    stopped_reported_ = false;
    ++dispatch_generation_;
    dispatcher_thread_ = pthread_self();
  }
  auto end_dispatch = [this] {
    std::lock_guard lock(mutex_);
    dispatching_ = false;
    handler_ = nullptr;
    handler_context_ = nullptr;
    dispatcher_thread_.reset();
  };

  // Blocked before the service thread exists, so it and every thread it creates inherit the mask and the
  // signals reach only the sigwait below.
  const sigset_t signals = dispatcher_signals();
  sigset_t previous_mask;
  if (const int error = pthread_sigmask(SIG_BLOCK, &signals, &previous_mask); error != 0) {
    end_dispatch();
    return failure(posix_error(DISPATCHER_CALL, error));
  }

  // The argument vector of Windows: the service name, then no start parameters.
  std::wstring argument0(service_name);
  wchar_t* arguments[] = {argument0.data(), nullptr};
  std::thread service_thread;
  try {
    service_thread = std::thread([service_main, &arguments] { service_main(1, arguments); });
  } catch (const std::system_error& error) {
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    end_dispatch();
    return failure(posix_error(DISPATCHER_CALL, error.code().value()));
  }

  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) continue;
    if (signal_number == SIGTERM || signal_number == SIGINT) {
      ControlHandler handler = nullptr;
      void* context = nullptr;
      {
        std::lock_guard lock(mutex_);
        handler = handler_;
        context = handler_context_;
      }
      if (handler == nullptr) end_by_default_action(signal_number);
      // The answer matters only to a real manager; the stand-in has no caller to return it to.
      static_cast<void>(handler(CONTROL_STOP, 0, nullptr, context));
    }
    std::lock_guard lock(mutex_);
    if (stopped_reported_) break;
  }

  service_thread.join();
  drain_wake_signals();
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  end_dispatch();
  return Done{};
}

Result<StatusHandle, OsError> PosixServiceControlManager::register_control_handler(const wchar_t* service_name,
                                                                                    ControlHandler handler,
                                                                                    void* context) {
  std::lock_guard lock(mutex_);
  if (!dispatching_ || service_name == nullptr || service_name_ != service_name) {
    return failure(posix_error(REGISTER_CALL, ESRCH));
  }
  if (handler == nullptr) return failure(posix_error(REGISTER_CALL, EINVAL));
  handler_ = handler;
  handler_context_ = context;
  return StatusHandle{dispatch_generation_};
}

Result<Done, OsError> PosixServiceControlManager::set_service_status(StatusHandle handle,
                                                                     const ServiceStatus& status) {
  {
    std::lock_guard lock(mutex_);
    if (!dispatching_ || handle.value != dispatch_generation_ || handler_ == nullptr) {
      return failure(posix_error(STATUS_CALL, EBADF));
    }
    statuses_.push_back(status);
  }
  if (status.current_state == STATE_RUNNING) {
    if (auto told = notify_service_manager("READY=1"); !told) return failure(told.error());
  } else if (status.current_state == STATE_STOPPED) {
    // Told before the dispatcher may return, and whatever systemd answers: the service has stopped.
    static_cast<void>(notify_service_manager("STOPPING=1"));
    std::lock_guard lock(mutex_);
    stopped_reported_ = true;
    if (dispatcher_thread_ && !pthread_equal(*dispatcher_thread_, pthread_self())) {
      pthread_kill(*dispatcher_thread_, wake_signal());
    }
  }
  return Done{};
}

std::vector<ServiceStatus> PosixServiceControlManager::reported_statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

ServiceControlManager& system_service_control_manager() {
  // Never destroyed: the Stop path ends the process while other threads may still use it.
  static PosixServiceControlManager* const manager = new PosixServiceControlManager();
  return *manager;
}

}  // namespace varnu::service
