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
      std::string("QU\0D", 4),
  };
  for (const auto& text : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().render(), "invalid Base64 encoding") << text;
  }
}

}  // namespace
}  // namespace kelvane
