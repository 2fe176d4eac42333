#include "platform/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>

namespace kelvane {
namespace {

constexpr std::size_t kQuantum = 4;  // characters per three bytes
// OpenSSL's codec takes int lengths; longer texts go through it in pieces of whole quanta.
constexpr std::size_t kPieceCharacters = std::size_t{1} << 24;

// The 6-bit value of a character of the standard alphabet, or -1.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whether every byte of `text` belongs to the standard alphabet. Written without an early exit so that
// the compiler can check many bytes at a time: feeds carry hundreds of kilobytes of Base64.
bool all_in_alphabet(std::string_view text) {
  unsigned outside = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool inside = static_cast<unsigned char>(b - 'A') < 26U || static_cast<unsigned char>(b - 'a') < 26U ||
                        static_cast<unsigned char>(b - '0') < 10U || b == '+' || b == '/';
    outside |= static_cast<unsigned>(!inside);
  }
  return outside == 0;
}

// The number of padding characters of the last quantum, when it is well formed: two alphabet
// characters, then two more or one more and "=" or "==", with the unused low bits of the last alphabet
// character zero.
std::optional<std::size_t> last_quantum_padding(std::string_view quantum) {
  const auto at = [&](std::size_t i) { return sextet(static_cast<unsigned char>(quantum[i])); };
  if (at(0) < 0 || at(1) < 0) return std::nullopt;
  if (quantum[2] == '=' && quantum[3] == '=') return (at(1) & 0x0F) == 0 ? std::optional<std::size_t>(2) : std::nullopt;
  if (at(2) < 0) return std::nullopt;
  if (quantum[3] == '=') return (at(2) & 0x03) == 0 ? std::optional<std::size_t>(1) : std::nullopt;
  if (at(3) < 0) return std::nullopt;
  return 0;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * kQuantum + 1);
  // Pieces of whole three-byte groups, so that only the last piece can carry padding.
  constexpr std::size_t kPieceBytes = kPieceCharacters / kQuantum * 3;
  for (std::size_t done = 0; done < bytes.size(); done += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, bytes.size() - done);
    const std::size_t start = out.size();
    out.resize(start + (n + 2) / 3 * kQuantum + 1);  // EVP_EncodeBlock writes a terminating NUL
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                        reinterpret_cast<const unsigned char*>(bytes.data() + done), static_cast<int>(n));
    out.resize(start + static_cast<std::size_t>(written));
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::string();
  // Every rule is checked here; OpenSSL's decoder, which also trims whitespace around its input and
  // decodes "=" as zero bits, then only converts a text already known to be strict.
  if (text.size() % kQuantum != 0) return fail("invalid Base64 encoding");
  const std::string_view body = text.substr(0, text.size() - kQuantum);
  const auto padding = last_quantum_padding(text.substr(body.size()));
  if (!padding || !all_in_alphabet(body)) return fail("invalid Base64 encoding");

  std::string out(text.size() / kQuantum * 3, '\0');
  std::size_t written = 0;
  for (std::size_t done = 0; done < text.size(); done += kPieceCharacters) {
    const std::size_t n = std::min(kPieceCharacters, text.size() - done);
    const int decoded =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(text.data() + done), static_cast<int>(n));
    if (decoded < 0) return fail("invalid Base64 encoding");
    written += static_cast<std::size_t>(decoded);
  }
  out.resize(written - *padding);
  return out;
}

}  // namespace kelvane
