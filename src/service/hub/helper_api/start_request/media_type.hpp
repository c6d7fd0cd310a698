#pragma once

#include <string_view>

namespace varnu {

// Whether a Content-Type header value names JSON: it must be visible ASCII (TAB allowed), parse as a media type
// (type "/" subtype, then optional ";" parameters) and have the type "application" and the subtype key "json",
// both compared without regard to letter case. The subtype key is the subtype up to its last '+' that is not its
// first character (so json+x counts as JSON and vnd+json does not). Parameters only need to be well formed.
bool is_json_content_type(std::string_view value);

}  // namespace varnu
