#include <cerrno>
#include <cstring>

#include "service/hub/platform/system_error.hpp"

namespace varnu::platform {

std::string system_message(std::int32_t code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

std::int32_t last_error_code() { return errno; }

}  // namespace varnu::platform
