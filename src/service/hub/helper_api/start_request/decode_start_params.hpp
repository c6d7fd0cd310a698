#pragma once

#include <boost/asio/awaitable.hpp>

#include "service/common/result.hpp"
#include "service/hub/helper_api/routing/helper_request.hpp"
#include "service/hub/helper_api/routing/route_rejection.hpp"
#include "service/hub/helper_api/start_request/start_params.hpp"

namespace varnu {

// The start route's condition: the Content-Type must be JSON (or absent), then the whole body is read and
// decoded into StartParams. Stops at the first step that fails; the body is read only when the type passed.
boost::asio::awaitable<Result<StartParams, RouteRejection>> decode_start_params(HelperRequest& request);

}  // namespace varnu
