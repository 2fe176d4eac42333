#pragma once
// Streaming SHA-256 and SHA-1 over OpenSSL's EVP interface (which uses the CPU's SHA instructions).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kelvane {

enum class DigestKind { Sha256, Sha1 };

class Digest {
 public:
  explicit Digest(DigestKind kind);
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void update(std::span<const std::byte> data);
  void update(std::string_view data);
  // The digest of everything fed so far; the object must not be updated afterwards until reset.
  std::string finish_raw();  // raw digest bytes (32 or 20)
  // Starts over with no input, as a new object of the same kind but without allocating one.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class HexCase { Lower, Upper };
std::string to_hex(std::string_view bytes, HexCase letters = HexCase::Lower);

// One-shot SHA-256 of a buffer, raw bytes.
std::string sha256_raw(std::string_view data);

// True when the two hexadecimal texts have equal length and equal digits ignoring ASCII case.
bool hex_equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace kelvane
