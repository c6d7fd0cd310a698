#include "service/hub/program_supervision/capture.hpp"

#include <array>
#include <memory>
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

namespace {

class CaptureTask final : public platform::DetachedTask {
 public:
  explicit CaptureTask(platform::PipeReader reader) noexcept : reader_(std::move(reader)) {}
  void run() noexcept override { capture_output(std::move(reader_), buffer_); }

 private:
  platform::PipeReader reader_;
  std::array<char, CAPTURE_READ_SIZE> buffer_;
};

}  // namespace

Result<platform::Done, platform::OsError> start_capture_thread(platform::PipeReader reader) noexcept {
  std::unique_ptr<platform::DetachedTask> task(new (std::nothrow) CaptureTask(std::move(reader)));
  if (!task) return failure(platform::out_of_memory_error());
  return platform::start_detached_thread(std::move(task));
}

}  // namespace varnu
