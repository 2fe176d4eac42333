#pragma once
// Ed25519 (RFC 8032, pure form: no context, no pre-hashing) over libsodium, with the strict verifier,
// plus memory for secrets that is wiped when it goes away. All functions may run on any thread.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace kelvane {

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Ed25519PublicKey = std::array<unsigned char, kEd25519PublicKeyBytes>;
using Ed25519Signature = std::array<unsigned char, kEd25519SignatureBytes>;

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not remove.
void wipe_secret(void* data, std::size_t size);

// A fixed-size buffer for secret bytes, overwritten with zeros when it is destroyed. It cannot be copied
// or moved, because every copy would be one more place the secret stays behind.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { wipe_secret(bytes_.data(), N); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<unsigned char, N> span() { return bytes_; }
  std::span<const unsigned char, N> span() const { return bytes_; }

 private:
  std::array<unsigned char, N> bytes_{};
};

// A signing key derived from a 32-byte seed (RFC 8032 5.1.5). The derived secret is kept in wiped
// memory; the caller owns and wipes the seed it passed in.
class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(std::span<const unsigned char, kEd25519SeedBytes> seed);
  // The public half is derived from the seed too, so it goes with the secret.
  ~Ed25519SigningKey() { wipe_secret(public_key_.data(), public_key_.size()); }
  Ed25519SigningKey(const Ed25519SigningKey&) = delete;
  Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // The deterministic RFC 8032 signature of `message`.
  Ed25519Signature sign(std::string_view message) const;

 private:
  SecretBytes<64> secret_;  // the seed followed by the public key, as libsodium keeps a signing key
  Ed25519PublicKey public_key_{};
};

// `bytes` as a signature; anything but 64 bytes fails with "invalid Ed25519 signature length".
Result<Ed25519Signature> ed25519_signature_from_bytes(std::string_view bytes);

// Point decoding of RFC 8032 5.1.3 and nothing more: points of small order are accepted (refusing them
// is the verifier's job). Fails with "invalid Ed25519 public key: " and the reason: the y coordinate is
// not below 2^255-19, no x exists for it, or x is zero while the sign bit is set.
Status ed25519_decode_point(std::span<const unsigned char, kEd25519PublicKeyBytes> encoding);

// Strict verification of `signature` over `message` with `public_key`: S below the group order L, R and
// the key canonical and not of small order, and [S]B - [k]A encoding to exactly R. Any failure is
// "signature verification failed".
Status ed25519_verify(const Ed25519PublicKey& public_key, const Ed25519Signature& signature, std::string_view message);

}  // namespace kelvane
