#include "service/hub/helper_api/start_request/media_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnu {
namespace {

using namespace std::string_literals;

void expect_all(const std::vector<std::string>& values, bool expected) {
  for (const std::string& value : values) {
    SCOPED_TRACE("Content-Type [" + value + "]");
    EXPECT_EQ(is_json_content_type(value), expected);
  }
}

TEST(IsJsonContentType, AcceptsJsonWithAnyLetterCase) {
  expect_all({"application/json", "APPLICATION/JSON", "Application/Json", "aPpLiCaTiOn/jSoN"}, true);
}

TEST(IsJsonContentType, AcceptsWellFormedParametersWhateverTheirValues) {
  expect_all(
      {
          "application/json;charset=utf-8",
          "application/json; charset=latin1",
          "application/json;   charset=UTF-8",
          "application/json;charset=\"utf-8\"",
          "application/json;charset=\"utf-8\"   ",
          "application/json;a=\"x\" ;b=c",
          "application/json;a=\"x\";  b=c",
          "application/json;a=b;c=d",
          "application/json;a=b; c=d",
          "application/json;charset=",     // empty token run at the very end
          "application/json;a=b;",         // ';' at the very end
          "application/json;",             // ';' at the very end
          "application/json;   ",          // ';' followed only by blanks
          "application/json;a=\"x\";",     // ';' after a quoted value at the very end
          "application/json;a=\"\"\"",     // a quote right after the opening one is content
          "application/json;a=\"x;y=z\"",  // ';' and '=' inside a quoted string
          "application/json;a=\"\\\"",     // a backslash is plain content
          "application/json;a=\" \"",
          "application/json;a=\"~!@#$%^&*()<>[]{}\"",
          "application/json;!#$%&'*+-.^_`|~09AZaz=!#$%&'*+-.^_`|~09AZaz",
      },
      true);
}

TEST(IsJsonContentType, UsesTheSubtypeUpToItsLastPlusAsKey) {
  expect_all({"application/json+x", "application/json+", "application/json+json", "application/json+x;charset=utf-8",
              "application/JSON+XML"},
             true);
  expect_all({"application/vnd+json", "application/+json", "application/json+x+y", "application/x+json+z",
              "application/jsonx", "application/jso"},
             false);
}

TEST(IsJsonContentType, RefusesOtherTypesAndSubtypes) {
  expect_all({"text/plain", "text/json", "application/x-json", "application/xml", "*/*", "application/*",
              "json/application", "applications/json", "application/"},
             false);
}

TEST(IsJsonContentType, RefusesMalformedTypeOrSubtype) {
  expect_all(
      {
          "",
          "application",
          "json",
          "/json",
          "/",
          "application /json",
          " application/json",
          "application/ json",
          "application/json ",
          "application/json\t",
          "\tapplication/json",
          "application//json",
          "application/json/x",
          "application/;json",
          "application/;",
          "application/json,text/plain",
          "appli(cation/json",
          "application/js\"on",
          "application/json;charset=utf-8, text/plain",
      },
      false);
}

TEST(IsJsonContentType, RefusesMalformedParameters) {
  expect_all(
      {
          "application/json ; charset=utf-8",  // blank before ';'
          "application/json;charset",          // no '='
          "application/json;charset ",
          "application/json;charset =utf-8",
          "application/json; charset =utf-8",
          "application/json;=utf-8",            // empty name
          "application/json;char set=utf-8",
          "application/json;\tcharset=utf-8",   // TAB is no blank
          "application/json;charset= utf-8",
          "application/json;charset=utf-8 ",     // blank after a token run
          "application/json;charset=utf-8 ;a=b",
          "application/json;a=;b=c",             // empty token run before ';'
          "application/json;a=b=c",
          "application/json;a=b\"c\"",
          "application/json;a=\"x",              // end inside a quoted string
          "application/json;a=\"",
          "application/json;a=\"\"",             // the second quote is content, so still open
          "application/json;a=\"x\"y",           // only blanks may follow a quoted string
          "application/json;a=\"x\" y",
          "application/json;a=\"x\"\"",
          "application/json;a=\"\t\"",           // TAB is no content byte
          "application/json;;",
          "application/json; ;",
          "application/json;a=b;;",
          "application/json;a=(b)",
          "application/json;a=b,c",
      },
      false);
}

TEST(IsJsonContentType, RefusesBytesOutsideVisibleAscii) {
  expect_all(
      {
          "application/json\x7f",
          "application/json;a=\"\x7f\"",
          "application/json;a=\"\x80\"",
          "application/j\xc3\xa9son",
          "application/json;a=\"\xc3\xa9\"",
          "application/json\r\n",
          "application/json\n",
          "application/js\0on"s,
          "application/json\0"s,
      },
      false);
}

}  // namespace
}  // namespace varnu
