/*
 * Turns a start request into StartParams in three gated steps, mapping each failure to a
 * single-kind RouteRejection that carries the underlying error text.
 */
#include "service/hub/helper_api/start_request/decode_start_params.hpp"

#include "service/hub/helper_api/start_request/media_type.hpp"
#include "service/hub/helper_api/start_request/start_body_decoder.hpp"

namespace varnu {

boost::asio::awaitable<Result<StartParams, RouteRejection>> decode_start_params(HelperRequest& request) {
  // A missing Content-Type header passes; only a header that is present and not JSON is refused,
  // before any body bytes are read.
  if (request.content_type && !is_json_content_type(*request.content_type)) {
    co_return failure(RouteRejection::single(RejectionKind::UnsupportedContentType));
  }
  Result<std::string, std::string> body = co_await request.body->read_all();
  if (!body) {
    co_return failure(RouteRejection::single(RejectionKind::BodyReadFailure, std::move(body).error()));
  }
  Result<StartParams, std::string> params = decode_start_body(body.value());
  if (!params) {
    co_return failure(RouteRejection::single(RejectionKind::BodyDecodeFailure, std::move(params).error()));
  }
  co_return std::move(params).value();
}

}  // namespace varnu
