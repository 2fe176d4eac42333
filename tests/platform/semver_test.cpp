#include "platform/semver.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

struct ValidCase {
  const char* text;
  std::uint64_t major, minor, patch;
  std::vector<std::string> pre, build;
};

TEST(SemverParse, AcceptsTheGrammarAndPrintsBackTheSameText) {
  const ValidCase cases[] = {
      {"0.0.0", 0, 0, 0, {}, {}},
      {"1.2.3", 1, 2, 3, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
      {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
      {"1.0.0+001", 1, 0, 0, {}, {"001"}},  // build identifiers may have leading zeros
      {"1.0.0-rc.1+build.1-x", 1, 0, 0, {"rc", "1"}, {"build", "1-x"}},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, {"---RC-SNAPSHOT", "12", "9", "1--", "12"}, {"788"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
      {"1.0.0-99999999999999999999999", 1, 0, 0, {"99999999999999999999999"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_version(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().render();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->to_string(), c.text);
    auto again = parse_version(v->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *v);
  }
}

TEST(SemverParse, RejectsWithAMessageNamingTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Invalid semantic version '': the text is empty"},
      {"1.2", "Invalid semantic version '1.2': expected exactly three version numbers (major.minor.patch)"},
      {"1.2.3.4", "Invalid semantic version '1.2.3.4': expected exactly three version numbers (major.minor.patch)"},
      {"v1.2.3", "Invalid semantic version 'v1.2.3': major version number 'v1' is not a number"},
      {" 1.2.3", "Invalid semantic version ' 1.2.3': major version number ' 1' is not a number"},
      {"1.2.3 ", "Invalid semantic version '1.2.3 ': patch version number '3 ' is not a number"},
      {"01.2.3", "Invalid semantic version '01.2.3': major version number '01' has a leading zero"},
      {"1..3", "Invalid semantic version '1..3': minor version number is empty"},
      {"1.2.+3", "Invalid semantic version '1.2.+3': patch version number is empty"},
      {"18446744073709551616.0.0",
       "Invalid semantic version '18446744073709551616.0.0': major version number '18446744073709551616' does not "
       "fit in 64 bits"},
      {"1.2.3-", "Invalid semantic version '1.2.3-': pre-release identifier is empty"},
      {"1.2.3-a..b", "Invalid semantic version '1.2.3-a..b': pre-release identifier is empty"},
      {"1.2.3-01", "Invalid semantic version '1.2.3-01': pre-release identifier '01' has a leading zero"},
      {"1.2.3-a_b",
       "Invalid semantic version '1.2.3-a_b': pre-release identifier 'a_b' contains a character other than "
       "[0-9A-Za-z-]"},
      {"1.2.3+", "Invalid semantic version '1.2.3+': build metadata identifier is empty"},
      {"1.2.3+a+b",
       "Invalid semantic version '1.2.3+a+b': build metadata identifier 'a+b' contains a character other than "
       "[0-9A-Za-z-]"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto v = parse_version(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().render(), message);
  }
}

Version v(const char* text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Version{});
}

TEST(SemverOrder, IsATotalOrderWithBuildMetadataAsTheLastTieBreak) {
  // Strictly ascending; every pair is checked both ways.
  const char* ascending[] = {
      "0.0.1",
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",  // numeric identifiers compare as numbers
      "1.0.0-99999999999999999999",
      "1.0.0-alpha",  // numeric ranks below alphanumeric
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+a",
      "1.0.0+a.b",
      "1.0.0+b",
      "1.0.1",
      "1.2.0",
      "2.0.0",
      "10.0.0",
  };
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      auto expected = i <=> j;
      EXPECT_EQ(v(ascending[i]) <=> v(ascending[j]), expected);
      EXPECT_EQ(v(ascending[i]) == v(ascending[j]), i == j);
    }
  }
}

}  // namespace
}  // namespace kelvane
