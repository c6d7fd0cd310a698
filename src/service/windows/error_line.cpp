/*
 * Formats an OS failure as one "Error: ..." line, with the system message quoted and escaped so
 * that it stays on that line.
 */
#include "service/windows/error_line.hpp"

namespace varnu::service {

std::string quote_message(std::string_view message) {
  std::string quoted;
  // Reserves room for the text and two quotes; each escaped character grows it further.
  quoted.reserve(message.size() + 2);
  quoted.push_back('"');
  for (const char c : message) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      // Other bytes, including other control characters and UTF-8 multibyte sequences, pass
      // through unchanged.
      default:
        quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::string format_error_line(const OsError& error, std::string_view system_message) {
  std::string line = "Error: ";
  line += error.operation;
  line += " failed: code ";
  line += std::to_string(error.code);
  line += ", category ";
  line += error.category;
  line += ", message ";
  line += quote_message(system_message);
  line += '\n';
  return line;
}

}  // namespace varnu::service
