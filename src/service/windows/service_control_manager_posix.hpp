#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/windows/service_control_manager.hpp"

namespace varnu::service {

// The POSIX stand-in for the Service Control Manager, with the same contract:
// - start_dispatcher runs service_main on a thread of its own and keeps the calling thread, where SIGTERM and
//   SIGINT (blocked in every thread of the process from then on) are taken with sigwait and delivered to the
//   registered handler as the Stop control. It returns once the service has reported SERVICE_STOPPED and
//   service_main has returned. A Stop signal that arrives while no handler is registered ends the process as
//   the signal's default action would.
// - It succeeds when started by hand: the process is then its own service manager. It fails only when a
//   dispatcher already runs in this process (EALREADY, the counterpart of ERROR_SERVICE_ALREADY_RUNNING), when
//   the service name is missing (EINVAL), or when the signal mask or the service thread cannot be set up.
// - set_service_status records each report; under systemd (NOTIFY_SOCKET set, a unit of Type=notify) a
//   running report is told as READY=1 and a stopped report as STOPPING=1.
class PosixServiceControlManager final : public ServiceControlManager {
 public:
  Result<Done, OsError> start_dispatcher(const wchar_t* service_name, ServiceMain service_main) override;
  Result<StatusHandle, OsError> register_control_handler(const wchar_t* service_name, ControlHandler handler,
                                                          void* context) override;
  Result<Done, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status) override;

  // The reports made so far, oldest first.
  std::vector<ServiceStatus> reported_statuses() const;

 private:
  mutable std::mutex mutex_;
  bool dispatching_ = false;
  std::wstring service_name_;
  ControlHandler handler_ = nullptr;
  void* handler_context_ = nullptr;
  bool stopped_reported_ = false;
  // Status handles carry the dispatch they belong to, so a handle from an earlier dispatch is refused.
  std::uintptr_t dispatch_generation_ = 0;
  std::optional<pthread_t> dispatcher_thread_;
  std::vector<ServiceStatus> statuses_;
};

// Sends one sd_notify datagram ("READY=1" and the like) to the socket named by NOTIFY_SOCKET. Succeeds
// without sending anything when NOTIFY_SOCKET is not set.
Result<Done, OsError> notify_service_manager(std::string_view message);

}  // namespace varnu::service
