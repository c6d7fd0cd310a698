#pragma once

#include <cstdint>
#include <string>

namespace varnu::platform {

// The system's own message for an OS error code, trailing white space removed. Where the system has no
// message, "OS Error N (FormatMessageW() returned error M)" on Windows, the strerror text elsewhere.
std::string system_message(std::int32_t code);

// "{system message} (os error {code})": how the service reports an OS error in its texts.
std::string system_error_text(std::int32_t code);

// The calling thread's last OS error code (GetLastError on Windows, errno elsewhere).
std::int32_t last_error_code();

}  // namespace varnu::platform
