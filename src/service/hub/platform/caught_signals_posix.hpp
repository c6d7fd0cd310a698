#pragma once

// The signals a Linux process has handlers for, as /proc/<pid>/status lists them ("SigCgt:" and a
// hexadecimal mask, bit n - 1 for signal n). Used between vfork and exec, where one read of that file
// replaces asking the kernel for the action of each signal in turn, so it allocates nothing and calls
// nothing that is not async-signal-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace varnu::platform {

// The mask of the "SigCgt:" line of a status text, or nothing when the text has no such line, its value is
// not a hexadecimal number of at most 16 digits, or the line does not end before the text does.
std::optional<std::uint64_t> caught_signals_in_status(std::string_view status) noexcept;

}  // namespace varnu::platform
