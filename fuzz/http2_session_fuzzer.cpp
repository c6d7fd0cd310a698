// Fuzzes the HTTP/2 server session over nghttp2's memory interface: the client preface, then the fuzzer's
// bytes as frames, fed in chunks of fuzzed sizes. Completed requests go through the route table; their
// replies are submitted one chunk later, so streams the peer resets meanwhile are answered too.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "service/hub/helper_api/http/http2_session.hpp"
#include "service/hub/helper_api/http/http_limits.hpp"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void answer(varnu::Http2Session& session, std::vector<varnu::Http2Request>& pending) {
  for (varnu::Http2Request& request : pending) {
    if (request.body) VARNU_FUZZ_CHECK(request.body.value().size() <= varnu::http_limits::kMaxBodyBytes);
    varnu::CollectedBody body(std::move(request.body));
    varnu::HelperRequest helper{std::move(request.method), std::move(request.target), std::move(request.content_type),
                                request.has_origin, std::move(request.hosts), &body};
    const varnu::Reply reply = varnu::fuzz::run_routes(helper);
    VARNU_FUZZ_CHECK(varnu::fuzz::is_route_status(reply.status));
    session.submit_reply(request.stream_id, reply);
  }
  pending.clear();
}

bool drain(varnu::Http2Session& session) {
  std::string out;
  for (int round = 0; round < 64; ++round) {
    out.clear();
    if (!session.collect_output(out, 16 * 1024)) return false;
    if (out.empty()) break;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnu::fuzz::Cursor in(data, size);
  const std::size_t chunk = in.byte() % 64 + 1;
  const std::string frames = std::string(kPreface) + in.rest();

  varnu::Http2Session session;
  std::vector<varnu::Http2Request> pending;
  for (std::size_t offset = 0; offset < frames.size() && session.is_alive(); offset += chunk) {
    const std::size_t count = std::min(chunk, frames.size() - offset);
    const bool ok = session.receive(reinterpret_cast<const std::uint8_t*>(frames.data()) + offset, count);
    answer(session, pending);
    for (varnu::Http2Request& request : session.take_completed_requests()) pending.push_back(std::move(request));
    if (!drain(session) || !ok) break;
  }
  answer(session, pending);
  drain(session);
  return 0;
}
