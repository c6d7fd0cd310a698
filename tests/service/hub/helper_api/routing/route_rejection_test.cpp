/*
 * Checks how per-route refusals are merged, resolved to one winning refusal and rendered as a
 * fixed HTTP reply. merge folds the refusals with combine_rejections, one route at a time in table
 * order. resolve_rejection then picks one leaf from the merged value. render_rejection maps that
 * leaf to a status, a content type and a body.
 */
#include "service/hub/helper_api/routing/route_rejection.hpp"

#include <gtest/gtest.h>

namespace varnu {
namespace {

// Shorthand for a leaf refusal. The text defaults to empty, which is what the 404, 405 and 415
// cases expect back from text().
RouteRejection single(RejectionKind kind, std::string text = {}) { return RouteRejection::single(kind, text); }

// Merges the refusals of the four routes in table order, as the route table does.
RouteRejection merge(std::vector<RouteRejection> refusals) {
  // front() needs a non-empty vector, so every case below passes at least one refusal; in practice
  // each passes two or four.
  RouteRejection accumulated = refusals.front();
  // Each newer refusal goes in as the first argument and the accumulated one as the second. The
  // "400 against 400" case relies on this order, because the later route's text must win the tie.
  for (std::size_t i = 1; i < refusals.size(); ++i) accumulated = combine_rejections(refusals[i], accumulated);
  return accumulated;
}

// NoMatch is absorbed on either side: paired with a real refusal it yields that refusal unpaired,
// and two NoMatch stay a single NoMatch. Two real refusals form a pair whose first member is the
// first argument.
TEST(RouteRejection, MergeAbsorbsNoMatchAndKeepsOrder) {
  const RouteRejection mismatch = single(RejectionKind::MethodMismatch);
  const RouteRejection decode = single(RejectionKind::BodyDecodeFailure, "m");
  const RouteRejection no_match = single(RejectionKind::NoMatch);

  EXPECT_FALSE(combine_rejections(no_match, mismatch).is_pair());
  EXPECT_EQ(combine_rejections(no_match, mismatch).kind(), RejectionKind::MethodMismatch);
  EXPECT_EQ(combine_rejections(mismatch, no_match).kind(), RejectionKind::MethodMismatch);
  EXPECT_EQ(combine_rejections(no_match, no_match).kind(), RejectionKind::NoMatch);

  const RouteRejection pair = combine_rejections(decode, mismatch);
  ASSERT_TRUE(pair.is_pair());
  EXPECT_EQ(pair.members().first.kind(), RejectionKind::BodyDecodeFailure);
  EXPECT_EQ(pair.members().second.kind(), RejectionKind::MethodMismatch);
}

// Each case lists one refusal per route and the kind and text that must win. For example, in "GET
// /nowhere" the NoMatch refusals of ping and logs are absorbed. That leaves the two MethodMismatch
// refusals of start and stop, so the result is MethodMismatch with empty text.
TEST(RouteRejection, ResolutionPrefersTheMostSpecificRefusal) {
  using K = RejectionKind;
  struct Case {
    const char* name;
    std::vector<RouteRejection> refusals;  // ping, start, stop, logs
    K resolved;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"POST /start, body not JSON",
       {single(K::MethodMismatch), single(K::BodyDecodeFailure, "bad"), single(K::NoMatch), single(K::MethodMismatch)},
       K::BodyDecodeFailure, "bad"},
      {"POST /start, wrong content type",
       {single(K::MethodMismatch), single(K::UnsupportedContentType), single(K::NoMatch), single(K::MethodMismatch)},
       K::UnsupportedContentType, ""},
      {"POST /start, body read failed",
       {single(K::MethodMismatch), single(K::BodyReadFailure, "cut"), single(K::NoMatch), single(K::MethodMismatch)},
       K::BodyReadFailure, "cut"},
      {"GET /nowhere",
       {single(K::NoMatch), single(K::MethodMismatch), single(K::MethodMismatch), single(K::NoMatch)},
       K::MethodMismatch, ""},
      {"PUT /ping",
       {single(K::MethodMismatch), single(K::MethodMismatch), single(K::MethodMismatch), single(K::MethodMismatch)},
       K::MethodMismatch, ""},
      // Of two refusals with statuses above 405, the higher status wins; on a tie the later route's.
      {"415 against 400", {single(K::BodyDecodeFailure, "early"), single(K::UnsupportedContentType)},
       K::UnsupportedContentType, ""},
      {"400 against 400", {single(K::BodyDecodeFailure, "first"), single(K::BodyReadFailure, "second")},
       K::BodyReadFailure, "second"},
      {"only NoMatch", {single(K::NoMatch), single(K::NoMatch)}, K::NoMatch, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteRejection merged = merge(c.refusals);
    const RouteRejection& resolved = resolve_rejection(merged);
    EXPECT_EQ(resolved.kind(), c.resolved);
    EXPECT_EQ(resolved.text(), c.text);
  }
}

// Each kind renders to an exact reply. NoMatch gives 404 with no content type and an empty body;
// the other kinds give a plain-text body. Both 400 kinds append their text after a fixed prefix,
// e.g. "cause" becomes "Request body read error: cause".
TEST(RouteRejection, RenderingGivesTheFixedReplies) {
  using K = RejectionKind;
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    RouteRejection rejection;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {single(K::NoMatch), {404, std::nullopt, ""}},
      {single(K::MethodMismatch), {405, text, "HTTP method not allowed"}},
      {single(K::UnsupportedContentType), {415, text, "The request's content-type is not supported"}},
      {single(K::BodyReadFailure, "cause"), {400, text, "Request body read error: cause"}},
      {single(K::BodyDecodeFailure, "EOF while parsing a value at line 1 column 0"),
       {400, text, "Request body deserialize error: EOF while parsing a value at line 1 column 0"}},
  };
  for (const Case& c : cases) {
    // The reply body tells the cases apart in a failure trace, since each one is distinct.
    SCOPED_TRACE(c.reply.body);
    EXPECT_EQ(render_rejection(c.rejection), c.reply);
  }
}

}  // namespace
}  // namespace varnu
