// End-to-end tests of the Helper API: the real executable, real sockets, real clients (curl, nghttp, raw bytes).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "service/hub/launch_control/allowed_digest.hpp"
#include "support/e2e/service_process.hpp"

namespace varnu::testing {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kMethodNotAllowed = "HTTP method not allowed";

// Each test gets its own ServiceProcess started from the executable the build names, and SetUp
// stops the test before its body if that process never reaches serving.
class HelperApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.wait_until_serving()) << "the service did not start serving"; }

  ServiceProcess service_{VARNU_SERVICE_EXECUTABLE};
};

// The three wire protocols that every route case is sent over; Http2 uses prior knowledge, so
// there is no upgrade round trip.
enum class Protocol { Http11, Http10, Http2 };

// Label for SCOPED_TRACE; the trailing return only serves compilers that do not treat the switch
// as exhaustive.
std::string protocol_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::Http11: return "HTTP/1.1";
    case Protocol::Http10: return "HTTP/1.0";
    case Protocol::Http2: return "HTTP/2";
  }
  return {};
}

// One request through curl; the reply as curl received it (status line, headers, body).
RawResponse curl(Protocol protocol, const std::string& method, const std::string& path,
                 const std::string& extra_arguments = {}) {
  // -i puts the status line and headers into the output so parse_responses can read them;
  // --max-time bounds a request that hangs.
  std::string command = "curl -sS -i --max-time 10 ";
  if (protocol == Protocol::Http10) command += "--http1.0 ";
  if (protocol == Protocol::Http2) command += "--http2-prior-knowledge ";
  // HEAD goes through -I rather than -X so that curl itself expects no body; parse_responses is
  // told the same, so it does not look for body bytes.
  command += method == "HEAD" ? "-I " : "-X " + method + " ";
  // The path is pasted verbatim inside single quotes, so the caller's bytes reach curl unchanged
  // unless they hold a quote.
  command += extra_arguments + " 'http://127.0.0.1:48732" + path + "'";
  const CommandResult result = run_command(command);
  // Only the last parsed response is kept, so an interim reply that curl prints before the final
  // one is skipped; no output at all gives a default-constructed RawResponse.
  std::vector<RawResponse> responses = parse_responses(result.output, method == "HEAD");
  if (responses.empty()) return {};
  return responses.back();
}

// One row of the route table: content_type also fixes the number of content-type headers at one
// (or zero), and curl_arguments go before the URL.
struct RouteCase {
  std::string method;
  std::string path;
  int status;
  std::optional<std::string> content_type;
  std::optional<std::string> body;  // nullopt: not compared
  std::string curl_arguments = {};
};

TEST_F(HelperApiTest, RoutesAnswerAlikeOverHttp1AndHttp2) {
  const std::string digest(AllowedDigest);
  // The table pins the routing rules: /ping matches with a trailing slash, a deeper segment or a
  // query, but not with other letter case or a longer name, and every other method/path pair gets
  // 405 rather than 404; HEAD on /ping is refused too.
  const std::vector<RouteCase> cases = {
      {"GET", "/ping", 200, kText, digest},
      {"GET", "/ping/", 200, kText, digest},
      {"GET", "/ping/anything", 200, kText, digest},
      {"GET", "/ping?x=1", 200, kText, digest},
      {"GET", "/PING", 405, kText, kMethodNotAllowed},
      {"GET", "/pingx", 405, kText, kMethodNotAllowed},
      {"HEAD", "/ping", 405, kText, ""},
      {"POST", "/ping", 405, kText, kMethodNotAllowed},
      {"PUT", "/stop", 405, kText, kMethodNotAllowed},
      {"GET", "/start", 405, kText, kMethodNotAllowed},
      {"DELETE", "/logs", 405, kText, kMethodNotAllowed},
      {"PUT", "/anything", 405, kText, kMethodNotAllowed},
      {"GET", "/", 405, kText, kMethodNotAllowed},
      {"GET", "/nowhere/at/all", 405, kText, kMethodNotAllowed},
      {"POST", "/stop", 200, kText, "", "--data-binary 'not read by the route'"},
      {"GET", "/logs", 200, "text/plain", std::nullopt},
      {"POST", "/start/extra", 200, kText, std::nullopt,
       "-H 'Content-Type: application/json' --data-binary '{\"path\":\"\",\"arg\":\"\"}'"},
  };
  // Every case runs under every protocol against the same running service, so /stop and /start are
  // each served three times.
  for (Protocol protocol : {Protocol::Http11, Protocol::Http10, Protocol::Http2}) {
    for (const RouteCase& route : cases) {
      SCOPED_TRACE(protocol_name(protocol) + " " + route.method + " " + route.path);
      const RawResponse response = curl(protocol, route.method, route.path, route.curl_arguments);
      EXPECT_EQ(response.status, route.status);
      EXPECT_EQ(response.header("content-type"), route.content_type);
      // Counting catches a duplicated content-type header, which a single-value lookup would not
      // reveal.
      EXPECT_EQ(response.count("content-type"), route.content_type ? 1u : 0u);
      if (route.body) {
        EXPECT_EQ(response.body, *route.body);
      }
      // Date is required on every reply, including the 405s, and Server and Allow must never
      // appear.
      EXPECT_TRUE(response.header("date").has_value());
      EXPECT_FALSE(response.header("server").has_value());
      EXPECT_FALSE(response.header("allow").has_value());
    }
  }
}

// Requests that clients would normalise are sent as raw bytes.
TEST_F(HelperApiTest, RawRequestTargetsAreMatchedByteForByte) {
  const std::string digest(AllowedDigest);
  struct RawCase {
    std::string request_line;
    int status;
    std::string body;
  };
  // Matching works on the raw target: a doubled slash and a percent-encoded target are not
  // normalised into /ping, an absolute-form target matches by its path with the query ignored, a
  // target without a leading slash still reaches /ping, and asterisk-form OPTIONS is refused.
  const std::vector<RawCase> cases = {
      {"GET //ping HTTP/1.1", 405, kMethodNotAllowed},
      {"GET /%70ing HTTP/1.1", 405, kMethodNotAllowed},
      {"GET http://127.0.0.1:48732/ping HTTP/1.1", 200, digest},
      {"GET http://127.0.0.1:48732/ping?x=1 HTTP/1.1", 200, digest},
      {"GET ping HTTP/1.1", 200, digest},
      {"OPTIONS * HTTP/1.1", 405, kMethodNotAllowed},
  };
  for (const RawCase& raw : cases) {
    SCOPED_TRACE(raw.request_line);
    // The Host header keeps the HTTP/1.1 request well formed; exactly one reply is expected.
    const auto responses = exchange_raw(raw.request_line + "\r\nHost: 127.0.0.1:48732\r\n\r\n");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, raw.status);
    EXPECT_EQ(responses[0].body, raw.body);
  }
}

TEST_F(HelperApiTest, PingReplyCarriesExactlyContentTypeLengthAndDate) {
  const auto responses = exchange_raw("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:48732\r\n\r\n");
  ASSERT_EQ(responses.size(), 1u);
  std::vector<std::string> names;
  // Names are sorted so that header order does not matter, and the comparison also rules out any
  // Connection or Server header.
  for (const auto& header : responses[0].headers) names.push_back(header.first);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "date"}));
  // /ping sends the digest as its body, so the content length must equal the digest's byte length.
  EXPECT_EQ(responses[0].header("content-length"), "64");
}

TEST_F(HelperApiTest, HeadIsRefusedWithoutABody) {
  // Two requests on one connection: the HEAD reply must not carry its body, or the second reply would be
  // read from the wrong bytes.
  const auto responses = exchange_raw(
      "HEAD /ping HTTP/1.1\r\nHost: localhost\r\n\r\nGET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n", 2);
  ASSERT_GE(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 405);
  // The length still advertises the refusal text even though no body bytes follow it.
  EXPECT_EQ(responses[0].header("content-length"), std::to_string(std::string(kMethodNotAllowed).size()));
}

TEST_F(HelperApiTest, PipelinedRequestsAreAnsweredInOrder) {
  // Five requests in one write: a POST to /ping whose 5-byte body must be consumed, a chunked body
  // on /stop, and Connection: close on the last, so that replies come back in order and no body
  // byte is read as a request.
  const std::string request_bytes =
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
      "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto responses = exchange_raw(request_bytes, 5);
  ASSERT_EQ(responses.size(), 5u);
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].body, std::string(AllowedDigest));
  EXPECT_EQ(responses[1].status, 405);
  EXPECT_EQ(responses[2].status, 200);
  EXPECT_EQ(responses[2].header("content-type"), "text/plain");
  EXPECT_EQ(responses[3].status, 200);
  EXPECT_EQ(responses[3].body, "");
  EXPECT_EQ(responses[4].status, 200);
}

TEST_F(HelperApiTest, Http10KeepAliveIsHonoured) {
  const auto responses = exchange_raw(
      "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /ping HTTP/1.0\r\n\r\n", 2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].header("connection"), "keep-alive");
  EXPECT_EQ(responses[1].body, std::string(AllowedDigest));
}

TEST_F(HelperApiTest, NonLocalRequestsAreRefused) {
  struct GuardCase {
    std::string headers;
    int status;
  };
  // Any Origin header is refused, even one naming the service itself or null; Host must be the
  // loopback name or address, localhost in any letter case, with no port or the service port; a
  // request without Host is served.
  const std::vector<GuardCase> cases = {
      {"Origin: http://127.0.0.1:48732\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:48732\r\n", 403},
      {"Host: 127.0.0.1:80\r\n", 403},
      {"Host: LOCALHOST:48732\r\n", 200},
      {"Host: localhost\r\n", 200},
      {"Host: 127.0.0.1\r\n", 200},
      {"", 200},
  };
  for (const GuardCase& guard : cases) {
    SCOPED_TRACE(guard.headers);
    // Connection: close gives each case its own connection, with exactly one reply.
    const auto responses = exchange_raw("GET /ping HTTP/1.1\r\n" + guard.headers + "Connection: close\r\n\r\n");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, guard.status);
    if (guard.status == 403) {
      EXPECT_EQ(responses[0].header("content-type"), kText);
    }
  }
  // The same over HTTP/2, where the host travels as :authority.
  EXPECT_EQ(curl(Protocol::Http2, "GET", "/ping", "-H 'Origin: https://example.com'").status, 403);
  // --connect-to sends the request to loopback while the URL keeps the foreign name, so :authority
  // carries it; -w prints only the status code.
  const CommandResult rebound = run_command(
      "curl -sS -o /dev/null -w '%{http_code}' --http2-prior-knowledge --connect-to evil.example:48732:127.0.0.1:48732 "
      "http://evil.example:48732/ping");
  EXPECT_EQ(rebound.output, "403");
}

TEST_F(HelperApiTest, NghttpClientGetsThePing) {
  // nghttp prints only the body, so its whole output must equal the digest.
  const CommandResult result = run_command("nghttp --timeout=10 http://127.0.0.1:48732/ping");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, std::string(AllowedDigest));
}

TEST_F(HelperApiTest, ExpectContinueIsAnsweredBeforeTheStartBodyIsSent) {
  const int fd = connect_to_service();
  ASSERT_GE(fd, 0);
  const std::string body = R"({"path":"","arg":""})";
  const std::string head = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // MSG_NOSIGNAL makes a closed socket return an error instead of raising SIGPIPE in the test
  // process.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char interim[64] = {};
  // The interim reply is expected whole and alone from one recv, before any body byte is sent; the
  // receive timeout keeps this from blocking forever.
  const ssize_t read = ::recv(fd, interim, sizeof interim - 1, 0);
  EXPECT_EQ(std::string(interim, read > 0 ? static_cast<std::size_t>(read) : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
  char final_reply[4096] = {};
  // One recv of up to 4095 bytes is taken as the entire final reply.
  const ssize_t final_read = ::recv(fd, final_reply, sizeof final_reply - 1, 0);
  ::close(fd);
  const auto responses = parse_responses(std::string(final_reply, final_read > 0 ? final_read : 0));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 200);
}

TEST_F(HelperApiTest, ClientsThatResetBeforeBeingServedDoNotDisturbServing) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = connect_to_service();
    ASSERT_GE(fd, 0);
    // Linger on with a zero timeout makes close abort the connection with a reset instead of a
    // normal close, before the service has read anything.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);  // sends RST
  }
  // After 50 reset connections a fresh request must still be served.
  EXPECT_EQ(curl(Protocol::Http11, "GET", "/ping").status, 200);
}

TEST_F(HelperApiTest, MalformedAndOversizedRequestsAreRefusedByTheHttpLayer) {
  // An unknown protocol version is refused with 400.
  EXPECT_EQ(exchange_raw("GET /ping HTTP/9.9\r\n\r\n").at(0).status, 400);
  // A 20000-byte header line exceeds the header size limit, which gives 431.
  const std::string huge_header = "GET /ping HTTP/1.1\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange_raw(huge_header).at(0).status, 431);
  // Without chunked as the last transfer coding the body has no known end: one 400, and neither the stop nor a
  // request made of its body bytes is served.
  for (const std::string coding : {"gzip", "chunked, gzip"}) {
    SCOPED_TRACE(coding);
    // The GET after the head would become a second request if the body framing were guessed; a
    // single reply within three seconds shows the connection ended with the 400.
    const std::vector<RawResponse> replies = exchange_raw(
        "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding +
            "\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        2, std::chrono::seconds(3));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
  }
  // The service keeps serving.
  EXPECT_EQ(curl(Protocol::Http11, "GET", "/ping").status, 200);
}

// The port held by another socket: the service says why on standard error and ends abnormally.
TEST(HelperApiListener, BindFailureIsFatal) {
  // This is a plain test, not the fixture, because the fixture would start the service and take
  // the port first.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;  // earlier tests leave connections in TIME_WAIT on the port
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kServicePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding and listening on loopback at the service port keeps the port held while the service
  // starts.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ServiceProcess service(VARNU_SERVICE_EXECUTABLE);
  // The service is given ten seconds to end on its own.
  const std::optional<ProcessOutcome> outcome = service.wait_for_exit(std::chrono::seconds(10));
  ::close(holder);
  ASSERT_TRUE(outcome.has_value()) << "the service kept running without its listener";
  // The exit must be abnormal, by SIGABRT, with the exact bind error text on standard error.
  EXPECT_FALSE(outcome->exited && outcome->exit_code == 0);
  EXPECT_EQ(outcome->signal, SIGABRT);
  EXPECT_NE(outcome->standard_error.find("error binding to 127.0.0.1:48732: error creating server listener: "
                                         "Address already in use (os error 98)\n"),
            std::string::npos)
      << outcome->standard_error;
}

}  // namespace
}  // namespace varnu::testing
