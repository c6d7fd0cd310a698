#pragma once

#include <optional>

#include "service/hub/helper_api/routing/helper_request.hpp"
#include "service/hub/helper_api/routing/reply.hpp"

namespace varnu {

// The Helper API is for local programs only. A request made by a web page (it carries Origin) or sent under a
// foreign host name (DNS rebinding) is refused with 403 before any route sees it.
std::optional<Reply> refuse_non_local_request(const HelperRequest& request);

}  // namespace varnu
