#pragma once

#include <cstdint>
#include <string_view>

namespace varnu::service {

// Writes one UTF-8 line to the standard error stream, unbuffered; through the console's wide-character
// interface when standard error is a Windows console.
void write_error_line(std::string_view utf8_line);

// Where a process can start with its standard descriptors closed (POSIX), opens /dev/null in their place,
// so that no socket or pipe the service opens later takes one of those numbers and reaches a launched
// program as its standard input or output. Nothing to do on Windows.
void ensure_standard_streams();

// Ends the process at once with exit_code: no destructors, no exit handlers, no flushing.
[[noreturn]] void end_process(std::uint32_t exit_code);

}  // namespace varnu::service
