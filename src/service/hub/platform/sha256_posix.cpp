/*
 * Computes a SHA-256 digest through an OpenSSL EVP digest context kept in a heap-allocated State.
 * Callers get an object only from create, feed it with update any number of times, then call
 * finish once for the 32-byte digest.
 */
#include <openssl/evp.h>

#include <new>

#include "service/hub/platform/sha256.hpp"

namespace varnu::platform {

struct Sha256::State {
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context;
};

Sha256::Sha256(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::optional<Sha256> Sha256::create() noexcept {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return std::nullopt;
  state->context.reset(EVP_MD_CTX_new());
  // On either failure the unique_ptrs free the context and State, so nothing leaks.
  if (!state->context || EVP_DigestInit_ex(state->context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  return Sha256(std::move(state));
}

bool Sha256::update(std::span<const std::byte> bytes) noexcept {
  return EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<Sha256Digest> Sha256::finish() noexcept {
  Sha256Digest digest;
  unsigned int length = 0;
  // A reported length other than 32 is treated as failure.
  if (EVP_DigestFinal_ex(state_->context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace varnu::platform
