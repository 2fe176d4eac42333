#include "platform/ed25519.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kelvane {
namespace {

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// libsodium picks its fastest implementations in sodium_init, and asks that it be called before use.
void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();  // only when the system offers no usable randomness or CPU detection
}

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Error invalid_point(std::string_view reason) { return Error("invalid Ed25519 public key: " + std::string(reason)); }

}  // namespace

void wipe_secret(void* data, std::size_t size) { sodium_memzero(data, size); }

Ed25519SigningKey::Ed25519SigningKey(std::span<const unsigned char, kEd25519SeedBytes> seed) {
  ensure_sodium();
  crypto_sign_ed25519_seed_keypair(public_key_.data(), secret_.data(), seed.data());
}

Ed25519Signature Ed25519SigningKey::sign(std::string_view message) const {
  Ed25519Signature signature{};
  crypto_sign_ed25519_detached(signature.data(), nullptr, bytes_of(message), message.size(), secret_.data());
  return signature;
}

Result<Ed25519Signature> ed25519_signature_from_bytes(std::string_view bytes) {
  if (bytes.size() != kEd25519SignatureBytes) return fail("invalid Ed25519 signature length");
  Ed25519Signature signature{};
  std::copy(bytes.begin(), bytes.end(), signature.begin());
  return signature;
}

Status ed25519_decode_point(std::span<const unsigned char, kEd25519PublicKeyBytes> encoding) {
  // libsodium offers no decoding that accepts points of small order, so the few field operations of
  // RFC 8032 5.1.3 are done here. x exists exactly when u/v is a square mod p (Euler's criterion), and
  // is zero exactly when u is.
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  std::array<unsigned char, kEd25519PublicKeyBytes> big_endian{};
  std::reverse_copy(encoding.begin(), encoding.end(), big_endian.begin());
  const bool x_sign = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7F;

  Bn p(BN_new()), y(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr)), d(BN_new()),
      t(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), e(BN_new());
  bool ok = ctx && p && y && d && t && u && v && w && e;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  ok = ok && BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19);
  if (!ok) return fail("Ed25519 point decoding ran out of memory");
  if (BN_cmp(y.get(), p.get()) >= 0) return std::unexpected(invalid_point("y coordinate is not below 2^255-19"));

  ok = BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mul_word(d.get(), 121665) && BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) &&
       // u = y^2 - 1, v = d*y^2 + 1
       BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&
       BN_mod_sub(u.get(), t.get(), BN_value_one(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  if (!ok) return fail("Ed25519 point decoding ran out of memory");
  if (BN_is_zero(u.get())) {
    if (x_sign) return std::unexpected(invalid_point("x is zero but its sign bit is set"));
    return {};
  }
  // w = u * v^-1; (u/v)^((p-1)/2) is 1 for a square and p-1 otherwise. v is never zero because d is
  // not a square.
  ok = BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get()) &&
       BN_mod_mul(w.get(), w.get(), u.get(), p.get(), ctx.get()) && BN_sub(e.get(), p.get(), BN_value_one()) &&
       BN_rshift1(e.get(), e.get()) && BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  if (!ok) return fail("Ed25519 point decoding ran out of memory");
  if (!BN_is_one(t.get())) return std::unexpected(invalid_point("x coordinate cannot be recovered"));
  return {};
}

Status ed25519_verify(const Ed25519PublicKey& public_key, const Ed25519Signature& signature, std::string_view message) {
  ensure_sodium();
  // libsodium's verifier (without ED25519_COMPAT, as Debian builds it) is the strict one: S < L,
  // canonical A, small-order R and A refused, and R compared by its encoding.
  if (crypto_sign_ed25519_verify_detached(signature.data(), bytes_of(message), message.size(), public_key.data()) !=
      0) {
    return fail("signature verification failed");
  }
  return {};
}

}  // namespace kelvane
