/*
 * Tests the argument parsing of update runs. parse_u32_decimal accepts one optional '+' and
 * leading zeros up to 4294967295, and reports empty, non-digit and too-large input with fixed
 * messages. parse_update_request takes the word after "--update" as the action and searches every
 * later word, the action included, for "--source" and "--pid", keeping the first occurrence that
 * has a value. A pid that fails to parse fails the whole request with the number parser's own
 * message.
 */
#include "src/entry/update_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane {
namespace {

// `value` is set when the text is accepted; otherwise `error` holds the expected rendered message.
struct PidCase {
  std::string text;
  std::optional<std::uint32_t> value;
  std::string error;
};

TEST(ParseU32Decimal, AcceptsAndRefusesWithTheStandardMessages) {
  const std::vector<PidCase> cases = {
      {"0", 0u, ""},
      {"42", 42u, ""},
      {"+42", 42u, ""},
      {"007", 7u, ""},
      {"4294967295", 4294967295u, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"12a", std::nullopt, "invalid digit found in string"},
      {" 1", std::nullopt, "invalid digit found in string"},
      {"1 ", std::nullopt, "invalid digit found in string"},
      {"++1", std::nullopt, "invalid digit found in string"},
      {"4294967296", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_u32_decimal(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().render(), c.error) << c.text;
    }
  }
}

TEST(ParseUpdateRequest, TakesTheFirstOptionThatHasAValue) {
  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    std::string action;
    std::optional<std::string> source;
    std::optional<std::uint32_t> pid;
  };
  const std::vector<Case> cases = {
      {{"--update", "check"}, "check", std::nullopt, std::nullopt},
      {{"--update", "--source"}, "--source", std::nullopt, std::nullopt},
      {{"--update", "check", "--source", "A", "--source", "B"}, "check", "A", std::nullopt},
      {{"--update", "check", "--pid"}, "check", std::nullopt, std::nullopt},
      {{"--update", "check", "--pid", "+42", "stray", "--source", ""}, "check", "", 42u},
      {{"--update", "download", "x", "--pid", "7", "--pid", "junk"}, "download", std::nullopt, 7u},
      // The action word itself counts when searching for options.
      {{"--update", "--pid", "5"}, "--pid", std::nullopt, 5u},
  };
  for (const auto& c : cases) {
    auto request = parse_update_request(c.words);
    // The word count serves to identify which case failed.
    ASSERT_TRUE(request.has_value()) << c.words.size();
    EXPECT_EQ(request->action, c.action);
    EXPECT_EQ(request->source, c.source);
    EXPECT_EQ(request->wait_pid, c.pid);
  }
}

TEST(ParseUpdateRequest, ReportsMissingActionAndBadPid) {
  std::vector<std::string> alone{"--update"};
  EXPECT_EQ(parse_update_request(alone).error().render(), "Missing update action");
  std::vector<std::string> bad_pid{"--update", "check", "--pid", "12a"};
  // The pid error is the parse_u32_decimal message, passed through unchanged.
  EXPECT_EQ(parse_update_request(bad_pid).error().render(), "invalid digit found in string");
}

}  // namespace
}  // namespace kelvane
