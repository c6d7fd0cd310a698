#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "service/common/result.hpp"
#include "service/hub/helper_api/routing/reply_outlet.hpp"

namespace varnu {

// The request body as the HTTP layer delivers it: collected whole, or the description of why it could not be.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Reads the whole body into memory. The body can be taken only once.
  virtual boost::asio::awaitable<Result<std::string, std::string>> read_all() = 0;
};

// One parsed request, whatever the protocol it came in.
struct HelperRequest {
  std::string method;
  std::string target;
  std::optional<std::string> content_type;  // the first Content-Type header
  bool has_origin = false;
  std::vector<std::string> hosts;  // every Host header (HTTP/1.x), or :authority and host (HTTP/2)
  RequestBody* body = nullptr;
  // Set by a protocol that can send a reply from another thread.
  ReplyOutlet* outlet = nullptr;
};

// A body that was collected before dispatch (HTTP/2 data frames) or that failed while it was.
class CollectedBody final : public RequestBody {
 public:
  explicit CollectedBody(Result<std::string, std::string> outcome) : outcome_(std::move(outcome)) {}
  boost::asio::awaitable<Result<std::string, std::string>> read_all() override { co_return std::move(outcome_); }

 private:
  Result<std::string, std::string> outcome_;
};

}  // namespace varnu
