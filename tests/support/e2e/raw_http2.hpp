#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// HTTP/2 frames written by hand and a client socket that writes without reading: what a misbehaving peer
// needs, which no well-behaved client library would produce.
namespace varnu::testing::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

enum FrameFlag : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

inline constexpr std::uint16_t kInitialWindowSize = 0x4;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, std::string_view payload);
std::string settings_frame(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries = {});
std::string window_update_frame(std::uint32_t stream_id, std::uint32_t increment);
std::string rst_stream_frame(std::uint32_t stream_id, std::uint32_t error_code);
std::string ping_frame(std::uint64_t payload);

// HPACK without Huffman coding or indexing: a request's pseudo-header fields (Host 127.0.0.1:48732), and one
// literal field.
std::string request_header_block(std::string_view method, std::string_view path);
std::string literal_header_field(std::string_view name, std::string_view value);

// A connection to the service that writes what it is given and reads only when asked to.
class RawPeer {
 public:
  // receive_buffer > 0 shrinks the socket's receive buffer, so the service's writes stall sooner.
  explicit RawPeer(int receive_buffer = 0);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return fd_ >= 0; }

  enum class Sent { All, Stalled, Closed };
  // Sends all the bytes. Stalled: the service took no more before the deadline; Closed: it closed the
  // connection (reset or broken pipe).
  Sent send_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);

  // Reads and drops everything until the service closes the connection; false when it is still open at the
  // timeout.
  bool wait_until_closed(std::chrono::milliseconds timeout);

  // HTTP/1.1 on this connection: sends the request and reads one reply framed by Content-Length; the status,
  // 0 when none arrived within the timeout.
  int http1_status(std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
};

}  // namespace varnu::testing::h2
