#pragma once

#include <string_view>

namespace varnu::platform {

// Writes the description to standard error and ends the process at once through the platform's fail-fast
// abort (fast-fail code 7). Nothing unwinds and nothing is cleaned up.
[[noreturn]] void fail_fast(std::string_view description);

}  // namespace varnu::platform
