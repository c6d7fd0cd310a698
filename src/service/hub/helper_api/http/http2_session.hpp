#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/common/result.hpp"
#include "service/hub/helper_api/routing/reply.hpp"

struct nghttp2_session;

namespace varnu {

// A complete HTTP/2 request, ready for the route table.
struct Http2Request {
  std::int32_t stream_id = 0;
  std::string method;
  std::string target;
  std::optional<std::string> content_type;
  bool has_origin = false;
  std::vector<std::string> hosts;
  Result<std::string, std::string> body = std::string{};
};

// The server side of one HTTP/2 connection over nghttp2's memory interface. It owns no socket: the connection
// feeds it what it reads, collects what it must write, and hands the requests it gathers to the routes.
class Http2Session {
 public:
  Http2Session();
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Processes received bytes. False when the peer broke the protocol badly enough to end the connection;
  // what must still be sent (GOAWAY) is then in the output.
  bool receive(const std::uint8_t* data, std::size_t size);

  // Requests completed by the bytes received so far, in the order they completed.
  std::vector<Http2Request> take_completed_requests();

  void submit_reply(std::int32_t stream_id, const Reply& reply);

  // Appends pending frames to `out`, up to about `limit` bytes. False on an internal failure.
  bool collect_output(std::string& out, std::size_t limit);

  // False once the session has nothing more to read or write: the connection can be closed.
  bool is_alive() const;
  bool has_open_streams() const { return !streams_.empty(); }

 private:
  struct Stream;
  struct Callbacks;

  Stream* find_stream(std::int32_t stream_id);
  void complete_request(std::int32_t stream_id, Stream& stream);

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<Http2Request> completed_;
};

}  // namespace varnu
