#include <windows.h>
#include <bcrypt.h>

#include <new>

#include "service/hub/platform/sha256.hpp"

namespace varnu::platform {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

struct AlgorithmClose {
  void operator()(BCRYPT_ALG_HANDLE algorithm) const noexcept { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct HashDestroy {
  void operator()(BCRYPT_HASH_HANDLE hash) const noexcept { BCryptDestroyHash(hash); }
};

}  // namespace

struct Sha256::State {
  // The hash object must be destroyed before its algorithm provider is closed: members go in reverse order.
  std::unique_ptr<void, AlgorithmClose> algorithm;
  std::unique_ptr<void, HashDestroy> hash;
};

Sha256::Sha256(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::optional<Sha256> Sha256::create() noexcept {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) return std::nullopt;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return std::nullopt;
  state->algorithm.reset(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  // No object buffer given: BCrypt allocates and frees the hash object itself.
  if (!succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) return std::nullopt;
  state->hash.reset(hash);
  return Sha256(std::move(state));
}

bool Sha256::update(std::span<const std::byte> bytes) noexcept {
  // BCryptHashData takes a ULONG length, so larger spans go in pieces.
  constexpr std::size_t kMaxPiece = 1u << 30;
  while (!bytes.empty()) {
    const std::size_t piece = bytes.size() < kMaxPiece ? bytes.size() : kMaxPiece;
    if (!succeeded(BCryptHashData(state_->hash.get(), reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data())),
                                  static_cast<ULONG>(piece), 0))) {
      return false;
    }
    bytes = bytes.subspan(piece);
  }
  return true;
}

std::optional<Sha256Digest> Sha256::finish() noexcept {
  Sha256Digest digest;
  if (!succeeded(BCryptFinishHash(state_->hash.get(), reinterpret_cast<PUCHAR>(digest.data()),
                                  static_cast<ULONG>(digest.size()), 0))) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace varnu::platform
