/*
 * Wraps an nghttp2 server session. Bytes given to receive drive the static callbacks, which build
 * one Stream per request stream, fill its request from headers and data, and move it to a
 * completed list when the request ends or its body overflows the limit. The caller takes the
 * completed requests, handles them, and passes each reply back through submit_reply, which queues
 * headers and a body provider reading from the Stream. collect_output then drains the frames
 * nghttp2 has ready. Streams are erased when nghttp2 closes them, so every lookup by id tolerates
 * a missing stream.
 */
#include "service/hub/helper_api/http/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "service/hub/helper_api/http/http_date.hpp"
#include "service/hub/helper_api/http/http_limits.hpp"

namespace varnu {
using namespace http_limits;

struct Http2Session::Stream {
  Http2Request request;
  // Sum of name and value sizes only, pseudo-headers included: a 10-byte name with a 20-byte value
  // adds 30.
  std::size_t header_bytes = 0;
  bool body_over_limit = false;
  // Set once the request is handed out; later headers and data for the stream are then ignored.
  bool completed = false;
  std::string request_method;  // kept after the request itself was handed to the routes
  std::string reply_body;
  // Offset in reply_body of the next byte read_reply_body copies.
  std::size_t reply_sent = 0;
};

namespace {

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// user_data is the Http2Session given to nghttp2_session_server_new.
Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

}  // namespace

struct Http2Session::Callbacks {
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only a request header block creates state; a trailer block returns here and leaves the
    // existing Stream in place.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_unique<Stream>();
    stream->request.stream_id = frame->hd.stream_id;
    // Assigning by id replaces any earlier Stream kept under the same id.
    self(user_data).streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                       std::size_t name_size, const std::uint8_t* value_data, std::size_t value_size, std::uint8_t,
                       void* user_data) {
    Stream* stream = self(user_data).find_stream(frame->hd.stream_id);
    if (!stream || stream->completed) return 0;  // trailers are ignored
    stream->header_bytes += name_size + value_size;
    if (stream->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    const std::string_view name = view(name_data, name_size);
    const std::string_view value = view(value_data, value_size);
    Http2Request& request = stream->request;
    if (name == ":method") {
      // A repeated :method or :path overwrites the earlier value.
      request.method = value;
    } else if (name == ":path") {
      request.target = value;
    } else if (name == ":authority" || name == "host") {
      request.hosts.emplace_back(value);
    } else if (name == "content-type") {
      // The first content-type wins; repeats are ignored.
      if (!request.content_type) request.content_type = std::string(value);
    } else if (name == "origin") {
      request.has_origin = true;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t size, void* user_data) {
    Http2Session& session = self(user_data);
    Stream* stream = session.find_stream(stream_id);
    if (!stream || stream->completed) return 0;
    // Reached only while the stream is incomplete, so the body has not yet been replaced by the
    // failure below.
    std::string& body = stream->request.body.value();
    // A chunk is refused when it would take the body past the limit; a body exactly at the limit
    // passes.
    if (body.size() + size > kMaxBodyBytes) {
      // Answer at once rather than buffer or wait for the rest; later data on the stream is dropped.
      stream->request.body = failure(std::string("error reading a body from connection: body limit exceeded"));
      // This sets completed, so later chunks and the END_STREAM flag are skipped by the checks
      // here and in on_frame_recv.
      session.complete_request(stream_id, *stream);
      return 0;
    }
    body.append(view(data, size));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // A request ends on END_STREAM, carried by its header block when there is no body, otherwise
    // by its last DATA frame.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      Http2Session& session = self(user_data);
      if (Stream* stream = session.find_stream(frame->hd.stream_id)) {
        if (!stream->completed) session.complete_request(frame->hd.stream_id, *stream);
      }
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Http2Session& session = self(user_data);
    // Any reply pending for the stream goes with it; submit_reply and the callbacks then find no
    // Stream and return.
    session.streams_.erase(stream_id);
    // A request reset before it was handed out is never dispatched.
    auto& completed = session.completed_;
    completed.erase(std::remove_if(completed.begin(), completed.end(),
                                   [&](const Http2Request& request) { return request.stream_id == stream_id; }),
                    completed.end());
    return 0;
  }

  static ssize_t read_reply_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    // length is the room nghttp2 offers: a 40,000-byte reply with 16,384 offered goes out as
    // 16,384, 16,384 and 7,232 bytes, the last call setting EOF.
    const std::size_t count = std::min(length, stream.reply_body.size() - stream.reply_sent);
    std::memcpy(buffer, stream.reply_body.data() + stream.reply_sent, count);
    stream.reply_sent += count;
    if (stream.reply_sent == stream.reply_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }
};

Http2Session::Http2Session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  // The callbacks object is needed only while the session is created and is deleted right after.
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
  // this becomes the user_data every callback receives, so the Http2Session must stay at its
  // address for the session's life.
  nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
                                              static_cast<std::uint32_t>(kMaxHeaderBytes)}};
  // Only queued here; the settings leave with the first collect_output.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

Http2Session::Stream* Http2Session::find_stream(std::int32_t stream_id) {
  auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second.get();
}

// The method is copied first because moving the request out empties it, and submit_reply still
// needs to know whether it was HEAD.
void Http2Session::complete_request(std::int32_t stream_id, Stream& stream) {
  stream.completed = true;
  stream.request_method = stream.request.method;
  Http2Request request = std::move(stream.request);
  request.stream_id = stream_id;
  completed_.push_back(std::move(request));
}

bool Http2Session::receive(const std::uint8_t* data, std::size_t size) {
  const ssize_t consumed = nghttp2_session_mem_recv(session_, data, size);
  // An error or partly consumed input both count as failure; Http2Connection then closes the
  // socket without flushing.
  return consumed >= 0 && static_cast<std::size_t>(consumed) == size;
}

// Leaves completed_ empty, so each request is handed out once.
std::vector<Http2Request> Http2Session::take_completed_requests() { return std::exchange(completed_, {}); }

void Http2Session::submit_reply(std::int32_t stream_id, const Reply& reply) {
  Stream* stream = find_stream(stream_id);
  if (!stream) return;  // reset by the peer while the request was being handled
  // A reply to HEAD announces its length but carries no body.
  const bool head_request = stream->request_method == "HEAD";
  // Copied into the Stream because nghttp2 reads it later, during collect_output, after the
  // caller's reply may be gone.
  stream->reply_body = head_request ? std::string{} : reply.body;
  stream->reply_sent = 0;

  const std::string status = std::to_string(reply.status);
  // Taken from the reply's body even for HEAD, whose reply_body is empty, so the announced length
  // stays right.
  const std::string length = std::to_string(reply.body.size());
  const std::string& date = current_http_date();
  // The pairs point into these locals and the reply without copying; nghttp2_submit_response
  // copies them, so the locals may end with this function.
  auto header = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> headers{header(":status", status)};
  if (reply.content_type) headers.push_back(header("content-type", *reply.content_type));
  headers.push_back(header("content-length", length));
  headers.push_back(header("date", date));

  nghttp2_data_provider body_provider{};
  body_provider.source.ptr = stream;
  body_provider.read_callback = &Callbacks::read_reply_body;
  // With no provider, for HEAD or an empty body, the headers frame itself ends the stream.
  nghttp2_submit_response(session_, stream_id, headers.data(), headers.size(),
                          stream->reply_body.empty() ? nullptr : &body_provider);
}

bool Http2Session::collect_output(std::string& out, std::size_t limit) {
  // The check comes before each call, so out can pass limit by the last batch appended.
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session_, &data);
    // On a session error the caller stops writing and closes the socket.
    if (size < 0) return false;
    if (size == 0) break;
    out.append(view(data, static_cast<std::size_t>(size)));
  }
  return true;
}

bool Http2Session::is_alive() const {
  // False only when nghttp2 wants neither to read nor to write, which ends Http2Connection's read
  // loop.
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

}  // namespace varnu
