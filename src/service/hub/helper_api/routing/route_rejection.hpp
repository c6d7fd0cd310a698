#pragma once

#include <memory>
#include <string>

#include "service/hub/helper_api/routing/reply.hpp"

namespace varnu {

enum class RejectionKind {
  NoMatch,
  MethodMismatch,
  UnsupportedContentType,
  BodyReadFailure,
  BodyDecodeFailure,
};

// Why a route did not take a request: a single kind with the text it carries (the body-read description or
// the JSON reader message), or a pair of rejections merged over the routes.
class RouteRejection {
 public:
  struct Pair;

  static RouteRejection single(RejectionKind kind, std::string text = {});
  static RouteRejection pair(RouteRejection first, RouteRejection second);

  bool is_pair() const { return pair_ != nullptr; }
  RejectionKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const Pair& members() const { return *pair_; }

 private:
  RejectionKind kind_ = RejectionKind::NoMatch;
  std::string text_;
  std::shared_ptr<const Pair> pair_;
};

struct RouteRejection::Pair {
  RouteRejection first;
  RouteRejection second;
};

unsigned rejection_status(RejectionKind kind);

// Merges the refusal of the route just tried (later) into the refusals of the routes before it (accumulated).
RouteRejection combine_rejections(RouteRejection later, RouteRejection accumulated);

// The single rejection that a (possibly merged) rejection stands for.
const RouteRejection& resolve_rejection(const RouteRejection& rejection);

Reply render_rejection(const RouteRejection& rejection);

}  // namespace varnu
