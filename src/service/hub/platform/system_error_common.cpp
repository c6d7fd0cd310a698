/*
 * Builds the service's OS error text from the platform's system message.
 */
#include "service/hub/platform/system_error.hpp"

namespace varnu::platform {

std::string system_error_text(std::int32_t code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace varnu::platform
