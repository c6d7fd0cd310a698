// End-to-end tests of the start request's decoding over HTTP/1.1 and HTTP/2: content types, the exact 400
// texts, chunked and HTTP/2 bodies, the body limit, and a valid body reaching the start operation.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "service/hub/launch_control/allowed_digest.hpp"
#include "support/e2e/service_process.hpp"

namespace varnu::testing {
namespace {

// Every reply these tests check carries exactly this content type, including the 415 refusals and
// the 400 decoding errors.
constexpr const char* kText = "text/plain; charset=utf-8";

class StartRequestTest : public ::testing::Test {
 protected:
  // service_ is built before SetUp runs, so the process is already launched here; a test ends
  // before sending anything if the service never begins serving.
  void SetUp() override { ASSERT_TRUE(service_.wait_until_serving()) << "the service did not start serving"; }

  // POSTs the body (from a file, so any bytes go through) with curl; returns the final reply.
  static RawResponse post_start(const std::string& body, const std::string& curl_arguments) {
    // mkstemp replaces the six X's in place, so path then names a new unique file. Writing the
    // body there lets --data-binary send it byte for byte, newlines included, with no shell
    // quoting.
    char path[] = "/tmp/varnu-start-body-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    std::ofstream(path, std::ios::binary) << body;
    // -i puts the status line and headers in the output so parse_responses can read them;
    // --max-time stops a hung exchange after 20 s.
    const CommandResult result =
        run_command("curl -sS -i --max-time 20 " + curl_arguments + " --data-binary @" + path +
                    " http://127.0.0.1:48732/start");
    std::remove(path);
    std::vector<RawResponse> responses = parse_responses(result.output);
    // The last parsed response is the final reply, since curl may also print an interim one. If
    // nothing parsed, a default RawResponse comes back and the status check fails.
    return responses.empty() ? RawResponse{} : responses.back();
  }

  ServiceProcess service_{VARNU_SERVICE_EXECUTABLE};
};

TEST_F(StartRequestTest, RefusalsReachTheClientByteForByte) {
  const std::string refused_type = "The request's content-type is not supported";
  // The body the start route returns, with status 200, for a path it cannot read: nothing appears
  // between "is:" and the period, and the allowed digest follows.
  const std::string missing_file_refusal =
      "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
      "applications with the SHA256 hash: " + std::string(AllowedDigest) + ".";
  struct Case {
    std::string name;
    std::string body;
    std::string headers;
    int status;
    std::string reply;
  };
  // A blank before ';' makes the type unsupported, while an empty Content-Type header still
  // reaches the JSON decoder. A two-element array decodes like the object.
  const std::vector<Case> cases = {
      {"text/plain", R"({"path":"a","arg":"b"})", "-H 'Content-Type: text/plain'", 415, refused_type},
      {"blank before ;", R"({"path":"a","arg":"b"})", "-H 'Content-Type: application/json ; charset=utf-8'", 415,
       refused_type},
      {"empty object", "{}", "-H 'Content-Type: application/json'", 400,
       "Request body deserialize error: missing field `path` at line 1 column 2"},
      {"not JSON", "hello", "-H 'Content-Type: application/json'", 400,
       "Request body deserialize error: expected value at line 1 column 1"},
      {"no content type, empty body", "", "-H 'Content-Type:'", 400,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {"chunked array of one", R"(["a"])", "-H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked'", 400,
       "Request body deserialize error: invalid length 1, expected struct StartParams with 2 elements at line 1 "
       "column 5"},
      {"valid body, missing file", "{\"path\":\"/nonexistent/program\",\n \"arg\":\"x\"}",
       "-H 'Content-Type: application/json; charset=utf-8'", 200, missing_file_refusal},
      {"valid chunked array", R"(["/nonexistent/program", "x"])",
       "-H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked'", 200, missing_file_refusal},
  };
  // Each case runs over plain HTTP/1.1 and then over HTTP/2 with no upgrade. The empty protocol
  // leaves a leading space in the curl arguments, which the shell ignores.
  for (const std::string protocol : {"", "--http2-prior-knowledge"}) {
    for (const Case& c : cases) {
      // HTTP/2 has no chunked framing: curl sends the body in DATA frames instead.
      if (!protocol.empty() && c.headers.find("chunked") != std::string::npos) continue;
      SCOPED_TRACE((protocol.empty() ? "HTTP/1.1 " : "HTTP/2 ") + c.name);
      const RawResponse response = post_start(c.body, protocol + " " + c.headers);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.header("content-type"), kText);
      EXPECT_EQ(response.body, c.reply);
    }
  }
}

TEST_F(StartRequestTest, BodiesOverOneMebibyteAreCutAtTheLimit) {
  const std::string expected = "Request body read error: error reading a body from connection: body limit exceeded";
  // A valid object padded with a skipped member to just over the limit.
  const std::string oversized = R"({"path":"a","arg":"b","x":")" + std::string(1024 * 1024, 'a') + "\"}";
  for (const std::string arguments :
       {"-H 'Content-Type: application/json'", "-H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked'",
        "--http2-prior-knowledge -H 'Content-Type: application/json'"}) {
    SCOPED_TRACE(arguments);
    // The empty Expect header keeps curl from waiting for a 100-continue, so the body goes out at
    // once and the 400 is the only reply.
    const RawResponse response = post_start(oversized, arguments + " -H 'Expect:'");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, expected);
  }
  // Just under the limit is decoded as usual.
  const std::string largest = R"({"path":"/nonexistent","arg":"b","x":")" +
                              std::string(1024 * 1024 - 40, 'a') + "\"}";
  ASSERT_LE(largest.size(), 1024u * 1024u);
  // 200 because decoding succeeds and the start route then refuses /nonexistent.
  EXPECT_EQ(post_start(largest, "-H 'Content-Type: application/json'").status, 200);
  EXPECT_EQ(post_start(largest, "--http2-prior-knowledge -H 'Content-Type: application/json'").status, 200);
}

TEST_F(StartRequestTest, BrokenChunkedBodyIsABodyReadFailure) {
  // The first 5-byte chunk is read, then "zz" is not a hex chunk size, so reading fails partway
  // through the body.
  const auto responses = exchange_raw(
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\n[\"a\",\r\nzz\r\n");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 400);
  EXPECT_EQ(responses[0].body, "Request body read error: error reading a body from connection: bad chunk");
  // After a body whose framing broke, the connection cannot carry another request, so the reply
  // asks to close it.
  EXPECT_EQ(responses[0].header("connection"), "close");
}

}  // namespace
}  // namespace varnu::testing
