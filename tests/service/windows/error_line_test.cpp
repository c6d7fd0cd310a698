/*
 * Checks how an OS error is turned into a single log line. quote_message wraps a message in double
 * quotes and escapes double quote, backslash, line feed, carriage return and tab with a backslash,
 * keeping every other byte as is. format_error_line builds "Error: <call> failed: code <code>,
 * category <category>, message <quoted>" and ends it with one line feed.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/windows/error_line.hpp"

namespace varnu::service {
namespace {

// One case: a name for SCOPED_TRACE, the raw message, and the quoted form it must become.
struct QuoteCase {
  const char* name;
  std::string message;
  std::string quoted;
};

TEST(QuoteMessage, EscapesQuoteBackslashAndLineBreaksAndTabs) {
  // The "escaped already" case shows that an existing backslash is doubled and not treated as an
  // escape, and the UTF-8, control and single quote cases show that bytes outside the five escaped
  // ones pass through unchanged.
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "The service process could not connect to the service controller.",
       R"("The service process could not connect to the service controller.")"},
      {"double quote", R"(a "b" c)", R"("a \"b\" c")"},
      {"backslash", R"(C:\Windows\System32)", R"("C:\\Windows\\System32")"},
      {"line feed", "one\ntwo", R"("one\ntwo")"},
      {"carriage return", "one\rtwo", R"("one\rtwo")"},
      {"tab", "one\ttwo", R"("one\ttwo")"},
      {"all together", "\\\"\n\r\t", R"("\\\"\n\r\t")"},
      {"escaped already", R"(\n)", R"("\\n")"},
      {"utf-8 kept", "Der Dienst \xc3\xa4\xe2\x82\xac", "\"Der Dienst \xc3\xa4\xe2\x82\xac\""},
      {"other control kept", std::string("a\x01" "b\x7f", 4), std::string("\"a\x01" "b\x7f\"", 6)},
      {"single quote kept", "it's", R"("it's")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_message(c.message), c.quoted);
  }
}

TEST(FormatErrorLine, NamesTheCallAndCarriesCodeCategoryAndQuotedMessageInOrder) {
  // The three fields of OsError appear in the line in their declared order: the call, then the
  // code, then the category.
  const OsError error{"Windows call StartServiceCtrlDispatcherW", 1063, "win32"};
  EXPECT_EQ(format_error_line(error, "The service process could not connect to the service controller."),
            "Error: Windows call StartServiceCtrlDispatcherW failed: code 1063, category win32, message \"The "
            "service process could not connect to the service controller.\"\n");
}

TEST(FormatErrorLine, IsOneLineEndingInOneLineFeedWhateverTheMessage) {
  const OsError error{"Windows call StartServiceCtrlDispatcherW", 13, "win32"};
  // Because quoting turns every raw line feed and carriage return in the message into a
  // two-character escape, the only raw line feed left is the final one, which the next two checks
  // confirm.
  const std::string line = format_error_line(error, "first line\r\nsecond \"line\"\r\n\tthird\\");
  EXPECT_EQ(line,
            "Error: Windows call StartServiceCtrlDispatcherW failed: code 13, category win32, message \"first "
            "line\\r\\nsecond \\\"line\\\"\\r\\n\\tthird\\\\\"\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(FormatErrorLine, WritesTheCodeAsASignedDecimal) {
  // A negative code is written with its minus sign, so the code is printed as signed and not
  // converted to unsigned.
  const OsError error{"call", -2147023829, "win32"};
  EXPECT_EQ(format_error_line(error, ""), "Error: call failed: code -2147023829, category win32, message \"\"\n");
}

}  // namespace
}  // namespace varnu::service
