/*
 * Tests Ed25519 key derivation, signing and verification against RFC 8032 vectors read from a JSON
 * file under KELVANE_TEST_VECTORS_DIR. It then checks that strict verification refuses signatures
 * a lenient verifier would accept, that point decoding gives the expected messages, that
 * signatures must be 64 bytes, and that SecretBytes zeroes its storage when destroyed. The hex
 * helpers turn vector text into the byte arrays the API takes, and add_le with to_hex_text builds
 * altered signatures from a valid one.
 */
#include "platform/ed25519.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/json_reader.h"

namespace kelvane {
namespace {

// Takes two hex digits per byte; with an odd length the last digit is dropped, so "abc" gives the
// single byte 0xab.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<unsigned char, N> array_from_hex(std::string_view hex) {
  const std::string bytes = from_hex(hex);
  std::array<unsigned char, N> out{};
  // A vector of the wrong length fails the test but still returns, truncated or zero-padded to N,
  // so the later checks run on those bytes.
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

struct Vector {
  std::string name, seed, public_key, message, signature;  // hex
};

// Fields of each object in the "vectors" array are picked by key, and an absent key leaves that
// field empty. Exactly five vectors are expected, so a file that loses or gains one fails here.
std::vector<Vector> rfc8032_vectors() {
  auto text = read_whole_file(std::string(KELVANE_TEST_VECTORS_DIR) + "/rfc8032_ed25519.json");
  EXPECT_TRUE(text.has_value());
  auto doc = json::parse(text.value_or(""));
  EXPECT_TRUE(doc.has_value());
  std::vector<Vector> out;
  for (const auto& member : doc->members) {
    if (member.key != "vectors") continue;
    for (const auto& v : member.value.elements) {
      Vector vec;
      for (const auto& field : v.members) {
        if (field.key == "name") vec.name = field.value.string;
        if (field.key == "secret_key_hex") vec.seed = field.value.string;
        if (field.key == "public_key_hex") vec.public_key = field.value.string;
        if (field.key == "message_hex") vec.message = field.value.string;
        if (field.key == "signature_hex") vec.signature = field.value.string;
      }
      out.push_back(vec);
    }
  }
  EXPECT_EQ(out.size(), 5u);
  return out;
}

std::string message_of(const Vector& v) { return from_hex(v.message); }

TEST(Ed25519, Rfc8032VectorsDeriveSignAndVerify) {
  for (const auto& v : rfc8032_vectors()) {
    SCOPED_TRACE(v.name);
    const auto seed = array_from_hex<32>(v.seed);
    const Ed25519SigningKey key(seed);
    EXPECT_EQ(key.public_key(), array_from_hex<32>(v.public_key));
    const auto signature = key.sign(message_of(v));
    EXPECT_EQ(signature, array_from_hex<64>(v.signature));
    EXPECT_TRUE(ed25519_verify(key.public_key(), signature, message_of(v)).has_value());
    EXPECT_TRUE(ed25519_decode_point(key.public_key()).has_value());
  }
}

Status verify_hex(std::string_view public_key, std::string_view signature, std::string_view message) {
  return ed25519_verify(array_from_hex<32>(public_key), array_from_hex<64>(signature), message);
}

// The group order L, little-endian.
const std::string kOrderHex = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// a + b of two 32-byte little-endian numbers (the sum must fit).
std::string add_le(const std::string& a, const std::string& b) {
  // Adds byte by byte from the least significant end. Before the shift carry is at most 255 + 255
  // + 1 = 511, and after it at most 1. A carry out of the last byte is dropped, which is why the
  // sum must fit.
  std::string out(32, '\0');
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]);
    out[i] = static_cast<char>(carry & 0xFF);
    carry >>= 8;
  }
  return out;
}

std::string to_hex_text(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, so the byte 0x0f prints as "0f", in the same lower-case form as the
    // vectors.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(Ed25519, StrictVerificationRefusesWhatLenientVerifiersAccept) {
  // Uses the first vector; at throws if the file gave none.
  const Vector v = rfc8032_vectors().at(0);
  const std::string sig = from_hex(v.signature);
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const std::string zero = std::string(64, '0');
  const struct {
    std::string what, public_key, signature, message;
  } cases[] = {
      // S + L is the same scalar modulo L, so a verifier that reduces S accepts it.
      {"non-canonical S", v.public_key, to_hex_text(sig.substr(0, 32) + add_le(sig.substr(32), from_hex(kOrderHex))),
       message_of(v)},
      // Identity key, identity R and S = 0 satisfy the cofactorless equation for every message.
      {"small-order key and R", identity, identity + zero, "any message"},
      {"small-order R", v.public_key, identity + to_hex_text(sig.substr(32)), message_of(v)},
      {"other message", v.public_key, v.signature, "x"},
  };
  // Whichever check rejects an altered input, the error must be the same single message.
  for (const auto& c : cases) {
    auto status = verify_hex(c.public_key, c.signature, c.message);
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error().render(), "signature verification failed") << c.what;
  }
}

// An empty error means the encoding must decode. Small-order points such as the identity decode
// here, while verification still refuses them, as the test above shows.
TEST(Ed25519, PointDecodingFollowsRfc8032) {
  const struct {
    std::string what, encoding, error;  // empty error: decodes
  } cases[] = {
      {"identity (small order decodes)", "0100000000000000000000000000000000000000000000000000000000000000", ""},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", ""},
      {"y = -1, order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", ""},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "invalid Ed25519 public key: y coordinate is not below 2^255-19"},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "invalid Ed25519 public key: y coordinate is not below 2^255-19"},
      {"y = 2^255 - 1 with sign", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "invalid Ed25519 public key: y coordinate is not below 2^255-19"},
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000",
       "invalid Ed25519 public key: x coordinate cannot be recovered"},
      {"y = 1, x = 0 with sign", "0100000000000000000000000000000000000000000000000000000000000080",
       "invalid Ed25519 public key: x is zero but its sign bit is set"},
      {"y = -1, x = 0 with sign", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "invalid Ed25519 public key: x is zero but its sign bit is set"},
  };
  for (const auto& c : cases) {
    auto status = ed25519_decode_point(array_from_hex<32>(c.encoding));
    // Success maps to the empty string, so one comparison checks both the outcome and the exact
    // message.
    EXPECT_EQ(status ? std::string() : status.error().render(), c.error) << c.what;
  }
}

TEST(Ed25519, SignatureMustBeSixtyFourBytes) {
  // Zero and the sizes one below and one above 64 must all give the length error.
  for (std::size_t size : {0u, 63u, 65u}) {
    auto signature = ed25519_signature_from_bytes(std::string(size, 'x'));
    ASSERT_FALSE(signature.has_value()) << size;
    EXPECT_EQ(signature.error().render(), "invalid Ed25519 signature length");
  }
  // A 64-byte input is accepted byte for byte, so its last byte reads back as 7.
  EXPECT_EQ(ed25519_signature_from_bytes(std::string(64, '\x07'))->at(63), 7);
}

TEST(Ed25519, SecretBytesAreWipedOnDestruction) {
  // The object is built in a raw buffer with placement new and destroyed explicitly, so its bytes
  // can still be read after the destructor. Every byte of that storage must then be zero, not only
  // the 32 that were set to 0xAB.
  alignas(SecretBytes<32>) unsigned char storage[sizeof(SecretBytes<32>)];
  auto* secret = new (storage) SecretBytes<32>();
  std::fill_n(secret->data(), 32, 0xAB);
  secret->~SecretBytes();
  EXPECT_EQ(std::count(storage, storage + sizeof storage, 0), static_cast<long>(sizeof storage));
}

}  // namespace
}  // namespace kelvane
