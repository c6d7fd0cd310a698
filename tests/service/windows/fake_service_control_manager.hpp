#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/windows/service_control_manager.hpp"

namespace varnu::service::testing {

// Records the calls of the run sequence, in order, with the thread that made each one. Failures can be
// planned per operation. Shared with injected serving steps so that they can add their own entries.
class FakeServiceControlManager final : public ServiceControlManager {
 public:
  struct Call {
    std::string what;  // "dispatch", "register", "status" or anything a test adds
    std::thread::id thread;
    std::wstring name;
    ServiceStatus status;
    StatusHandle handle;
  };

  static constexpr StatusHandle HANDLE{0x5eed};

  std::optional<OsError> dispatch_failure;
  std::optional<OsError> register_failure;
  std::optional<OsError> status_failure;

  Result<Done, OsError> start_dispatcher(const wchar_t* service_name, ServiceMain) override {
    record({"dispatch", std::this_thread::get_id(), service_name, {}, {}});
    if (dispatch_failure) return failure(*dispatch_failure);
    return Done{};
  }

  Result<StatusHandle, OsError> register_control_handler(const wchar_t* service_name, ControlHandler handler,
                                                          void* context) override {
    record({"register", std::this_thread::get_id(), service_name, {}, {}});
    if (register_failure) return failure(*register_failure);
    std::lock_guard lock(mutex_);
    handler_ = handler;
    context_ = context;
    return HANDLE;
  }

  Result<Done, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status) override {
    record({"status", std::this_thread::get_id(), {}, status, handle});
    if (status_failure) return failure(*status_failure);
    return Done{};
  }

  void record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const Call& call : calls()) names.push_back(call.what);
    return names;
  }

  ControlHandler handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }
  void* context() const {
    std::lock_guard lock(mutex_);
    return context_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  ControlHandler handler_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace varnu::service::testing
