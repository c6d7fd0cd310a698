// Fuzzes route dispatch on a parsed request: any method, target, Content-Type, Host list, Origin and body.
// The reply must be one the routes define, the body must be read at most once, and a start must only reach
// the operation with the parameters its body decodes to.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "service/hub/helper_api/start_request/start_body_decoder.hpp"

namespace {

using varnu::fuzz::Cursor;

class OnceBody final : public varnu::RequestBody {
 public:
  OnceBody(std::string bytes, bool fails) : bytes_(std::move(bytes)), fails_(fails) {}
  boost::asio::awaitable<varnu::Result<std::string, std::string>> read_all() override {
    VARNU_FUZZ_CHECK(!taken_);
    taken_ = true;
    if (fails_) co_return varnu::failure(std::string("error reading a body from connection: fuzzed"));
    co_return bytes_;
  }
  bool taken() const { return taken_; }

 private:
  std::string bytes_;
  bool fails_;
  bool taken_ = false;
};

std::string pick(Cursor& in, std::initializer_list<const char*> choices) {
  const std::uint8_t choice = in.byte();
  if (choice < choices.size()) return *(choices.begin() + choice);
  return in.piece(64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cursor in(data, size);
  varnu::HelperRequest request;
  request.method = pick(in, {"GET", "POST", "HEAD", "PUT", "get"});
  request.target = pick(in, {"/ping", "/start", "/stop", "/logs", "/start?x=1", "http://127.0.0.1/start", "*"});
  if (in.flag()) request.content_type = pick(in, {"application/json", "application/json; charset=utf-8", "text/plain"});
  request.has_origin = (in.byte() & 7) == 7;
  const int hosts = in.byte() & 3;
  for (int i = 0; i < hosts; ++i) request.hosts.push_back(pick(in, {"127.0.0.1:48732", "localhost", "127.0.0.1"}));
  const bool body_fails = (in.byte() & 15) == 15;
  const std::string body_bytes = in.rest();
  OnceBody body(body_bytes, body_fails);
  request.body = &body;

  const varnu::Reply reply = varnu::fuzz::run_routes(request);
  VARNU_FUZZ_CHECK(varnu::fuzz::is_route_status(reply.status));
  if (reply.status == 200 && reply.body.rfind("started:", 0) == 0) {
    VARNU_FUZZ_CHECK(request.method == "POST" && body.taken() && !body_fails);
    auto decoded = varnu::decode_start_body(body_bytes);
    VARNU_FUZZ_CHECK(decoded && reply.body == "started:" + decoded.value().path);
  }
  if (reply.status == 200 && reply.body == varnu::fuzz::fake_digest()) VARNU_FUZZ_CHECK(request.method == "GET");
  // Only the start route reads a body.
  if (body.taken()) VARNU_FUZZ_CHECK(request.method == "POST");
  return 0;
}
