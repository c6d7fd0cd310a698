/*
 * Hashes an open program file with SHA-256 through repeated fixed-size reads into one stack
 * buffer, turns the digest into lower-case hexadecimal text and compares it with AllowedDigest.
 * Every open, read or hashing failure gives the empty text, which the length check then rejects.
 */
#include "service/hub/launch_control/digest.hpp"

#include <array>

#include "service/hub/launch_control/allowed_digest.hpp"

namespace varnu {

std::string digest_open_file(platform::ProgramFile& file) {
  auto sha256 = platform::Sha256::create();
  if (!sha256) return {};
  std::array<std::byte, DIGEST_READ_SIZE> buffer;
  for (;;) {
    const auto count = file.read(buffer);
    // A failed read abandons the whole digest, since a partial hash would not match the file.
    if (!count) return {};
    if (count.value() == 0) break;
    if (!sha256->update(std::span<const std::byte>(buffer.data(), count.value()))) return {};
  }
  const auto digest = sha256->finish();
  if (!digest) return {};
  return hex_text(*digest);
}

std::string digest_file(std::string_view path) {
  auto file = platform::open_program_file(path);
  if (!file) return {};
  return digest_open_file(file.value());
}

std::string hex_text(const platform::Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::byte byte : digest) {
    const auto value = std::to_integer<unsigned>(byte);
    // Byte 0xA7 is 167: 167 >> 4 = 10 gives 'a' and 167 & 0xF = 7 gives '7'.
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0xF]);
  }
  return text;
}

bool is_allowed_digest(std::string_view digest_text) {
  // The empty text of a failed hash has length 0, so it is refused here.
  return digest_text.size() == 64 && digest_text == AllowedDigest;
}

std::string refusal_text(std::string_view digest_text) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += digest_text;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += AllowedDigest;
  text += ".";
  return text;
}

}  // namespace varnu
