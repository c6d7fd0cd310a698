#pragma once

#include <chrono>
#include <cstddef>

namespace varnu::http_limits {

// The HTTP layer's own rules, chosen so that idle, slow or oversized clients cannot starve the others.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;        // request line and header fields together
// Received bytes held unparsed: a header, a chunk's size line with its extensions, a trailer. Those last two
// count toward no body limit, so without this bound a peer could make them as long as it likes.
inline constexpr std::size_t kMaxUnparsedBytes = kMaxHeaderBytes + 64 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;        // a start body far larger is not legitimate
inline constexpr std::size_t kMaxDrainedBodyBytes = 1024 * 1024; // unread bodies skipped to keep a connection
inline constexpr std::chrono::seconds kIdleTimeout{60};          // keep-alive wait for the next request
inline constexpr std::chrono::seconds kHeaderTimeout{10};        // from a request's first byte to its last header
inline constexpr std::chrono::seconds kBodyTimeout{30};          // to receive a whole body
inline constexpr std::chrono::seconds kWriteTimeout{30};         // to send one reply
inline constexpr std::chrono::seconds kLingerTimeout{2};         // reading what a client still sends after a
inline constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;  // refusal, so it gets to read the reply
inline constexpr unsigned kMaxConcurrentStreams = 100;           // HTTP/2 streams per connection
inline constexpr std::size_t kStartThreads = 4;                  // start handlers running at once

}  // namespace varnu::http_limits
