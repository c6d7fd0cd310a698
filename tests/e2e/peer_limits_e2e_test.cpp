// Peers that abuse HTTP/2 lose their own connection, promptly and without being read from, while the service
// goes on serving everyone else; peers that leave a request unfinished lose theirs at the time limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/e2e/raw_http2.hpp"
#include "support/e2e/service_process.hpp"

namespace varnu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::uint32_t kCancel = 0x8;
constexpr std::size_t kMaxFrameSize = 16384;

class PeerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.wait_until_serving()) << "the service did not start serving"; }

  ServiceProcess service_{VARNU_SERVICE_EXECUTABLE};
};

struct AbuseCase {
  std::string name;
  // The bytes of round `round`; each round is sent whole, so frames are never cut short.
  std::function<std::string(std::size_t round)> round_bytes;
  std::size_t rounds;
  // A flood of frames that each call for an answer must be stopped while the peer reads nothing: otherwise the
  // answers pile up in the service, or the connection stays open for as long as the peer likes.
  bool closed_before_the_peer_reads;
};

std::string repeat(std::size_t count, const std::function<std::string(std::size_t)>& item) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += item(i);
  return out;
}

// Header fields far beyond any limit, cut into HEADERS and then CONTINUATION frames that never end the block.
std::string endless_header_block_round(std::size_t round) {
  std::string block = round == 0 ? h2::request_header_block("GET", "/ping") : std::string{};
  while (block.size() < kMaxFrameSize) block += h2::literal_header_field("x-padding", std::string(100, 'a'));
  block.resize(kMaxFrameSize);
  return round == 0 ? h2::frame(h2::kHeaders, h2::kEndStream, 1, block) : h2::frame(h2::kContinuation, 0, 1, block);
}

TEST_F(PeerLimitsTest, AbusiveConnectionIsClosedWhileOthersAreServed) {
  const std::string ping_request = h2::request_header_block("GET", "/ping");
  const AbuseCase cases[] = {
      {"rapid reset: requests cancelled as soon as they are sent",
       [&](std::size_t round) {
         return repeat(100, [&](std::size_t i) {
           const auto stream_id = static_cast<std::uint32_t>(1 + 2 * (round * 100 + i));
           return h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, stream_id, ping_request) +
                  h2::rst_stream_frame(stream_id, kCancel);
         });
       },
       200, false},
      {"SETTINGS flood", [](std::size_t) { return repeat(1000, [](std::size_t) { return h2::settings_frame(); }); },
       8000, true},
      {"PING flood",
       [](std::size_t round) { return repeat(1000, [&](std::size_t i) { return h2::ping_frame(round * 1000 + i); }); },
       4000, true},
      {"header block that never ends", endless_header_block_round, 1000, false},
  };

  // A keep-alive client that was there before the abuse and stays through all of it.
  h2::RawPeer bystander;
  ASSERT_TRUE(bystander.connected());
  ASSERT_EQ(bystander.http1_status(kPing), 200);

  for (const AbuseCase& abuse : cases) {
    SCOPED_TRACE(abuse.name);
    h2::RawPeer abuser;
    ASSERT_TRUE(abuser.connected());
    const auto deadline = Clock::now() + 20s;
    ASSERT_EQ(abuser.send_all(std::string(h2::kPreface) + h2::settings_frame(), deadline), h2::RawPeer::Sent::All);

    bool closed = false;
    std::size_t round = 0;
    for (; round < abuse.rounds && !closed; ++round) {
      const h2::RawPeer::Sent sent = abuser.send_all(abuse.round_bytes(round), deadline);
      ASSERT_NE(sent, h2::RawPeer::Sent::Stalled)
          << "the service stopped reading after " << round << " rounds but kept the connection open";
      closed = sent == h2::RawPeer::Sent::Closed;
    }
    if (abuse.closed_before_the_peer_reads) {
      EXPECT_TRUE(closed) << "all " << abuse.rounds << " rounds were taken and the connection is still open";
    }
    EXPECT_TRUE(closed || abuser.wait_until_closed(10s)) << "the connection is still open after " << round
                                                         << " rounds";

    EXPECT_EQ(bystander.http1_status(kPing), 200) << "the bystander's connection was not served";
    const std::vector<RawResponse> fresh = exchange_raw(std::string(kPing));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh.front().status, 200) << "a new connection was not served";
  }
}

// A chunk's size line (with its extensions) and a trailer are no body bytes, so no body limit counts them; the
// bytes held unparsed are bounded instead. A peer that makes one of them endless loses its connection long
// before it has sent 16 MiB, the same whether the body was read by a route or skipped after the reply.
TEST_F(PeerLimitsTest, EndlessChunkLineOrTrailerLosesItsConnection) {
  const std::string start_head =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string stop_head = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string name;
    std::string opening;  // followed by 'a' without end
  } cases[] = {
      {"chunk extension of a start body", start_head + "2;e="},
      {"trailer of a start body", start_head + "2\r\n{}\r\n0\r\nx-t: "},
      {"trailer of a body skipped after a stop", stop_head + "0\r\nx-t: "},
  };
  const std::string filler(64 * 1024, 'a');
  constexpr std::size_t kRounds = 256;  // 16 MiB
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h2::RawPeer peer;
    ASSERT_TRUE(peer.connected());
    const auto deadline = Clock::now() + 20s;
    ASSERT_EQ(peer.send_all(c.opening, deadline), h2::RawPeer::Sent::All);
    h2::RawPeer::Sent sent = h2::RawPeer::Sent::All;
    std::size_t round = 0;
    for (; round < kRounds && sent == h2::RawPeer::Sent::All; ++round) sent = peer.send_all(filler, deadline);
    EXPECT_EQ(sent, h2::RawPeer::Sent::Closed) << "after " << round << " rounds of 64 KiB";
  }
  const std::vector<RawResponse> fresh = exchange_raw(std::string(kPing));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh.front().status, 200);
}

// Peers that start a request and never finish it lose their connection when the limit for that part passes.
// All of them wait at once, each against its own clock.
TEST_F(PeerLimitsTest, UnfinishedRequestsLoseTheirConnectionAtTheLimits) {
  const std::string h2_block = h2::request_header_block("POST", "/start") +
                               h2::literal_header_field("content-type", "application/json");
  struct SlowPeer {
    std::string name;
    std::string opening;
    int limit_seconds;
  };
  const SlowPeer peers[] = {
      {"HTTP/1.1 header never finished", "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 10},
      {"HTTP/1.1 body never finished",
       "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
       "{\"path\":",
       30},
      {"HTTP/2 body never finished",
       std::string(h2::kPreface) + h2::settings_frame() + h2::frame(h2::kHeaders, h2::kEndHeaders, 1, h2_block) +
           h2::frame(h2::kData, 0, 1, "{\"path\":"),
       30},
      // The stop is served on another thread while the connection already waits for the rest of the start.
      {"HTTP/2 body never finished, beside a stop",
       std::string(h2::kPreface) + h2::settings_frame() +
           h2::frame(h2::kHeaders, h2::kEndStream | h2::kEndHeaders, 1, h2::request_header_block("POST", "/stop")) +
           h2::frame(h2::kHeaders, h2::kEndHeaders, 3, h2_block) + h2::frame(h2::kData, 0, 3, "{\"path\":"),
       30},
  };

  std::vector<std::unique_ptr<h2::RawPeer>> connections;
  const auto started = Clock::now();
  for (const SlowPeer& peer : peers) {
    connections.push_back(std::make_unique<h2::RawPeer>());
    ASSERT_TRUE(connections.back()->connected());
    ASSERT_EQ(connections.back()->send_all(peer.opening, started + 10s), h2::RawPeer::Sent::All) << peer.name;
  }
  for (std::size_t i = 0; i < std::size(peers); ++i) {
    SCOPED_TRACE(peers[i].name);
    const auto limit = std::chrono::seconds(peers[i].limit_seconds);
    const bool closed = connections[i]->wait_until_closed(
        std::chrono::duration_cast<std::chrono::milliseconds>(started + limit + 15s - Clock::now()));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_TRUE(closed) << "still open after " << waited.count() << " ms";
    EXPECT_GE(waited, limit - 1s) << "closed before its limit";
  }
}

}  // namespace
}  // namespace varnu::testing
