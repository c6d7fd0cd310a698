#pragma once

#include <string>
#include <string_view>

#include "service/windows/service_control_manager.hpp"

namespace varnu::service {

// The message between double quotes: a double quote or a backslash gets a backslash before it; a line feed,
// carriage return or tab becomes \n, \r or \t. Everything else is kept as it is.
std::string quote_message(std::string_view message);

// The process entry's line for a failed dispatcher start, ending in one line feed:
// Error: <operation> failed: code <N>, category <word>, message "<quoted system message>"
std::string format_error_line(const OsError& error, std::string_view system_message);

}  // namespace varnu::service
