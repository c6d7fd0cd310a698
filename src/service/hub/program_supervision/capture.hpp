#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "service/common/result.hpp"
#include "service/hub/platform/process.hpp"

namespace varnu {

// Bytes asked for per read of a program's standard error.
inline constexpr std::size_t CAPTURE_READ_SIZE = 8192;

// How long a capture thread whose program's stream has ended waits for the next program before it ends.
inline constexpr std::chrono::seconds CAPTURE_THREAD_LINGER{10};

// Reads a launched program's standard error line by line into the LogBuffer until the stream ends, a read
// fails or a line is not valid UTF-8; then closes the read end. Nothing is reported, and nothing escapes.
void capture_output(platform::PipeReader reader, std::span<char> buffer) noexcept;

// The threads that capture programs' standard error, one program at a time each. A thread whose stream has
// ended waits a while for the next program before it ends: creating a thread is a good part of what a
// launch costs, and a program is usually started again soon after the last one ended.
class CaptureThreads {
 public:
  using ThreadStarter =
      std::function<Result<platform::Done, platform::OsError>(std::unique_ptr<platform::DetachedTask>)>;

  explicit CaptureThreads(std::chrono::milliseconds linger,
                          ThreadStarter start_thread = &platform::start_detached_thread) noexcept;

  // Hands the read end to a thread that waits for work, or starts a new thread for it. The thread owns the
  // read end from now on. Fails only when a new thread was needed and could not be started.
  Result<platform::Done, platform::OsError> capture(platform::PipeReader reader) noexcept;

  // Threads that are waiting for a program.
  std::size_t waiting() const;

 private:
  class Worker;

  // Called by a thread whose stream has ended: the next read end, or none once the linger time has passed.
  std::optional<platform::PipeReader> next_reader();

  const std::chrono::milliseconds linger_;
  const ThreadStarter start_thread_;
  mutable std::mutex lock_;
  std::condition_variable handed_over_;
  std::size_t waiting_ = 0;
  std::optional<platform::PipeReader> handed_;  // given to a waiting thread, not yet taken
};

// Captures a launched program's standard error on the process's capture threads (CAPTURE_THREAD_LINGER).
Result<platform::Done, platform::OsError> start_capture(platform::PipeReader reader) noexcept;

}  // namespace varnu
