/*
 * Checks is_valid_utf8 and utf8_lossy together over one table of inputs. Each row gives the input,
 * whether it is valid, and its lossy form, in which every maximal ill-formed subpart becomes one
 * replacement character.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(Utf8, ValidatesAndReplacesMaximalIllFormedSubparts) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // Overlong, surrogate and out-of-range forms give one replacement per byte. A sequence that
  // begins well but is cut short gives a single replacement, as the truncated rows show.
  const Case cases[] = {
      {"", true, ""},
      {"plain /Applications/Game.app", true, "plain /Applications/Game.app"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE\xF4\x8F\xBF\xBF", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAE\xF4\x8F\xBF\xBF"},
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                  // overlong "/"
      {"\xE0\x80\xAF", false, r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", false, r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xE2\x82"
       "A",
       false, r + "A"},            // truncated sequence: one replacement
      {"\xF0\x9F\x8E", false, r},  // truncated at the end
      {"\x80", false, r},          // lone continuation byte
  };
  for (const auto& c : cases) {
    // The printed input is attached to any failure, so a failing row can be told apart inside the
    // single loop.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

}  // namespace
}  // namespace kelvane
