#pragma once

#include <cstddef>
#include <span>

#include "service/common/result.hpp"
#include "service/hub/platform/process.hpp"

namespace varnu {

// Bytes asked for per read of a program's standard error.
inline constexpr std::size_t CAPTURE_READ_SIZE = 8192;

// Reads a launched program's standard error line by line into the LogBuffer until the stream ends, a read
// fails or a line is not valid UTF-8; then closes the read end. Nothing is reported, and nothing escapes.
void capture_output(platform::PipeReader reader, std::span<char> buffer) noexcept;

// Starts the detached capture thread, which owns the read end and its read buffer from now on.
Result<platform::Done, platform::OsError> start_capture_thread(platform::PipeReader reader) noexcept;

}  // namespace varnu
