#pragma once

#include <cstdint>
#include <string_view>

namespace varnu::service {

// Writes one UTF-8 line to the standard error stream, unbuffered; through the console's wide-character
// interface when standard error is a Windows console.
void write_error_line(std::string_view utf8_line);

// Ends the process at once with exit_code: no destructors, no exit handlers, no flushing.
[[noreturn]] void end_process(std::uint32_t exit_code);

}  // namespace varnu::service
