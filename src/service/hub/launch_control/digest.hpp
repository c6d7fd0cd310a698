#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/hub/platform/process.hpp"
#include "service/hub/platform/sha256.hpp"

namespace varnu {

// Bytes read per call while hashing: one buffer per hashed file, reused for every read. 16384 rather than 4096:
// with 4096-byte reads the read calls alone make hashing a large cached file 10 to 30% slower than
// `openssl dgst`, which reads 8192 bytes per call; 16384 keeps a margin for the request around the hashing
// (bench/run.sh measures the loops).
inline constexpr std::size_t DIGEST_READ_SIZE = 16384;

// The SHA-256 of the file at `path` as 64 lower-case hexadecimal characters, or the empty text when the file
// cannot be opened or read to its end. Blocks until the whole file has been read.
std::string digest_file(std::string_view path);

// The same for a file that is already open, read from its current position to its end.
std::string digest_open_file(platform::ProgramFile& file);

// Two lower-case hexadecimal characters per byte, high nibble first.
std::string hex_text(const platform::Sha256Digest& digest);

// True only for a 64-character digest text equal to AllowedDigest, byte for byte.
bool is_allowed_digest(std::string_view digest_text);

// The reply to a start request whose file is not the allowed program.
std::string refusal_text(std::string_view digest_text);

}  // namespace varnu
