#pragma once

// SHA-256 (FIPS 180-4) from the platform's crypto library: BCrypt on Windows, OpenSSL EVP elsewhere.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace varnu::platform {

using Sha256Digest = std::array<std::byte, 32>;

class Sha256 {
 public:
  // An empty result when the crypto library cannot set up a computation.
  static std::optional<Sha256> create() noexcept;

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // Feeds bytes into the computation; false when the library fails.
  bool update(std::span<const std::byte> bytes) noexcept;
  // Ends the computation (final block with the message length); empty when the library fails.
  std::optional<Sha256Digest> finish() noexcept;

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace varnu::platform
