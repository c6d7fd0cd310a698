#include "service/hub/helper_api/start_request/media_type.hpp"

#include <cstddef>

namespace varnu {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_visible_ascii_or_tab(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 0x20 && byte <= 0x7E) || byte == '\t';
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_case_expected) {
  if (text.size() != lower_case_expected.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_case_expected[i]) return false;
  }
  return true;
}

// Checks the parameter list that follows the ';' ending the subtype. Only spaces count as blanks; a TAB is
// never allowed here since it is neither a blank nor a token character.
bool parameters_are_well_formed(std::string_view params) {
  const std::size_t n = params.size();
  std::size_t i = 0;
  while (i < n) {
    // At the start of a parameter: blanks directly after the ';' are skipped.
    if (params[i] == ' ') {
      ++i;
      continue;
    }

    const std::size_t name_begin = i;
    for (;;) {
      if (i == n) return false;  // no '='
      const char c = params[i];
      if (c == '=' && i > name_begin) {
        ++i;
        break;
      }
      if (!is_token_char(c)) return false;
      ++i;
    }

    if (i < n && params[i] == '"') {
      ++i;
      const std::size_t content_begin = i;
      for (;;) {
        if (i == n) return false;  // unterminated quoted string
        const char c = params[i];
        // A quote right after the opening one is content, so "" does not close.
        if (c == '"' && i > content_begin) {
          ++i;
          break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return false;
        ++i;
      }
      while (i < n && params[i] == ' ') ++i;
      if (i == n) return true;
      if (params[i] != ';') return false;
      ++i;
      continue;
    }

    const std::size_t value_begin = i;
    for (;;) {
      if (i == n) return true;  // a token run may be empty at the end
      const char c = params[i];
      if (c == ';' && i > value_begin) {
        ++i;
        break;
      }
      if (!is_token_char(c)) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  for (const char c : value) {
    if (!is_visible_ascii_or_tab(c)) return false;
  }

  const std::size_t n = value.size();
  std::size_t i = 0;
  while (i < n && is_token_char(value[i])) ++i;
  if (i == 0 || i == n || value[i] != '/') return false;
  const std::string_view type = value.substr(0, i);

  ++i;
  const std::size_t subtype_begin = i;
  std::size_t key_end = std::string_view::npos;
  while (i < n) {
    const char c = value[i];
    if (c == ';' && i > subtype_begin) break;
    if (!is_token_char(c)) return false;
    if (c == '+' && i > subtype_begin) key_end = i;
    ++i;
  }
  if (key_end == std::string_view::npos) key_end = i;
  const std::string_view subtype_key = value.substr(subtype_begin, key_end - subtype_begin);

  if (i < n && !parameters_are_well_formed(value.substr(i + 1))) return false;

  return equals_ignoring_ascii_case(type, "application") && equals_ignoring_ascii_case(subtype_key, "json");
}

}  // namespace varnu
