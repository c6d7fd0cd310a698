// Micro-benchmarks of the start request's decoding: the body decoder on a typical body and on a 1 MiB body
// made of members it skips, the whole route condition (Content-Type check, body, decoding), and the
// Content-Type check alone.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "service/hub/helper_api/start_request/decode_start_params.hpp"
#include "service/hub/helper_api/start_request/media_type.hpp"
#include "service/hub/helper_api/start_request/start_body_decoder.hpp"

namespace {

const std::string kTypicalBody =
    R"({"path": "C:\\Program Files\\Varnu\\VarnuClient.exe", "arg": "--session 4f1c2a --port 50211"})";

// About 1 MiB of members that are skipped (strings with escapes, numbers, literals, nested arrays and
// objects), then the two members that count.
std::string skipped_members_body() {
  std::string body = "{";
  for (int i = 0; body.size() < 1024 * 1024 - 200; ++i) {
    body += "\"member" + std::to_string(i) +
            R"(": {"text": "skip \"me\" \u00e9 \n", "numbers": [1, -2.5e3, 0.125, 1E-7], "flags": [true, false, null], "deep": [[[{"a": []}]]]}, )";
  }
  body += R"("path": "/opt/varnu/client", "arg": "x"})";
  return body;
}

void BM_decode_start_body_typical(benchmark::State& state) {
  for (auto _ : state) {
    auto params = varnu::decode_start_body(kTypicalBody);
    benchmark::DoNotOptimize(params);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTypicalBody.size()));
}
BENCHMARK(BM_decode_start_body_typical);

void BM_decode_start_body_1MiB_skipped(benchmark::State& state) {
  const std::string body = skipped_members_body();
  if (!varnu::decode_start_body(body)) state.SkipWithError("the 1 MiB body does not decode");
  for (auto _ : state) {
    auto params = varnu::decode_start_body(body);
    benchmark::DoNotOptimize(params);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_decode_start_body_1MiB_skipped)->Unit(benchmark::kMicrosecond);

// The route condition as the route table runs it: a coroutine over a body already collected.
void BM_decode_start_params_typical(benchmark::State& state) {
  boost::asio::io_context io_context;
  for (auto _ : state) {
    varnu::CollectedBody body{std::string(kTypicalBody)};
    varnu::HelperRequest request;
    request.method = "POST";
    request.target = "/start";
    request.content_type = "application/json";
    request.body = &body;
    bool decoded = false;
    auto decode = [&request, &decoded]() -> boost::asio::awaitable<void> {
      auto result = co_await varnu::decode_start_params(request);
      decoded = result.ok();
    };
    boost::asio::co_spawn(io_context, decode(), boost::asio::detached);
    io_context.restart();
    io_context.run();
    if (!decoded) state.SkipWithError("typical body refused");
  }
}
BENCHMARK(BM_decode_start_params_typical);

void BM_is_json_content_type(benchmark::State& state, const char* value) {
  const std::string text = value;
  for (auto _ : state) {
    bool json = varnu::is_json_content_type(text);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK_CAPTURE(BM_is_json_content_type, plain, "application/json");
BENCHMARK_CAPTURE(BM_is_json_content_type, charset, "application/json; charset=utf-8");
BENCHMARK_CAPTURE(BM_is_json_content_type, not_json, "text/plain; charset=utf-8");

}  // namespace

BENCHMARK_MAIN();
