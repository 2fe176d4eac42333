#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

TEST(Base64, EncodesPaddedAndDecodesBack) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  // Long texts go through in pieces; every length modulo three round-trips.
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{1} << 20) + 2}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << size;
  }
}

TEST(Base64, RefusesEverythingButTheStrictForm) {
  const std::string cases[] = {
      "QQ",        // padding missing
      "QQ=",       // padding short
      "QQ===",     // padding too long
      "QUJD=",     // padding where none is needed
      "QR==",      // unused bits not zero
      "Q",         // a lone character
      "QUJD\n",    // trailing line break
      "QU\r\nJD",  // line break inside
      " QUJD",     // leading space
      "-_8=",      // URL-safe alphabet
      "QQ==QQ==",  // padding in the middle
      "QUJ=",      // unused bits of the third character not zero
      "Q===",      // too much padding in the last quantum
      "QQ=A",      // a character after the padding
      "====",      // padding only
      std::string("QU\0D", 4),
      // A character outside the alphabet deep inside a long text.
      std::string(4000, 'A') + "*AAA" + std::string(4000, 'A'),
  };
  for (const auto& text : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().render(), "invalid Base64 encoding") << text;
  }
}

}  // namespace
}  // namespace kelvane
