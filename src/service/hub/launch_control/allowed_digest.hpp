#pragma once

#include <string_view>

namespace varnu {

// SHA-256 of the one program the service may launch: 64 lower-case hexadecimal characters, fixed at build time.
extern const std::string_view AllowedDigest;

}  // namespace varnu
