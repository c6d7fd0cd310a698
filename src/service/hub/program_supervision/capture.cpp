#include "service/hub/program_supervision/capture.hpp"

#include <array>
#include <new>
#include <string>
#include <utility>

#include "service/hub/program_supervision/line_splitter.hpp"
#include "service/hub/program_supervision/log_buffer.hpp"

namespace varnu {

void capture_output(platform::PipeReader reader, std::span<char> buffer) noexcept {
  try {
    capture_lines(
        buffer, [&reader](std::span<char> into) { return reader.read(into); },
        [](std::string line) { append_log_line(std::move(line)); });
  } catch (...) {
    // A capture that fails (out of memory, say) ends without a trace, like one whose read fails.
  }
  // `reader` goes out of scope here and closes the read end: a program still writing then gets a broken pipe.
}

class CaptureThreads::Worker final : public platform::DetachedTask {
 public:
  Worker(CaptureThreads& owner, platform::PipeReader reader) noexcept : owner_(owner), reader_(std::move(reader)) {}

  void run() noexcept override {
    std::optional<platform::PipeReader> reader(std::move(reader_));
    while (reader) {
      capture_output(std::move(*reader), buffer_);
      reader = owner_.next_reader();
    }
  }

 private:
  CaptureThreads& owner_;
  platform::PipeReader reader_;
  std::array<char, CAPTURE_READ_SIZE> buffer_;
};

CaptureThreads::CaptureThreads(std::chrono::milliseconds linger, ThreadStarter start_thread) noexcept
    : linger_(linger), start_thread_(std::move(start_thread)) {}

Result<platform::Done, platform::OsError> CaptureThreads::capture(platform::PipeReader reader) noexcept {
  {
    const std::lock_guard held(lock_);
    if (waiting_ > 0 && !handed_) {
      handed_.emplace(std::move(reader));
      handed_over_.notify_one();
      return platform::Done{};
    }
  }
  std::unique_ptr<platform::DetachedTask> worker(new (std::nothrow) Worker(*this, std::move(reader)));
  if (!worker) return failure(platform::out_of_memory_error());
  return start_thread_(std::move(worker));
}

std::size_t CaptureThreads::waiting() const {
  const std::lock_guard held(lock_);
  return waiting_;
}

std::optional<platform::PipeReader> CaptureThreads::next_reader() {
  std::unique_lock held(lock_);
  ++waiting_;
  // A read end handed over just as the time runs out is still taken: the predicate decides.
  const bool taken = handed_over_.wait_for(held, linger_, [this] { return handed_.has_value(); });
  --waiting_;
  if (!taken) return std::nullopt;
  std::optional<platform::PipeReader> reader(std::move(handed_));
  handed_.reset();
  return reader;
}

Result<platform::Done, platform::OsError> start_capture(platform::PipeReader reader) noexcept {
  // Never destroyed: a waiting thread may use it at any moment, up to the end of the process.
  static CaptureThreads* const threads = new (std::nothrow) CaptureThreads(CAPTURE_THREAD_LINGER);
  if (threads == nullptr) return failure(platform::out_of_memory_error());
  return threads->capture(std::move(reader));
}

}  // namespace varnu
