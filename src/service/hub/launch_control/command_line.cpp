#include "service/hub/launch_control/command_line.hpp"

#include <cstddef>

namespace varnu {

std::string encode_command_line_argument(std::string_view arg) {
  const bool wrapped = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string encoded;
  encoded.reserve(arg.size() + 2);
  if (wrapped) encoded.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The run before a quote is already copied once: as many again double it, and one more escapes the quote.
      if (c == '"') encoded.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    encoded.push_back(c);
  }
  if (wrapped) {
    // A run at the very end would escape the closing quote: as many again double it.
    encoded.append(backslashes, '\\');
    encoded.push_back('"');
  }
  return encoded;
}

std::string build_command_line(std::string_view path, std::string_view arg) {
  std::string line;
  line.reserve(path.size() + arg.size() + 5);
  line.push_back('"');
  line += path;
  line += "\" ";
  line += encode_command_line_argument(arg);
  return line;
}

}  // namespace varnu
