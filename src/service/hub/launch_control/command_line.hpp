#pragma once

#include <string>
#include <string_view>

namespace varnu {

// Encodes one argument so that the C runtime's and CommandLineToArgvW's splitting gives it back unchanged as
// exactly one argument. Works on UTF-8 text: the characters that matter are all ASCII.
std::string encode_command_line_argument(std::string_view arg);

// The Windows command line of a launch: the path in double quotes, a space, the encoded argument.
std::string build_command_line(std::string_view path, std::string_view arg);

}  // namespace varnu
