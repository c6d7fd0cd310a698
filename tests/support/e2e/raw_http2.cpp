/*
 * Builds HTTP/2 frames and HPACK header blocks byte by byte, and drives a raw TCP connection to
 * the service that sends without reading. The frame builders all go through frame(), which
 * prepends the nine-byte header. The header builders use literal fields with static-table names
 * and no Huffman coding. RawPeer owns one socket: send_all writes under a deadline,
 * wait_until_closed drains until the service closes, and http1_status sends an HTTP/1.1 request
 * and parses the reply with parse_responses.
 */
#include "support/e2e/raw_http2.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/e2e/service_process.hpp"

namespace varnu::testing::h2 {
namespace {

// Big-endian, most significant byte first: 0x01020304 appends 01 02 03 04.
void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// An HPACK integer with an N-bit prefix; `first` carries the bits above the prefix.
void append_hpack_integer(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
  // limit is the largest value the prefix holds with all prefix bits set: 15 for 4 bits, 127 for
  // 7.
  const std::size_t limit = (std::size_t{1} << prefix_bits) - 1;
  if (value < limit) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  // Larger values fill the prefix and continue in 7-bit groups, low group first, each with the
  // high bit set except the last. With a 5-bit prefix, 1337 gives first|31, then 1306 written as
  // 0x9a (26 plus the continuation bit) and 10.
  out.push_back(static_cast<char>(first | limit));
  value -= limit;
  while (value >= 128) {
    out.push_back(static_cast<char>((value % 128) | 0x80));
    value /= 128;
  }
  out.push_back(static_cast<char>(value));
}

// A 7-bit length prefix with the Huffman bit clear, then the raw bytes.
void append_hpack_string(std::string& out, std::string_view text) {
  append_hpack_integer(out, 0x00, 7, text.size());
  out.append(text);
}

// Waits until the socket has something to read (or an end); false once the deadline has passed.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  // Recomputes the time left on every pass, so a poll that times out or is interrupted leads to
  // false once the deadline is reached. A hang-up or error also counts as readable, which lets the
  // caller's recv see the end.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) > 0) return true;
  }
}

}  // namespace

// The nine-byte frame header is a 24-bit payload length, the type, the flags, then the stream id
// with the reserved top bit cleared. A 6-byte payload starts 00 00 06.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id, std::string_view payload) {
  std::string out;
  out.reserve(9 + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  append_u32(out, stream_id & 0x7fffffff);
  out.append(payload);
  return out;
}

// Each setting is a 16-bit id followed by a 32-bit value, six bytes per entry, on stream 0; an
// empty list gives an empty SETTINGS frame.
std::string settings_frame(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xff));
    append_u32(payload, value);
  }
  return frame(kSettings, 0, 0, payload);
}

std::string window_update_frame(std::uint32_t stream_id, std::uint32_t increment) {
  std::string payload;
  append_u32(payload, increment);
  return frame(kWindowUpdate, 0, stream_id, payload);
}

std::string rst_stream_frame(std::uint32_t stream_id, std::uint32_t error_code) {
  std::string payload;
  append_u32(payload, error_code);
  return frame(kRstStream, 0, stream_id, payload);
}

// The 64-bit payload goes out as its high then its low 32 bits, eight bytes on stream 0 without
// the ACK flag.
std::string ping_frame(std::uint64_t payload) {
  std::string bytes;
  append_u32(bytes, static_cast<std::uint32_t>(payload >> 32));
  append_u32(bytes, static_cast<std::uint32_t>(payload));
  return frame(kPing, 0, 0, bytes);
}

std::string request_header_block(std::string_view method, std::string_view path) {
  std::string block;
  block.push_back(static_cast<char>(method == "POST" ? 0x83 : 0x82));  // static table: :method GET / POST
  block.push_back(static_cast<char>(0x86));                            // :scheme http
  // Literal without indexing, with the name taken from static-table entry 4 (:path); the 4-bit
  // prefix leaves the pattern bits zero.
  append_hpack_integer(block, 0x00, 4, 4);                             // :path, name from the static table
  append_hpack_string(block, path);
  append_hpack_integer(block, 0x00, 4, 1);  // :authority
  append_hpack_string(block, "127.0.0.1:48732");
  return block;
}

std::string literal_header_field(std::string_view name, std::string_view value) {
  std::string field(1, '\0');  // literal without indexing, new name
  append_hpack_string(field, name);
  append_hpack_string(field, value);
  return field;
}

// fd_ stays negative when the connection failed; connected() reports that, and no socket option is
// set.
RawPeer::RawPeer(int receive_buffer) : fd_(connect_to_service(receive_buffer)) {
  if (fd_ < 0) return;
  timeval send_wait{0, 200 * 1000};  // send_all checks its deadline between waits
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
}

RawPeer::~RawPeer() {
  if (fd_ >= 0) ::close(fd_);
}

// Each blocking send waits at most the 200 ms send timeout before EAGAIN, so the deadline is
// checked between attempts. MSG_NOSIGNAL turns a write to a closed connection into an error result
// instead of SIGPIPE. Any error other than a wait or an interruption counts as Closed.
RawPeer::Sent RawPeer::send_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (std::chrono::steady_clock::now() >= deadline) return Sent::Stalled;
      continue;
    }
    return Sent::Closed;
  }
  return Sent::All;
}

bool RawPeer::wait_until_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[64 * 1024];
  for (;;) {
    if (!wait_readable(fd_, deadline)) return false;
    const ssize_t read = ::recv(fd_, buffer, sizeof buffer, 0);
    // recv returning 0 is an orderly close, and a hard error such as a reset counts as closed too;
    // the data received is discarded.
    if (read == 0 || (read < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// The send and the read each get the full timeout, and the read clock starts only after the send.
// Bytes accumulate and are reparsed after each recv until one whole response appears; a close or
// error before that gives 0.
int RawPeer::http1_status(std::string_view request, std::chrono::milliseconds timeout) {
  if (send_all(request, std::chrono::steady_clock::now() + timeout) != Sent::All) return 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  char buffer[4096];
  for (;;) {
    const std::vector<RawResponse> responses = parse_responses(received);
    if (!responses.empty()) return responses.front().status;
    if (!wait_readable(fd_, deadline)) return 0;
    const ssize_t read = ::recv(fd_, buffer, sizeof buffer, 0);
    if (read <= 0) return 0;
    received.append(buffer, static_cast<std::size_t>(read));
  }
}

}  // namespace varnu::testing::h2
