/*
 * Decodes a JSON start body into StartParams, accepting either an object whose path and arg
 * members are strings (other members are read and dropped) or an array of exactly two strings. One
 * StartBodyReader walks the bytes once with a forward index. The first failure records a message
 * and a byte position, which decode turns into a line and column suffix. Strings kept for the
 * record are decoded strictly, while skipped values are only syntax-checked. A value of the wrong
 * type is still parsed so that the message can name what was found.
 */
#include "service/hub/helper_api/start_request/start_body_decoder.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <system_error>

namespace varnu {
namespace {

constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedCommaOrBrace = "expected `,` or `}`";
constexpr std::string_view kExpectedCommaOrBracket = "expected `,` or `]`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

// Descriptions of what the record expected, used after "expected" in invalid-type and
// invalid-length messages.
constexpr std::string_view kExpectedRecord = "struct StartParams";
constexpr std::string_view kExpectedString = "a string";
constexpr std::string_view kExpectedRecordLength = "struct StartParams with 2 elements";

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint32_t> hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

// Encodes one code point as one to four UTF-8 bytes by its size; the callers in read_escape pass
// at most U+10FFFF and never a lone surrogate. Example: U+00E9 gives C3 A9.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto byte_at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto continuation_at = [&](std::size_t k, unsigned char low, unsigned char high) {
    return k < n && byte_at(k) >= low && byte_at(k) <= high;
  };
  while (i < n) {
    const unsigned char lead = byte_at(i);
    if (lead < 0x80) {
      ++i;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (!continuation_at(i + 1, 0x80, 0xBF)) return false;
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      // After E0 the second byte must be A0 or more, which refuses overlong three-byte forms;
      // after ED it must be 9F or less, which refuses the encoded surrogates U+D800 to U+DFFF.
      const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
      if (!continuation_at(i + 1, low, high) || !continuation_at(i + 2, 0x80, 0xBF)) return false;
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      // After F0 the second byte must be 90 or more (no overlong four-byte forms) and after F4 at
      // most 8F (nothing above U+10FFFF).
      const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
      if (!continuation_at(i + 1, low, high) || !continuation_at(i + 2, 0x80, 0xBF) ||
          !continuation_at(i + 3, 0x80, 0xBF)) {
        return false;
      }
      i += 4;
    } else {
      // C0 and C1 (which could only start overlong forms), F5 to FF and a continuation byte 80 to
      // BF in lead position all fail.
      return false;
    }
  }
  return true;
}

// Characters shown escaped when a string is quoted in a message: controls, separators and spaces other than
// the plain space, format characters, private-use characters and noncharacters.
bool is_non_printable(std::uint32_t cp) {
  struct Range {
    std::uint32_t first;
    std::uint32_t last;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Catches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFF, before
  // the range search.
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  for (const Range& range : kRanges) {
    if (cp >= range.first && cp <= range.last) return true;
  }
  return false;
}

std::string hex_text(std::uint32_t value) {
  char buffer[16];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  return std::string(buffer, result.ptr);
}

// `text` must be valid UTF-8.
std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    std::uint32_t cp = lead;
    // The lead byte gives the sequence length and its payload bits, and each continuation byte
    // adds six more: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Continuation bytes are not checked
    // here.
    if (lead >= 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    }
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);

    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_non_printable(cp)) {
          out += "\\u{" + hex_text(cp) + "}";
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double. Plain notation when the decimal point falls within 16
// digits of the first significant digit (or up to 5 zeros after it), exponent notation otherwise; always with
// a fractional part in plain notation so that the value reads as floating point (1.0, 0.5, 1e20, -0.0).
std::string shortest_double_text(double value) {
  char buffer[64];
  // Without a precision, to_chars in scientific form yields the shortest digits that read back
  // exactly, such as 1.5e+20 or -1.2e-04; the loops below split that into sign, digit string and
  // exponent.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string out;
  std::size_t i = 0;
  if (scientific[i] == '-') {
    out += '-';
    ++i;
  }
  std::string digits;
  while (i < scientific.size() && scientific[i] != 'e') {
    if (scientific[i] != '.') digits += scientific[i];
    ++i;
  }
  int exponent = 0;
  if (i < scientific.size()) {
    ++i;  // 'e'
    if (scientific[i] == '+') ++i;
    std::from_chars(scientific.data() + i, scientific.data() + scientific.size(), exponent);
  }

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;          // digits "123" with point 1 stand for 1.23
  const int trailing_zeros = point - length;  // >= 0: a whole number
  // Traced: 1e+02 has digits "1" and point 3, so two zeros are added, giving "100.0"; 1.5 has
  // point 1 and takes the next branch; 1.2e-04 has point -3, giving "0.00012".
  if (trailing_zeros >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(trailing_zeros), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // The exponent is restored as point - 1 and written without '+' or padding, so 1.5e+20 becomes
    // 1.5e20 and 1e-06 becomes 1e-6.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

// The power of ten of the leading significant digit of a JSON number that could not be represented, to tell
// overflow from underflow. Exponents are saturated so that absurdly long ones cannot overflow here.
long long decimal_magnitude(std::string_view number) {
  // Precondition: number has passed scan_number, so the grammar holds and an exponent always has
  // digits.
  std::size_t i = number[0] == '-' ? 1 : 0;
  long long magnitude = 0;
  const std::size_t integer_begin = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  const std::size_t integer_digits = i - integer_begin;
  // A lone leading 0 is not significant, so the fraction supplies the magnitude: in 0.005 the 5
  // sits at position -3. With integer digits, 123.4 gives 2.
  bool found_significant = !(integer_digits == 1 && number[integer_begin] == '0');
  if (found_significant) magnitude = static_cast<long long>(integer_digits) - 1;
  if (i < number.size() && number[i] == '.') {
    ++i;
    long long position = -1;
    while (i < number.size() && is_digit(number[i])) {
      if (!found_significant && number[i] != '0') {
        found_significant = true;
        magnitude = position;
      }
      --position;
      ++i;
    }
  }
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (number[i] == '+' || number[i] == '-') {
      negative_exponent = number[i] == '-';
      ++i;
    }
    long long exponent = 0;
    constexpr long long kSaturation = 1'000'000'000'000LL;
    while (i < number.size() && is_digit(number[i])) {
      // Past the cap further digits are consumed but no longer added, so an exponent of any length
      // stays far from overflowing a long long.
      if (exponent < kSaturation) exponent = exponent * 10 + (number[i] - '0');
      ++i;
    }
    // describe_number only asks whether the result is positive: 1e400 gives 400, overflow; 1e-400
    // gives -400, underflow.
    magnitude += negative_exponent ? -exponent : exponent;
  }
  return magnitude;
}

// Reads the body by hand, keeping the byte index of the first error so that messages can name its line and
// column. Nested skipped values are tracked with an explicit stack, never by recursion.
class StartBodyReader {
 public:
  explicit StartBodyReader(std::string_view body) : in_(body) {}

  Result<StartParams, std::string> decode() {
    StartParams params;
    if (read_document(params)) return params;
    return failure(error_message_ + " at line " + std::to_string(error_line()) + " column " +
                   std::to_string(error_column()));
  }

 private:
  // --- errors ---

  // `position` is the number of bytes before the error's column boundary: one past the offending byte, or the
  // body length for the end of input.
  bool fail(std::string_view message, std::size_t position) {
    // Always returns false so callers can return fail(...) directly; each caller passes false
    // straight up, so the first failure ends the parse and its message and position are kept.
    error_message_.assign(message);
    error_position_ = position;
    return false;
  }
  // i_ + 1 counts the offending byte itself, so a bad first byte of a line reports column 1.
  bool fail_at_current_byte(std::string_view message) { return fail(message, i_ + 1); }
  bool fail_at_end(std::string_view message) { return fail(message, in_.size()); }

  std::size_t error_line() const {
    std::size_t line = 1;
    for (std::size_t k = 0; k < error_position_; ++k) {
      if (in_[k] == '\n') ++line;
    }
    return line;
  }
  // Counts bytes, not characters, since the last newline before the position, so a multi-byte
  // UTF-8 character adds several columns; end of input right after a newline gives column 0.
  std::size_t error_column() const {
    std::size_t column = 0;
    for (std::size_t k = 0; k < error_position_; ++k) column = in_[k] == '\n' ? 0 : column + 1;
    return column;
  }

  // --- input ---

  bool at_end() const { return i_ >= in_.size(); }
  char current() const { return in_[i_]; }
  void skip_whitespace() {
    while (!at_end() && is_json_whitespace(current())) ++i_;
  }

  // --- the record ---

  bool read_document(StartParams& params) {
    // The top level must be an object or an array; anything else is still parsed so the message
    // can name it, e.g. a body of 42 gives "invalid type: integer `42`, expected struct
    // StartParams".
    skip_whitespace();
    if (at_end()) return fail_at_end(kEofWhileParsingValue);
    if (current() == '{') {
      if (!read_object_form(params)) return false;
    } else if (current() == '[') {
      if (!read_array_form(params)) return false;
    } else {
      return reject_value_kind(kExpectedRecord);
    }
    skip_whitespace();
    if (!at_end()) return fail_at_current_byte(kTrailingCharacters);
    return true;
  }

  bool read_object_form(StartParams& params) {
    ++i_;  // '{'
    bool have_path = false;
    bool have_arg = false;
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) return fail_at_end(kEofWhileParsingObject);
      if (current() == '}') {
        ++i_;
        break;
      }
      // From the second member on a comma is required first, and a comma followed by '}' is
      // refused as a trailing comma.
      if (!first) {
        if (current() != ',') return fail_at_current_byte(kExpectedCommaOrBrace);
        ++i_;
        skip_whitespace();
        if (at_end()) return fail_at_end(kEofWhileParsingValue);
        if (current() == '}') return fail_at_current_byte(kTrailingComma);
      }
      first = false;
      if (current() != '"') return fail_at_current_byte(kKeyMustBeAString);
      ++i_;
      std::string name;
      if (!read_strict_string(name)) return false;

      // A repeated field is refused before its colon is read; the error names the quote closing its name.
      std::string* field = nullptr;
      if (name == "path") {
        if (have_path) return fail("duplicate field `path`", i_);
        have_path = true;
        field = &params.path;
      } else if (name == "arg") {
        if (have_arg) return fail("duplicate field `arg`", i_);
        have_arg = true;
        field = &params.arg;
      }

      skip_whitespace();
      if (at_end()) return fail_at_end(kEofWhileParsingObject);
      if (current() != ':') return fail_at_current_byte(kExpectedColon);
      ++i_;

      // Members other than path and arg are syntax-checked and dropped; repeats of their names are
      // not tracked.
      if (field != nullptr) {
        if (!read_field_string(*field)) return false;
      } else {
        if (!skip_value()) return false;
      }
    }
    // i_ is now one past the closing '}', which the missing-field message names.
    if (!have_path) return fail("missing field `path`", i_);
    // path is checked first, so {} reports the missing path.
    if (!have_arg) return fail("missing field `arg`", i_);
    return true;
  }

  bool read_array_form(StartParams& params) {
    ++i_;  // '['
    skip_whitespace();
    if (at_end()) return fail_at_end(kEofWhileParsingList);
    // An empty or one-element array fails with its element count, just after its ']': [] gives
    // "invalid length 0, expected struct StartParams with 2 elements".
    if (current() == ']') {
      ++i_;
      return fail(invalid_length_message(0), i_);
    }
    if (!read_field_string(params.path)) return false;

    skip_whitespace();
    if (at_end()) return fail_at_end(kEofWhileParsingList);
    if (current() == ']') {
      ++i_;
      return fail(invalid_length_message(1), i_);
    }
    if (current() != ',') return fail_at_current_byte(kExpectedCommaOrBracket);
    ++i_;
    skip_whitespace();
    if (at_end()) return fail_at_end(kEofWhileParsingValue);
    if (current() == ']') return fail_at_current_byte(kTrailingComma);
    if (!read_field_string(params.arg)) return false;

    skip_whitespace();
    if (at_end()) return fail_at_end(kEofWhileParsingList);
    if (current() == ']') {
      ++i_;
      return true;
    }
    // A third element is never read: a comma then ']' is a trailing comma, while a comma then end
    // of input or any other byte, or any byte after arg other than ',' or ']', is trailing
    // characters.
    if (current() == ',') {
      ++i_;
      skip_whitespace();
      if (at_end()) return fail_at_end(kTrailingCharacters);
      if (current() == ']') return fail_at_current_byte(kTrailingComma);
    }
    return fail_at_current_byte(kTrailingCharacters);
  }

  static std::string invalid_length_message(int count) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(kExpectedRecordLength);
  }

  // A `path` or `arg` value, or an element of the array form.
  bool read_field_string(std::string& out) {
    // Whitespace is skipped here because object-form callers arrive straight after ':'; a
    // non-string such as "path": null fails as "invalid type: null, expected a string".
    skip_whitespace();
    if (at_end()) return fail_at_end(kEofWhileParsingValue);
    if (current() != '"') return reject_value_kind(kExpectedString);
    ++i_;
    return read_strict_string(out);
  }

  // Reads the value at i_ only to name its kind in an invalid-type message, unless it is malformed, in which
  // case its own syntax error wins. Always returns false. Precondition: not at end, whitespace skipped.
  bool reject_value_kind(std::string_view expected) {
    std::string found;
    std::size_t position = 0;
    switch (current()) {
      case 'n':
        // A malformed literal such as nul keeps its own syntax error; a whole one is named with
        // the position just past it.
        if (!read_literal("null")) return false;
        found = "null";
        position = i_;
        break;
      case 't':
        if (!read_literal("true")) return false;
        found = "boolean `true`";
        position = i_;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        found = "boolean `false`";
        position = i_;
        break;
      // read_field_string takes strings itself, so this case is reached only from read_document,
      // as for a body of "x", which gives invalid type: string "x".
      case '"': {
        ++i_;
        std::string text;
        if (!read_strict_string(text)) return false;
        found = "string " + quoted_for_message(text);
        position = i_;
        break;
      }
      // Brackets are not read: the message names the byte before them.
      case '[':
        found = "sequence";
        position = i_;
        break;
      case '{':
        found = "map";
        position = i_;
        break;
      default: {
        if (current() != '-' && !is_digit(current())) return fail_at_current_byte(kExpectedValue);
        const std::size_t begin = i_;
        bool integral = false;
        if (!scan_number(integral)) return false;
        const std::optional<std::string> number_found = describe_number(in_.substr(begin, i_ - begin), integral);
        // A number too large for a double reports number out of range, at the end of the number,
        // instead of an invalid type.
        if (!number_found) return fail(kNumberOutOfRange, i_);
        found = *number_found;
        position = i_;
        break;
      }
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected), position);
  }

  // The {found} text of a number, or nothing if it does not fit a double.
  static std::optional<std::string> describe_number(std::string_view number, bool integral) {
    const bool negative = number[0] == '-';
    if (integral) {
      const std::string_view digits = negative ? number.substr(1) : number;
      std::uint64_t magnitude = 0;
      // Integers are read as unsigned 64-bit first: 18446744073709551615 is named as an integer,
      // and one more fails this read and is named as floating point.
      const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (parsed.ec == std::errc{}) {
        if (!negative) return "integer `" + std::to_string(magnitude) + "`";
        // The negative bound is one past the largest int64, so -9223372036854775808 is still an
        // integer while -9223372036854775809 is not.
        constexpr std::uint64_t kMostNegativeMagnitude =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        // -0 is no integer: it only exists as a floating point value.
        if (magnitude != 0 && magnitude <= kMostNegativeMagnitude) {
          return "integer `-" + std::to_string(magnitude) + "`";
        }
      }
    }
    double value = 0.0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports overflow and underflow alike and leaves value untouched, so
    // decimal_magnitude decides: 1e400 yields nothing, while 1e-400 becomes 0.0 and -1e-400
    // becomes -0.0.
    if (parsed.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(number) > 0) return std::nullopt;
      value = negative ? -0.0 : 0.0;  // underflow rounds to zero
    }
    return "floating point `" + shortest_double_text(value) + "`";
  }

  // --- values of other members, read and dropped ---

  bool skip_value() {
    // The string is the explicit stack: its length is the current nesting depth, so deep nesting
    // grows this buffer rather than the call stack.
    std::string open_brackets;  // '[' or '{' per enclosing level
    bool expect_value = true;
    for (;;) {
      // Two states: a value is due (expect_value), or one has just ended and a comma, the matching
      // closer, or at depth zero the end of the skipped value comes next.
      if (expect_value) {
        skip_whitespace();
        if (at_end()) return fail_at_end(kEofWhileParsingValue);
        const char c = current();
        if (c == '[' || c == '{') {
          open_brackets.push_back(c);
          ++i_;
          skip_whitespace();
          if (at_end()) return fail_at_end(eof_message_inside(c));
          // An empty [] or {} closes at once; a non-empty object first needs a member name and
          // colon before its value.
          if (current() == closing_bracket(c)) {
            ++i_;
            open_brackets.pop_back();
            expect_value = false;
          } else if (c == '{') {
            if (!skip_member_name()) return false;
          }
          continue;
        }
        if (!skip_scalar()) return false;
        expect_value = false;
        continue;
      }

      // At depth zero the skipped value is complete; what follows it is read_object_form's to
      // check.
      if (open_brackets.empty()) return true;
      const char open = open_brackets.back();
      skip_whitespace();
      if (at_end()) return fail_at_end(eof_message_inside(open));
      if (current() == ',') {
        ++i_;
        // In an object each comma must be followed by the next name, so a trailing comma fails as
        // key must be a string; in an array it fails at the next value as expected value.
        if (open == '{' && !skip_member_name()) return false;
        expect_value = true;
      } else if (current() == closing_bracket(open)) {
        ++i_;
        open_brackets.pop_back();
      } else {
        return fail_at_current_byte(open == '[' ? kExpectedCommaOrBracket : kExpectedCommaOrBrace);
      }
    }
  }

  static char closing_bracket(char open) { return open == '[' ? ']' : '}'; }
  static std::string_view eof_message_inside(char open) {
    return open == '[' ? kEofWhileParsingList : kEofWhileParsingObject;
  }

  // A member name and its colon inside a skipped object.
  bool skip_member_name() {
    skip_whitespace();
    if (at_end()) return fail_at_end(kEofWhileParsingObject);
    if (current() != '"') return fail_at_current_byte(kKeyMustBeAString);
    ++i_;
    if (!skip_loose_string()) return false;
    skip_whitespace();
    if (at_end()) return fail_at_end(kEofWhileParsingObject);
    if (current() != ':') return fail_at_current_byte(kExpectedColon);
    ++i_;
    return true;
  }

  // Precondition: not at end.
  bool skip_scalar() {
    switch (current()) {
      case 'n': return read_literal("null");
      case 't': return read_literal("true");
      case 'f': return read_literal("false");
      case '"': ++i_; return skip_loose_string();
      default: {
        if (current() != '-' && !is_digit(current())) return fail_at_current_byte(kExpectedValue);
        bool integral = false;
        return scan_number(integral);  // no range limit for numbers nobody reads
      }
    }
  }

  // --- literals and numbers ---

  // Precondition: current() == literal[0].
  bool read_literal(std::string_view literal) {
    // Consumes the first byte, then fails at the first wrong one: nul at end of input reports EOF
    // while parsing a value, nulx reports expected ident; bytes after a whole literal are the
    // caller's.
    ++i_;
    for (std::size_t k = 1; k < literal.size(); ++k) {
      if (at_end()) return fail_at_end(kEofWhileParsingValue);
      if (current() != literal[k]) return fail_at_current_byte(kExpectedIdent);
      ++i_;
    }
    return true;
  }

  // Checks the number grammar and moves past the number. Precondition: current() is '-' or a digit.
  bool scan_number(bool& integral) {
    integral = true;
    // A lone '-' at end of input fails as EOF, and '-' followed by a non-digit as invalid number.
    if (current() == '-') ++i_;
    if (at_end()) return fail_at_end(kEofWhileParsingValue);
    // A leading zero may not be followed by another digit, so 01 fails at the 1, while 0.5 and 0e1
    // pass.
    if (current() == '0') {
      ++i_;
      if (!at_end() && is_digit(current())) return fail_at_current_byte(kInvalidNumber);
    } else if (is_digit(current())) {
      while (!at_end() && is_digit(current())) ++i_;
    } else {
      return fail_at_current_byte(kInvalidNumber);
    }
    if (!at_end() && current() == '.') {
      // integral follows the grammar only: 1.0 and 1e2 count as floating point although their
      // values are whole.
      integral = false;
      ++i_;
      if (!skip_required_digits()) return false;
    }
    if (!at_end() && (current() == 'e' || current() == 'E')) {
      integral = false;
      ++i_;
      if (!at_end() && (current() == '+' || current() == '-')) ++i_;
      if (!skip_required_digits()) return false;
    }
    return true;
  }

  // At least one digit must follow '.' or the exponent and its sign, so 1. and 1e+ fail.
  bool skip_required_digits() {
    if (at_end()) return fail_at_end(kEofWhileParsingValue);
    if (!is_digit(current())) return fail_at_current_byte(kInvalidNumber);
    while (!at_end() && is_digit(current())) ++i_;
    return true;
  }

  // --- strings ---

  // The record's own strings: escapes resolved, surrogate escapes paired, result valid UTF-8.
  // Precondition: the opening quote has been read. `out` receives the decoded text.
  bool read_strict_string(std::string& out) {
    out.clear();
    std::size_t run_begin = i_;
    for (;;) {
      // Plain bytes are scanned as a run and appended in one piece; bytes 0x80 and above pass here
      // and are only judged by the UTF-8 check at the end.
      while (!at_end() && current() != '"' && current() != '\\' && static_cast<unsigned char>(current()) >= 0x20) {
        ++i_;
      }
      if (at_end()) return fail_at_end(kEofWhileParsingString);
      const char c = current();
      if (c == '"') {
        out.append(in_.substr(run_begin, i_ - run_begin));
        ++i_;
        // Checked once the string is whole, so any other error inside it comes first.
        if (!is_valid_utf8(out)) return fail(kInvalidUnicodeCodePoint, i_);
        return true;
      }
      if (c == '\\') {
        out.append(in_.substr(run_begin, i_ - run_begin));
        ++i_;
        if (!read_escape(out)) return false;
        run_begin = i_;
        continue;
      }
      // Only a raw byte below 0x20 reaches here; JSON strings must escape such bytes.
      return fail_at_current_byte(kControlCharacter);
    }
  }

  // Precondition: the backslash has been read.
  bool read_escape(std::string& out) {
    if (at_end()) return fail_at_end(kEofWhileParsingString);
    const char letter = current();
    ++i_;
    switch (letter) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail(kInvalidEscape, i_);
    }

    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLoneLeadingSurrogate, i_);
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, unit);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail_at_end(kEofWhileParsingString);
      if (current() != expected) return fail_at_current_byte(kUnexpectedEndOfHexEscape);
      ++i_;
    }
    std::uint32_t trailing = 0;
    if (!read_hex4(trailing)) return false;
    if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(kLoneLeadingSurrogate, i_);
    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
    return true;
  }

  // The four digits after \u. A bad digit is reported at the last of the four.
  bool read_hex4(std::uint32_t& value) {
    // With fewer than four bytes left the string cannot end properly, so it fails as EOF without
    // looking at them.
    if (in_.size() - i_ < 4) return fail_at_end(kEofWhileParsingString);
    value = 0;
    bool all_hex = true;
    for (int k = 0; k < 4; ++k) {
      const std::optional<std::uint32_t> digit = hex_digit_value(current());
      ++i_;
      if (!digit) {
        all_hex = false;
      } else {
        value = (value << 4) | *digit;
      }
    }
    if (!all_hex) return fail(kInvalidEscape, i_);
    return true;
  }

  // Strings inside skipped values: only their escapes, raw control bytes and their end matter.
  bool skip_loose_string() {
    for (;;) {
      while (!at_end() && current() != '"' && current() != '\\' && static_cast<unsigned char>(current()) >= 0x20) {
        ++i_;
      }
      if (at_end()) return fail_at_end(kEofWhileParsingString);
      const char c = current();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return fail_at_current_byte(kControlCharacter);
      ++i_;
      if (at_end()) return fail_at_end(kEofWhileParsingString);
      const char letter = current();
      ++i_;
      switch (letter) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          std::uint32_t ignored = 0;
          if (!read_hex4(ignored)) return false;
          break;
        }
        default:
          return fail(kInvalidEscape, i_);
      }
    }
  }

  std::string_view in_;
  std::size_t i_ = 0;
  std::string error_message_;
  std::size_t error_position_ = 0;
};

}  // namespace

// A fresh reader per call, so no state carries over between bodies.
Result<StartParams, std::string> decode_start_body(std::string_view body) {
  return StartBodyReader(body).decode();
}

}  // namespace varnu
