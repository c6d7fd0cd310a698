/*
 * Decides whether a request may reach the routes: one carrying Origin, or one with any host value
 * outside a fixed set of loopback names, gets a 403 reply; otherwise no reply is returned and
 * routing goes on.
 */
#include "service/hub/helper_api/routing/local_request_guard.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace varnu {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII A to Z are folded; other bytes must match exactly, so "LocalHost:48732"
           // passes.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_local_host(std::string_view host) {
  static constexpr std::array<std::string_view, 4> kLocalHosts = {"127.0.0.1", "127.0.0.1:48732", "localhost",
                                                                   "localhost:48732"};
  return std::any_of(kLocalHosts.begin(), kLocalHosts.end(),
                     [&](std::string_view local) { return equals_ignoring_ascii_case(host, local); });
}

}  // namespace

std::optional<Reply> refuse_non_local_request(const HelperRequest& request) {
  if (request.has_origin) {
    return Reply{403, kTextContentType, "Cross-origin requests are not allowed"};
  }
  // all_of is true on an empty list, so a request without any host value passes this check. Origin
  // is checked first, so a request that fails both checks gets the cross-origin text.
  if (!std::all_of(request.hosts.begin(), request.hosts.end(), is_local_host)) {
    return Reply{403, kTextContentType, "Only requests to 127.0.0.1:48732 or localhost:48732 are allowed"};
  }
  return std::nullopt;
}

}  // namespace varnu
