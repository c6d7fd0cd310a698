#include "service/hub/launch_control/command_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace varnu {
namespace {

// The splitting that the C runtime and CommandLineToArgvW apply to the arguments after the program name:
// white space separates outside quotes; 2n backslashes + quote give n backslashes and toggle quoting;
// 2n+1 backslashes + quote give n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> split_arguments(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return arguments;
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument.push_back('"');
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument.push_back('"');  // "" inside quotes: a literal quote (this encoder never writes it)
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        argument.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) argument.push_back(line[i++]);
      }
    }
    arguments.push_back(std::move(argument));
  }
}

struct EncodingCase {
  std::string arg;
  std::string encoded;
};

TEST(CommandLineEncoding, EncodesEachArgumentAsTheTableSays) {
  const std::vector<EncodingCase> cases = {
      {"", R"("")"},
      {"plain", "plain"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {" ", R"(" ")"},
      {"a\"b", R"(a\"b)"},
      {"\"", R"(\")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(a\b)", R"(a\b)"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      {R"(a\\\"b c)", R"("a\\\\\\\"b c")"},
      {R"(end\)", R"(end\)"},
      {R"(end\\)", R"(end\\)"},
      {R"(with space\)", R"("with space\\")"},
      {R"(with space\\)", R"("with space\\\\")"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {"\\", "\\"},
      {"\\ ", R"("\ ")"},
      {" \\", R"(" \\")"},
      {"\"\\", R"(\"\)"},
      {"\"\\ ", R"("\"\ ")"},
      {"ünïcödé text", "\"ünïcödé text\""},
      {"new\nline", "new\nline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("arg: [" + c.arg + "]");
    EXPECT_EQ(encode_command_line_argument(c.arg), c.encoded);
    const std::vector<std::string> split = split_arguments(c.encoded);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0], c.arg);
  }
}

TEST(CommandLineEncoding, CommandLineIsQuotedPathSpaceEncodedArgument) {
  EXPECT_EQ(build_command_line(R"(C:\tools\child.exe)", ""), R"("C:\tools\child.exe" "")");
  EXPECT_EQ(build_command_line(R"(C:\my tools\child.exe)", "a b"), R"("C:\my tools\child.exe" "a b")");
  EXPECT_EQ(build_command_line("child", R"(x\"y)"), R"("child" x\\\"y)");
}

// Any argument made of the characters that matter comes back unchanged and whole.
TEST(CommandLineEncoding, RandomArgumentsSplitBackUnchanged) {
  std::mt19937 random(12345);
  const std::string alphabet = "ab \t\\\"";
  for (int round = 0; round < 5000; ++round) {
    std::string arg(random() % 12, ' ');
    for (char& c : arg) c = alphabet[random() % alphabet.size()];
    SCOPED_TRACE("arg: [" + arg + "]");
    const std::vector<std::string> split = split_arguments(encode_command_line_argument(arg));
    ASSERT_EQ(split.size(), 1u);
    ASSERT_EQ(split[0], arg);
  }
}

}  // namespace
}  // namespace varnu
