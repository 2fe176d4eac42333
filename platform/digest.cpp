/*
 * Wraps an OpenSSL digest context behind a private Impl, so the header does not need OpenSSL. The
 * constructor creates the context and binds it to SHA-256 or SHA-1. update feeds bytes, finish_raw
 * finalises, and reset reinitialises the same context with its bound algorithm. to_hex and
 * hex_equal_ignoring_case handle the textual form of results.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kelvane {

struct Digest::Impl {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  // Any kind other than Sha256 selects SHA-1.
  const EVP_MD* md = kind == DigestKind::Sha256 ? EVP_sha256() : EVP_sha1();
  // Allocation failure here is not a recoverable condition for a digest object.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), md, nullptr) != 1) throw std::bad_alloc();
}

// Defaulted here, where Impl is complete. A moved-from Digest holds no Impl and may only be
// assigned or destroyed.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::update(std::span<const std::byte> data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }

void Digest::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }

std::string Digest::finish_raw() {
  // EVP_MAX_MD_SIZE holds any digest; `length` reports the real size, 32 or 20.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// A null algorithm makes OpenSSL reuse the one the context is already bound to.
void Digest::reset() { EVP_DigestInit_ex(impl_->ctx.get(), nullptr, nullptr); }

std::string to_hex(std::string_view bytes, HexCase letters) {
  const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xA5 gives "a5".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

std::string sha256_raw(std::string_view data) {
  Digest digest(DigestKind::Sha256);
  digest.update(data);
  return digest.finish_raw();
}

// Only ASCII letters are folded; no character is checked to be a hexadecimal digit.
bool hex_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace kelvane
