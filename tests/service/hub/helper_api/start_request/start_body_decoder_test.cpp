/*
 * Checks decode_start_body, which reads StartParams from either an object with path and arg
 * members or a two-element array. On failure it returns one message ending in the line and column
 * where decoding stopped. Every case is decoded from a heap copy of exactly the body's size, so an
 * over-read can be caught. check then compares both fields or the whole message. The cases cover
 * accepted forms, escape handling, loose skipping of other members, end of input, structural,
 * string, number and record errors, how a wrong value is named, and every truncated prefix of one
 * body.
 */
#include "service/hub/helper_api/start_request/start_body_decoder.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace varnu {
namespace {

using namespace std::string_literals;

std::string at(std::string_view message, int line, int column) {
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A wrong-kind message names what was found, then what was expected.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string not_a_string(std::string_view found) { return invalid_type(found, "a string"); }
// Used when the whole body is neither an object nor an array, such as a bare string or number.
std::string not_a_record(std::string_view found) { return invalid_type(found, "struct StartParams"); }

StartParams params(std::string path, std::string arg) { return StartParams{std::move(path), std::move(arg)}; }

// One row of a case table: a name for the trace, the raw body and the expected outcome.
struct DecodeCase {
  std::string name;
  std::string body;
  std::variant<StartParams, std::string> expected;  // the record, or the whole error message
};

// Makes a body readable in a trace. Bytes 0x20 to 0x7E stay as they are, and any other byte
// becomes \x plus two lowercase hex digits, so a tab shows as \x09. Only the first 200 bytes are
// shown, followed by the total size.
std::string printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes.substr(0, 200)) {
    // The cast makes bytes above 0x7F compare as 128 to 255 rather than as negatives where char is
    // signed.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      // The high four bits pick the first digit and the low four bits the second, e.g. 0x1f gives
      // "1" then "f".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  // Keeps the million-bracket bodies from flooding the trace while still reporting their size.
  if (bytes.size() > 200) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// Decodes from a heap block of exactly the body's size, so that any read past it trips the address sanitizer.
Result<StartParams, std::string> decode_exact_copy(std::string_view body) {
  // For an empty body this asks for a zero-length array, which still yields a valid pointer, so
  // the "empty body" case works.
  const auto copy = std::make_unique<char[]>(body.size());
  std::copy(body.begin(), body.end(), copy.get());
  // The view has no terminator after it, so the decoder must stop by length, not at a NUL. Bodies
  // with embedded NULs depend on this too.
  return decode_start_body(std::string_view(copy.get(), body.size()));
}

void check(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name + ": body [" + printable(c.body) + "]");
    const Result<StartParams, std::string> result = decode_exact_copy(c.body);
    // The variant chooses the check: a StartParams means decoding must succeed with both fields
    // equal, and a string means it must fail with exactly that message.
    if (const auto* expected = std::get_if<StartParams>(&c.expected)) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value().path, expected->path);
      EXPECT_EQ(result.value().arg, expected->arg);
    } else {
      // If decoding succeeds where it should fail, the decoded fields are printed to show what was
      // accepted.
      ASSERT_FALSE(result.ok()) << "decoded path [" << result.value().path << "] arg [" << result.value().arg << "]";
      EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(DecodeStartBody, AcceptsBothForms) {
  check({
      {"object", R"({"path":"a","arg":"b"})", params("a", "b")},
      {"object, members swapped", R"({"arg":"b","path":"a"})", params("a", "b")},
      {"extra member holding an array with an object with a null member", R"({"path":"a","x":[{"n":null}],"arg":"b"})",
       params("a", "b")},
      {"array", R"(["a","b"])", params("a", "b")},
      {"empty texts", R"({"path":"","arg":""})", params("", "")},
      {"empty texts in array", R"(["",""])", params("", "")},
      {"whitespace everywhere", " \t\r\n{ \t\r\n\"path\" \n: \"a\"\r\n,\t\"arg\"  :\"b\" \n} \r\n", params("a", "b")},
      {"array with whitespace", "\n[ \"a\" ,\r\n \"b\" ]\t", params("a", "b")},
      {"extra members of every kind",
       R"({"x":[{"y":null}],"n":null,"t":true,"f":false,"i":-12,"z":0,"d":1.5e+300,"e":2E-3,)"
       R"("o":{},"a":[],"deep":{"k":[1,{"z":[[],{}]}],"q":"w"},"path":"a","arg":"b","after":[1]})",
       params("a", "b")},
      {"names are case-sensitive", R"({"Path":1,"ARG":2,"path":"a","arg":"b"})", params("a", "b")},
      {"names compared after escapes", R"({"p\u0061th":"a","\u0061rg":"b"})", params("a", "b")},
      {"escaped name that only resembles a field", R"({"path\u0000":1,"path":"a","arg":"b"})", params("a", "b")},
      {"repeated names inside a skipped value", R"({"x":{"path":1,"path":2},"path":"a","arg":"b"})",
       params("a", "b")},
      {"repeated unknown members", R"({"x":1,"x":2,"path":"a","arg":"b"})", params("a", "b")},
  });
}

TEST(DecodeStartBody, ResolvesEscapesInTheRecordsStrings) {
  check({
      {"simple escapes", R"({"path":"C:\\dir\/x\"y","arg":"\b\f\n\r\t"})", params(R"(C:\dir/x"y)", "\b\f\n\r\t")},
      {"\\u escapes in either case", R"({"path":"\u00e9\u20AC\u0041","arg":"\u00C9"})",
       params("\xc3\xa9\xe2\x82\xac"
              "A",
              "\xc3\x89")},
      {"surrogate pair", R"({"path":"\ud83d\ude00","arg":"\uD800\uDC00\uDBFF\uDFFF"})",
       params("\xf0\x9f\x98\x80", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf")},
      {"NUL characters are kept", R"({"path":"a\u0000b","arg":"\u0000"})", params("a\0b"s, "\0"s)},
      {"NUL characters in array form", R"(["\u0000","x\u0000"])", params("\0"s, "x\0"s)},
      {"raw UTF-8", "{\"path\":\"\xc3\xa9\",\"arg\":\"\xf0\x9f\x98\x80\xef\xbf\xbf\"}",
       params("\xc3\xa9", "\xf0\x9f\x98\x80\xef\xbf\xbf")},
      {"raw DEL and non-ASCII are no control characters", "[\"\x7f\",\"\xc2\x80\"]", params("\x7f", "\xc2\x80")},
  });
}

// The values of other members are checked only for syntax. Lone surrogates, invalid UTF-8 and
// numbers of any size pass there. Nesting a million arrays or 200000 objects deep must still
// decode and leave path and arg intact.
TEST(DecodeStartBody, SkipsOtherMembersLoosely) {
  check({
      {"lone surrogates", R"({"x":"\ud800 \udc00 \udbff\u0041 \ud800\n","path":"a","arg":"b"})", params("a", "b")},
      {"invalid UTF-8", "{\"x\":\"\xff\xc0\xaf\xed\xa0\x80\",\"path\":\"a\",\"arg\":\"b\"}", params("a", "b")},
      {"invalid UTF-8 in a nested name", "{\"x\":{\"\xfe\":1},\"path\":\"a\",\"arg\":\"b\"}", params("a", "b")},
      {"numbers without range limit", R"({"x":[1e999999,-1e400,123456789012345678901234567890],"path":"a","arg":"b"})",
       params("a", "b")},
      {"1000000 nested arrays",
       "{\"x\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + ",\"path\":\"a\",\"arg\":\"b\"}",
       params("a", "b")},
      {"200000 nested objects",
       [] {
         // path comes before the nest and arg after it, so the decoder must read on correctly once
         // the deep value closes.
         std::string body = "{\"path\":\"a\",\"x\":";
         for (int k = 0; k < 200'000; ++k) body += "{\"k\":";
         body += "[]";
         body += std::string(200'000, '}');
         return body + ",\"arg\":\"b\"}";
       }(),
       params("a", "b")},
  });
}

TEST(DecodeStartBody, ReportsEndOfInput) {
  // In "{\"x\":" followed by a million "[", the five prefix bytes plus the brackets give column
  // 1000005. When the brackets follow "\"x\":" on a second line, the column is 1000004.
  check({
      {"empty body", "", at("EOF while parsing a value", 1, 0)},
      {"whitespace only", " \t\r", at("EOF while parsing a value", 1, 3)},
      {"whitespace over lines", " \n\r\n ", at("EOF while parsing a value", 3, 1)},
      {"after colon", R"({"path":)", at("EOF while parsing a value", 1, 8)},
      {"after colon and blanks", "{\"path\": \n ", at("EOF while parsing a value", 2, 1)},
      {"after comma in the record object", R"({"path":"a",)", at("EOF while parsing a value", 1, 12)},
      {"after comma in the record array", R"(["a",)", at("EOF while parsing a value", 1, 5)},
      {"after colon of a skipped member", R"({"x":)", at("EOF while parsing a value", 1, 5)},
      {"after comma in a skipped array", R"({"x":[1,)", at("EOF while parsing a value", 1, 8)},
      {"inside a literal", "nul", at("EOF while parsing a value", 1, 3)},
      {"inside a skipped literal", R"({"x":tru)", at("EOF while parsing a value", 1, 8)},
      {"after minus", "-", at("EOF while parsing a value", 1, 1)},
      {"after decimal point", "1.", at("EOF while parsing a value", 1, 2)},
      {"after exponent mark", "1e", at("EOF while parsing a value", 1, 2)},
      {"after exponent sign", "1E+", at("EOF while parsing a value", 1, 3)},
      {"inside a path number", R"({"path":-)", at("EOF while parsing a value", 1, 9)},
      {"inside a skipped number after minus", R"({"x":-)", at("EOF while parsing a value", 1, 6)},
      {"inside a skipped number after point", R"({"x":1.)", at("EOF while parsing a value", 1, 7)},
      {"inside a skipped number after exponent", R"({"x":1e-)", at("EOF while parsing a value", 1, 8)},

      {"after opening brace", "{", at("EOF while parsing an object", 1, 1)},
      {"after opening brace and lines", "{\r\n\r\n", at("EOF while parsing an object", 3, 0)},
      {"after a name", R"({"path")", at("EOF while parsing an object", 1, 7)},
      {"after a name and blank", R"({"x" )", at("EOF while parsing an object", 1, 5)},
      {"after a value", R"({"path":"a")", at("EOF while parsing an object", 1, 11)},
      {"after a skipped value", R"({"x":12)", at("EOF while parsing an object", 1, 7)},
      {"after a skipped array", R"({"x":[] )", at("EOF while parsing an object", 1, 8)},
      {"inside a skipped object", R"({"x":{)", at("EOF while parsing an object", 1, 6)},
      {"after a name in a skipped object", R"({"x":{"a")", at("EOF while parsing an object", 1, 9)},
      {"after a value in a skipped object", R"({"x":{"a":1)", at("EOF while parsing an object", 1, 11)},
      {"after a comma in a skipped object", R"({"x":{"a":1,)", at("EOF while parsing an object", 1, 12)},

      {"after opening bracket", "[", at("EOF while parsing a list", 1, 1)},
      {"after first element", R"(["a")", at("EOF while parsing a list", 1, 4)},
      {"after first element, CR LF", "[\"a\"\r\n", at("EOF while parsing a list", 2, 0)},
      {"after first element, CR", "[\"a\"\r", at("EOF while parsing a list", 1, 5)},
      {"after second element", R"(["a","b")", at("EOF while parsing a list", 1, 8)},
      {"inside a skipped array", R"({"x":[)", at("EOF while parsing a list", 1, 6)},
      {"after an element of a skipped array", R"({"x":[1)", at("EOF while parsing a list", 1, 7)},
      {"inside nested skipped arrays over lines", "{\"x\":[\n[\r\n[{},\"]\"", at("EOF while parsing a list", 3, 7)},
      {"1000000 unclosed arrays", "{\"x\":" + std::string(1'000'000, '['),
       at("EOF while parsing a list", 1, 1'000'005)},
      {"1000000 unclosed arrays on their own line", "{\"path\":\"a\",\n\"x\":" + std::string(1'000'000, '['),
       at("EOF while parsing a list", 2, 1'000'004)},

      {"inside a string", "\"", at("EOF while parsing a string", 1, 1)},
      {"inside a whole-body string", "\"abc", at("EOF while parsing a string", 1, 4)},
      {"inside a name", R"({"pa)", at("EOF while parsing a string", 1, 4)},
      {"after a backslash", R"({"path":"a\)", at("EOF while parsing a string", 1, 11)},
      {"inside \\u digits", R"({"path":"\u12)", at("EOF while parsing a string", 1, 13)},
      {"too few bytes for \\u digits even if not hex", R"({"path":"\uZZ)", at("EOF while parsing a string", 1, 13)},
      {"after a leading surrogate", R"({"path":"\ud800)", at("EOF while parsing a string", 1, 15)},
      {"after a leading surrogate and backslash", R"({"path":"\ud800\)", at("EOF while parsing a string", 1, 16)},
      {"inside a skipped string", R"({"x":"abc)", at("EOF while parsing a string", 1, 9)},
      {"inside skipped \\u digits", R"({"x":["\u00)", at("EOF while parsing a string", 1, 11)},
      {"inside a skipped name", R"({"x":{"ab)", at("EOF while parsing a string", 1, 9)},
  });
}

// The column is that of the byte where the problem is found, counting from 1. In {"path" "a"} the
// space is column 8, so the quote at column 9 is where a colon was expected. "expected ident"
// points at the first byte that leaves the literal, e.g. "folse" at column 2. After the array's
// second element only ']' may follow: a comma then ']' is a trailing comma, and any other
// continuation is trailing characters.
TEST(DecodeStartBody, ReportsStructuralErrors) {
  check({
      {"missing colon", R"({"path" "a"})", at("expected `:`", 1, 9)},
      {"missing colon after unknown name", R"({"x"})", at("expected `:`", 1, 5)},
      {"missing colon in a skipped object", R"({"x":{"a" 1}})", at("expected `:`", 1, 11)},
      {"comma instead of colon in a skipped object", R"({"x":{"a",1}})", at("expected `:`", 1, 10)},

      {"missing comma between members", R"({"path":"a" "arg":"b"})", at("expected `,` or `}`", 1, 13)},
      {"bracket closing the record object", R"({"path":"a"])", at("expected `,` or `}`", 1, 12)},
      {"missing comma in a skipped object", R"({"x":{"a":1 "b":2}})", at("expected `,` or `}`", 1, 13)},
      {"after a skipped array", R"({"x":[1]])", at("expected `,` or `}`", 1, 9)},

      {"missing comma in the record array", R"(["a" "b"])", at("expected `,` or `]`", 1, 6)},
      {"semicolon in the record array", "[\"a\"\n;\"b\"]", at("expected `,` or `]`", 2, 1)},
      {"missing comma in a skipped array", R"({"x":[1 2]})", at("expected `,` or `]`", 1, 9)},
      {"brace closing a skipped array", R"({"x":[1})", at("expected `,` or `]`", 1, 8)},

      {"misspelt null", "nul!", at("expected ident", 1, 4)},
      {"misspelt true", "trux", at("expected ident", 1, 4)},
      {"misspelt false", "folse", at("expected ident", 1, 2)},
      {"misspelt path value", R"({"path":nope})", at("expected ident", 1, 10)},
      {"misspelt skipped literal", R"({"x":nulL})", at("expected ident", 1, 9)},

      {"letter as whole body", "x", at("expected value", 1, 1)},
      {"closing bracket as whole body", "  ]", at("expected value", 1, 3)},
      {"leading point", ".5", at("expected value", 1, 1)},
      {"plus sign", "+1", at("expected value", 1, 1)},
      {"byte order mark", "\xef\xbb\xbf{}", at("expected value", 1, 1)},
      {"missing path value", R"({"path":})", at("expected value", 1, 9)},
      {"plus sign as path value", R"({"path":+1})", at("expected value", 1, 9)},
      {"comma as first array element", R"([,"a"])", at("expected value", 1, 2)},
      {"comma as second array element", R"(["a",,])", at("expected value", 1, 6)},
      {"missing skipped value", R"({"x":})", at("expected value", 1, 6)},
      {"trailing comma in a skipped array", R"({"x":[1,]})", at("expected value", 1, 9)},
      {"leading comma in a skipped array", R"({"x":[,]})", at("expected value", 1, 7)},
      {"single quotes in a skipped value", R"({"x":'a'})", at("expected value", 1, 6)},

      {"number as name", R"({1:2})", at("key must be a string", 1, 2)},
      {"leading comma in the record object", R"({,})", at("key must be a string", 1, 2)},
      {"double comma in the record object", R"({"path":"a",,})", at("key must be a string", 1, 13)},
      {"number as name after a member", "{\"path\":\"a\",\n 1:2}", at("key must be a string", 2, 2)},
      {"number as name in a skipped object", R"({"x":{1:2}})", at("key must be a string", 1, 7)},
      {"trailing comma in a skipped object", R"({"x":{"a":1,}})", at("key must be a string", 1, 13)},

      {"trailing comma in the record object", R"({"path":"a",})", at("trailing comma", 1, 13)},
      {"trailing comma in the record object over lines", "{\"path\":\"a\", \r\n }", at("trailing comma", 2, 2)},
      {"trailing comma after the first element", R"(["a",])", at("trailing comma", 1, 6)},
      {"trailing comma after the second element", R"(["a","b",])", at("trailing comma", 1, 10)},
      {"trailing comma after the second element with blanks", "[\"a\",\"b\" ,\n ]", at("trailing comma", 2, 2)},

      {"characters after the object", R"({"path":"a","arg":"b"} x)", at("trailing characters", 1, 24)},
      {"second object", R"({"path":"a","arg":"b"}{})", at("trailing characters", 1, 23)},
      {"characters on a later line", "[\"a\",\"b\"]\r\n\r\n  0", at("trailing characters", 3, 3)},
      {"third array element", R"(["a","b","c"])", at("trailing characters", 1, 10)},
      {"third array element of another kind", R"(["a","b",1])", at("trailing characters", 1, 10)},
      {"comma then end after second element", R"(["a","b",)", at("trailing characters", 1, 9)},
      {"comma then blanks and end after second element", "[\"a\",\"b\",\n ", at("trailing characters", 2, 1)},
      {"other byte after second element", R"(["a","b"x)", at("trailing characters", 1, 9)},
      {"second closing bracket", R"(["a","b"]])", at("trailing characters", 1, 10)},
  });
}

TEST(DecodeStartBody, ReportsStringErrors) {
  check({
      {"bad escape letter", R"({"path":"\x"})", at("invalid escape", 1, 11)},
      {"upper-case U", R"("\U0041")", at("invalid escape", 1, 3)},
      {"bad third hex digit", R"({"path":"\u12G4"})", at("invalid escape", 1, 15)},
      {"bad first hex digit", R"({"path":"\uG234"})", at("invalid escape", 1, 15)},
      {"closing quote among hex digits", R"({"path":"\u12"})", at("invalid escape", 1, 15)},
      {"bad hex digit in trailing surrogate", R"({"path":"\ud800\udcXX"})", at("invalid escape", 1, 21)},
      {"bad escape in a name", R"({"\a":1})", at("invalid escape", 1, 4)},
      {"bad escape in a skipped string", R"({"x":"\q"})", at("invalid escape", 1, 8)},
      {"bad hex digit in a skipped string", R"({"x":"\u00zz"})", at("invalid escape", 1, 12)},
      {"bad escape in a skipped name", "{\"x\":{\n\"\\'\":1}}", at("invalid escape", 2, 3)},

      {"trailing surrogate alone", R"({"path":"\udc00"})", at("lone leading surrogate in hex escape", 1, 15)},
      {"trailing surrogate alone, whole body", R"("\uDFFF")", at("lone leading surrogate in hex escape", 1, 7)},
      {"leading surrogate then other escape", R"({"path":"\ud800\u0041"})",
       at("lone leading surrogate in hex escape", 1, 21)},
      {"two leading surrogates", R"({"arg":"\ud800\udbff"})", at("lone leading surrogate in hex escape", 1, 20)},
      {"surrogate in a name", R"({"\udc00":1})", at("lone leading surrogate in hex escape", 1, 8)},

      {"leading surrogate then quote", R"({"path":"\ud800"})", at("unexpected end of hex escape", 1, 16)},
      {"leading surrogate then letter", R"({"path":"\ud800x"})", at("unexpected end of hex escape", 1, 16)},
      {"leading surrogate then other escape letter", R"({"path":"\ud800\n"})",
       at("unexpected end of hex escape", 1, 17)},
      {"leading surrogate in array element", R"(["\uDBFF\\"])", at("unexpected end of hex escape", 1, 10)},

      {"raw LF in path", "{\"path\":\"a\nb\"}", at("control character (\\u0000-\\u001F) found while parsing a string", 2, 0)},
      {"raw TAB in path", "{\"path\":\"a\tb\"}", at("control character (\\u0000-\\u001F) found while parsing a string", 1, 11)},
      {"raw NUL in arg", "[\"a\",\"\0\"]"s, at("control character (\\u0000-\\u001F) found while parsing a string", 1, 7)},
      {"raw 0x1F in whole body", "\"\x1f\"", at("control character (\\u0000-\\u001F) found while parsing a string", 1, 2)},
      {"raw control in a name", "{\"\x01\":1}", at("control character (\\u0000-\\u001F) found while parsing a string", 1, 3)},
      {"raw control in a skipped string", "{\"x\":\"a\x1f" "b\"}",
       at("control character (\\u0000-\\u001F) found while parsing a string", 1, 8)},
      {"raw CR in a skipped name", "{\"x\":[{\"\r\":1}]}",
       at("control character (\\u0000-\\u001F) found while parsing a string", 1, 9)},

      {"invalid byte in path", "{\"path\":\"\xff\"}", at("invalid unicode code point", 1, 11)},
      {"truncated sequence in path", "{\"path\":\"\xc3\",\"arg\":\"b\"}", at("invalid unicode code point", 1, 11)},
      {"overlong encoding", "{\"path\":\"\xc0\xaf\"}", at("invalid unicode code point", 1, 12)},
      {"encoded surrogate", "{\"arg\":\"\xed\xa0\x80\"}", at("invalid unicode code point", 1, 12)},
      {"beyond U+10FFFF", "[\"\xf4\x90\x80\x80\",\"b\"]", at("invalid unicode code point", 1, 7)},
      {"lone continuation byte in a name", "{\"\x80\":1}", at("invalid unicode code point", 1, 4)},
      {"invalid byte in whole body", "\"\xff\"", at("invalid unicode code point", 1, 3)},
      {"invalid byte in second element", "[\"a\",\"\xfe\"]", at("invalid unicode code point", 1, 8)},
      {"lead byte completed only by an escape", R"({"path":"\u00e9)" "\xc3" R"(\u00a9"})",
       at("invalid unicode code point", 1, 23)},
      {"invalid byte on a later line", "{\"path\":\n\"ok\xff\"}", at("invalid unicode code point", 2, 5)},
      {"control character after invalid byte wins", "{\"path\":\"\xff\x01\"}",
       at("control character (\\u0000-\\u001F) found while parsing a string", 1, 11)},
      {"bad escape after invalid byte wins", "{\"path\":\"\xff\\q\"}", at("invalid escape", 1, 12)},
      {"end of input after invalid byte wins", "{\"path\":\"\xff", at("EOF while parsing a string", 1, 10)},
  });
}

// Syntax errors point at the first byte that breaks the number grammar, e.g. "1.e5" at column 3.
// Range errors come after the whole number is read, at its last byte. "1.8e308" is reported at
// column 7. A 1 plus 309 zeros after "[\"a\"," spans columns 6 to 315. Underflow is no error here:
// 1e-400 reads as 0.0, and skipped members accept any magnitude.
TEST(DecodeStartBody, ReportsNumberErrors) {
  check({
      {"leading zero", "01", at("invalid number", 1, 2)},
      {"negative leading zero", "-01", at("invalid number", 1, 3)},
      {"minus without digit", "-a", at("invalid number", 1, 2)},
      {"double minus", "--1", at("invalid number", 1, 2)},
      {"point without digit", "1.a", at("invalid number", 1, 3)},
      {"point before exponent", "1.e5", at("invalid number", 1, 3)},
      {"exponent without digit", "1ea", at("invalid number", 1, 3)},
      {"exponent sign without digit", "1e+a", at("invalid number", 1, 4)},
      {"leading zero as path value", R"({"path":01})", at("invalid number", 1, 10)},
      {"point without digit as arg value", R"({"path":"a","arg":2.})", at("invalid number", 1, 21)},
      {"leading zero in a skipped value", R"({"x":00})", at("invalid number", 1, 7)},
      {"point without digit in a skipped value", R"({"x":1.})", at("invalid number", 1, 8)},
      {"minus without digit in a skipped value", R"({"x":-})", at("invalid number", 1, 7)},
      {"exponent without digit in a skipped value", R"({"x":[2E]})", at("invalid number", 1, 9)},

      {"whole body too large", "1e400", at("number out of range", 1, 5)},
      {"whole body too small", "-1e400", at("number out of range", 1, 6)},
      {"just beyond the largest double", "1.8e308", at("number out of range", 1, 7)},
      {"huge exponent", "1e99999999999999999999", at("number out of range", 1, 22)},
      {"small mantissa with large exponent", "0.000000000000000000000000000000001e400", at("number out of range", 1, 39)},
      {"path value too large", R"({"path":1e309})", at("number out of range", 1, 13)},
      {"integer too large for a double as arg", "[\"a\",1" + std::string(309, '0') + "]",
       at("number out of range", 1, 315)},
      {"on a later line", "{\"arg\":\"b\",\r\n\"path\":\r\n-2e308}", at("number out of range", 3, 6)},
  });
}

// A missing field is reported at the closing brace, and path is checked before arg. A duplicate is
// reported as soon as the repeated name's closing quote is read, before any colon or value, so a
// truncated or malformed rest still gives the duplicate message. In {"path":"a","path" that quote
// is column 18. Escaped spellings count as the same field. Too few array elements report the
// length at the closing bracket.
TEST(DecodeStartBody, ReportsRecordErrors) {
  check({
      {"empty object", "{}", at("missing field `path`", 1, 2)},
      {"empty object with blanks", "{ \n }", at("missing field `path`", 2, 2)},
      {"only path", R"({"path":"a"})", at("missing field `arg`", 1, 12)},
      {"only arg", R"({"arg":"b"})", at("missing field `path`", 1, 11)},
      {"only unknown members", R"({"x":1,"y":[]})", at("missing field `path`", 1, 14)},
      {"path only over CR LF lines", "{\r\n\"path\":\"a\",\r\n\"x\":1\r\n}", at("missing field `arg`", 4, 1)},
      {"names differing in case", R"({"Path":"a","arg":"b"})", at("missing field `path`", 1, 22)},

      {"path twice", R"({"path":"a","path":"b","arg":"d"})", at("duplicate field `path`", 1, 18)},
      {"path twice, second value not even a string", R"({"path":"a","path":1,"arg":"d"})",
       at("duplicate field `path`", 1, 18)},
      {"path twice, input ending after the name", R"({"path":"a","path")", at("duplicate field `path`", 1, 18)},
      {"path twice, no colon", R"({"path":"a","path"x)", at("duplicate field `path`", 1, 18)},
      {"path twice, blanks before the colon", "{\"path\":\"a\",\"path\" \n :\"b\"}",
       at("duplicate field `path`", 1, 18)},
      {"arg twice", R"({"arg":"d","path":"a","arg":"x"})", at("duplicate field `arg`", 1, 27)},
      {"arg twice, once escaped", "{\"arg\":\"\",\n\"\\u0061rg\":\"\"}", at("duplicate field `arg`", 2, 10)},
      {"path twice, once escaped", R"({"path":"a","p\u0061th":"b"})", at("duplicate field `path`", 1, 23)},

      {"empty array", "[]", at("invalid length 0, expected struct StartParams with 2 elements", 1, 2)},
      {"empty array with blank", "[ ]", at("invalid length 0, expected struct StartParams with 2 elements", 1, 3)},
      {"one element", R"(["a"])", at("invalid length 1, expected struct StartParams with 2 elements", 1, 5)},
      {"one element over lines", "[\n\"a\"\r\n]", at("invalid length 1, expected struct StartParams with 2 elements", 3, 1)},
  });
}

// For a scalar the column is its last byte, e.g. null ending at column 12. For an array or object
// it is the byte just before the opening bracket: {"path":[]} gives column 8, and a '[' that
// starts a line gives column 0. The kind error is raised before later bytes are examined, so
// "12abc" names integer 12 at column 2.
TEST(DecodeStartBody, ReportsTheKindOfAWrongValue) {
  check({
      {"null path", R"({"path":null})", at(not_a_string("null"), 1, 12)},
      {"integer path", R"({"path":1})", at(not_a_string("integer `1`"), 1, 9)},
      {"array path", R"({"path":[]})", at(not_a_string("sequence"), 1, 8)},
      {"array path after blank", R"({"path": ["a"]})", at(not_a_string("sequence"), 1, 9)},
      {"array path at line start", "{\"path\":\n[]}", at(not_a_string("sequence"), 2, 0)},
      {"array path later on a line", "{\n\"path\": [1]}", at(not_a_string("sequence"), 2, 8)},
      {"object path", R"({"path":{}})", at(not_a_string("map"), 1, 8)},
      {"true path", R"({"path":true})", at(not_a_string("boolean `true`"), 1, 12)},
      {"false arg", R"({"path":"a","arg":false})", at(not_a_string("boolean `false`"), 1, 23)},
      {"float arg", R"({"arg":1.5})", at(not_a_string("floating point `1.5`"), 1, 10)},
      {"negative path", R"({"path":-7,"arg":"b"})", at(not_a_string("integer `-7`"), 1, 10)},
      {"first element integer", R"([1,"b"])", at(not_a_string("integer `1`"), 1, 2)},
      {"first element array", R"([["a"],"b"])", at(not_a_string("sequence"), 1, 1)},
      {"second element integer", R"(["a",2])", at(not_a_string("integer `2`"), 1, 6)},
      {"second element object", "[\"a\",\n  {}]", at(not_a_string("map"), 2, 2)},
      {"second element null", "[\"a\", null ]", at(not_a_string("null"), 1, 10)},
      {"wrong value before a later syntax error", R"({"path":1 x)", at(not_a_string("integer `1`"), 1, 9)},

      {"whole-body string", R"("abc")", at(not_a_record(R"(string "abc")"), 1, 5)},
      {"whole-body empty string", R"("")", at(not_a_record(R"(string "")"), 1, 2)},
      {"whole-body null", "null", at(not_a_record("null"), 1, 4)},
      {"whole-body true", " true", at(not_a_record("boolean `true`"), 1, 5)},
      {"whole-body false", "\nfalse", at(not_a_record("boolean `false`"), 2, 5)},
      {"whole-body integer", "1", at(not_a_record("integer `1`"), 1, 1)},
      {"whole-body value followed by junk", "12abc", at(not_a_record("integer `12`"), 1, 2)},
      {"whole-body value followed by junk after point", "1.5.3", at(not_a_record("floating point `1.5`"), 1, 3)},
  });
}

// Integers that fit in unsigned or signed 64 bits are named as integers. Anything with a point or
// exponent, "-0", or an integer outside both ranges is floating point, and whole values get ".0".
// Exponent form starts at 1e16 and below 1e-5: 1e15 prints as 1000000000000000.0 but 1e16 as 1e16,
// and 0.00001 stays while 0.000001 becomes 1e-6.
TEST(DecodeStartBody, NamesNumbersLikeTheirKind) {
  const auto case_for = [](std::string number, std::string found) {
    // The number is the whole body and the kind is reported at its last byte, so the column equals
    // the body length.
    const int column = static_cast<int>(number.size());
    return DecodeCase{"number " + number, number, at(not_a_record(found), 1, column)};
  };
  check({
      case_for("0", "integer `0`"),
      case_for("42", "integer `42`"),
      case_for("-5", "integer `-5`"),
      case_for("18446744073709551615", "integer `18446744073709551615`"),
      case_for("-9223372036854775808", "integer `-9223372036854775808`"),
      case_for("-0", "floating point `-0.0`"),
      case_for("-0.0", "floating point `-0.0`"),
      case_for("0.0", "floating point `0.0`"),
      case_for("1.0", "floating point `1.0`"),
      case_for("0.5", "floating point `0.5`"),
      case_for("1e20", "floating point `1e20`"),
      case_for("1E2", "floating point `100.0`"),
      case_for("1e+2", "floating point `100.0`"),
      case_for("2.50", "floating point `2.5`"),
      case_for("-123.456", "floating point `-123.456`"),
      case_for("0.1", "floating point `0.1`"),
      case_for("0.3", "floating point `0.3`"),
      case_for("1e15", "floating point `1000000000000000.0`"),
      case_for("1e16", "floating point `1e16`"),
      case_for("1.5e16", "floating point `1.5e16`"),
      case_for("123456789.125", "floating point `123456789.125`"),
      case_for("0.0001", "floating point `0.0001`"),
      case_for("0.00001", "floating point `0.00001`"),
      case_for("0.000001", "floating point `1e-6`"),
      case_for("1.5e-7", "floating point `1.5e-7`"),
      case_for("-2.5E-10", "floating point `-2.5e-10`"),
      case_for("18446744073709551616", "floating point `1.8446744073709552e19`"),
      case_for("-9223372036854775809", "floating point `-9.223372036854776e18`"),
      case_for("12345678901234567890123", "floating point `1.2345678901234568e22`"),
      case_for("1.7976931348623157e308", "floating point `1.7976931348623157e308`"),
      case_for("5e-324", "floating point `5e-324`"),
      case_for("1e-400", "floating point `0.0`"),
      case_for("-1e-400", "floating point `-0.0`"),
      case_for("0e999999999999", "floating point `0.0`"),
      case_for("0.1e1", "floating point `1.0`"),
  });
}

TEST(DecodeStartBody, QuotesStringsWithEscapesInMessages) {
  check({
      {"quote, backslash and named escapes",
       R"("a\"b\\c\td\re\nf\u0000g/")",
       at(not_a_record(R"(string "a\"b\\c\td\re\nf\0g/")"), 1, 26)},
      {"other control characters", R"("\u0001\b\f\u001f\u007f\u0085")",
       at(not_a_record(R"(string "\u{1}\u{8}\u{c}\u{1f}\u{7f}\u{85}")"), 1, 30)},
      {"invisible characters", R"("\u00a0\u00ad\u200b\u2028\u3000\ufeff\ue000\ufffe")",
       at(not_a_record(R"(string "\u{a0}\u{ad}\u{200b}\u{2028}\u{3000}\u{feff}\u{e000}\u{fffe}")"), 1, 50)},
      {"printable text as it is", "\"\xc3\xa9 \\u20ac'x \\ud83d\\ude00\"",
       at(not_a_record("string \"\xc3\xa9 \xe2\x82\xac'x \xf0\x9f\x98\x80\""), 1, 26)},
      {"supplementary private use", R"("\udbc0\udc00")", at(not_a_record(R"(string "\u{100000}")"), 1, 14)},
  });
}

// Every proper prefix of a body that uses each construct must fail with an end-of-input message at its end,
// reading nothing past it.
TEST(DecodeStartBody, TruncatedBodiesEndInEofMessages) {
  // The body uses skipped literals, a signed number with fraction and exponent, escapes including
  // a surrogate pair, an empty array and raw multi-byte UTF-8. It has no line break.
  const std::string body =
      R"({"x":[null,true,false,-1.5e+3,0,{"k":"\u00e9\ud800\\"},[]],"path":"\ud83d\ude00 \u0041\n",)"
      "\"arg\":\"\xc3\xa9\"}";
  // The whole body must decode, so each failure below comes only from the cut.
  ASSERT_TRUE(decode_start_body(body).ok());
  // Length 0 is the empty body, and body.size() itself is excluded, so exactly the strict prefixes
  // are tried.
  for (std::size_t length = 0; length < body.size(); ++length) {
    const std::string_view prefix(body.data(), length);
    SCOPED_TRACE("prefix [" + printable(prefix) + "]");
    const Result<StartParams, std::string> result = decode_exact_copy(prefix);
    ASSERT_FALSE(result.ok());
    // rfind starting at position 0 can only match at the start, so it returns 0 exactly when the
    // message begins with "EOF while parsing ".
    EXPECT_EQ(result.error().rfind("EOF while parsing ", 0), 0u) << result.error();
    const std::string suffix = " at line 1 column " + std::to_string(length);
    EXPECT_TRUE(result.error().ends_with(suffix)) << result.error();
  }
}

}  // namespace
}  // namespace varnu
