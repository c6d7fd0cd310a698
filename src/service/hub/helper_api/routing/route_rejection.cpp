/*
 * Builds, merges and renders the reasons routes give for not taking a request. Each route tried
 * yields one rejection. combine_rejections folds these into a tree of pairs and drops NoMatch.
 * resolve_rejection walks the tree and picks one rejection by status priority, and
 * render_rejection turns it into a Reply.
 */
#include "service/hub/helper_api/routing/route_rejection.hpp"

namespace varnu {

RouteRejection RouteRejection::single(RejectionKind kind, std::string text) {
  RouteRejection rejection;
  rejection.kind_ = kind;
  rejection.text_ = std::move(text);
  return rejection;
}

RouteRejection RouteRejection::pair(RouteRejection first, RouteRejection second) {
  RouteRejection rejection;
  // Holding the pair through a shared pointer to const makes copying a rejection cheap and lets
  // merged trees share subtrees.
  rejection.pair_ = std::make_shared<const Pair>(Pair{std::move(first), std::move(second)});
  return rejection;
}

unsigned rejection_status(RejectionKind kind) {
  switch (kind) {
    case RejectionKind::NoMatch: return 404;
    case RejectionKind::MethodMismatch: return 405;
    case RejectionKind::UnsupportedContentType: return 415;
    case RejectionKind::BodyReadFailure:
    case RejectionKind::BodyDecodeFailure: return 400;
  }
  // Reached only for a value outside the enumerators.
  return 500;
}

RouteRejection combine_rejections(RouteRejection later, RouteRejection accumulated) {
  // NoMatch is absorbed here, so a pair never holds it.
  if (!later.is_pair() && later.kind() == RejectionKind::NoMatch) return accumulated;
  if (!accumulated.is_pair() && accumulated.kind() == RejectionKind::NoMatch) return later;
  return RouteRejection::pair(std::move(later), std::move(accumulated));
}

const RouteRejection& resolve_rejection(const RouteRejection& rejection) {
  if (!rejection.is_pair()) return rejection;
  const RouteRejection& a = resolve_rejection(rejection.members().first);
  const RouteRejection& b = resolve_rejection(rejection.members().second);
  const unsigned a_status = rejection_status(a.kind());
  const unsigned b_status = rejection_status(b.kind());
  // 404 gives way to anything and 405 to anything else; then the higher status wins. Example: a
  // 405, b 415 gives b (415); a 400, b 415 gives 415. On a tie, a (the later route) is kept.
  if (b_status == 404) return a;
  if (a_status == 404) return b;
  if (b_status == 405) return a;
  if (a_status == 405) return b;
  if (a_status < b_status) return b;
  return a;
}

Reply render_rejection(const RouteRejection& rejection) {
  const RouteRejection& resolved = resolve_rejection(rejection);
  const unsigned status = rejection_status(resolved.kind());
  switch (resolved.kind()) {
    case RejectionKind::NoMatch: return Reply{status, std::nullopt, {}};
    case RejectionKind::MethodMismatch: return Reply{status, kTextContentType, "HTTP method not allowed"};
    case RejectionKind::UnsupportedContentType:
      return Reply{status, kTextContentType, "The request's content-type is not supported"};
    case RejectionKind::BodyReadFailure:
      return Reply{status, kTextContentType, "Request body read error: " + resolved.text()};
    case RejectionKind::BodyDecodeFailure:
      return Reply{status, kTextContentType, "Request body deserialize error: " + resolved.text()};
  }
  return Reply{500, std::nullopt, {}};
}

}  // namespace varnu
