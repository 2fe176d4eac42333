// The feed is read in one streaming pass. Its rules are those of a record read from a document tree,
// which json::read_record states once for every format; this test reads thousands of generated feeds
// both ways, valid ones and ones breaking the rules alone and together, and demands the same feed or
// the same error message.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/json_writer.h"
#include "src/trust/feed.h"
#include "support/feed_reference.h"

namespace kelvane {
namespace {

using reference::outcome;
using reference::read_feed_from_tree;

// Writes random feeds: mostly well formed, with every kind of flaw now and then.
class FeedWriter {
 public:
  explicit FeedWriter(std::uint32_t seed) : random_(seed) {}

  std::string feed() {
    std::string text = chance(0.2) ? array_feed() : object_feed();
    if (chance(0.03)) text.insert(pick(text.size() + 1), pick_of({",", "]", "}", "\"", "x", "\\"}));
    if (chance(0.03)) text.resize(pick(text.size() + 1));
    return text;
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  std::string pick_of(std::initializer_list<const char*> options) {
    return *(options.begin() + static_cast<std::ptrdiff_t>(pick(options.size())));
  }

  std::string any_value() {
    return pick_of({"null", "true", "false", "0", "-0", "-1", "7", "4294967296", "18446744073709551616", "1.5", "-2e3",
                    "\"\"", "\"s\"", "\"\\u00e9\"", "[]", "{}", "[1,[2]]", "{\"a\":{\"b\":[]}}"});
  }
  std::string text_value() {
    return chance(0.1) ? any_value() : pick_of({"\"a\"", "\"1.0.0\"", "\"mac\"", "\"Full\"", "\"x.nupkg\""});
  }
  std::string count_value() { return chance(0.1) ? any_value() : pick_of({"0", "1", "4294967295", "-0", "12"}); }

  // A spelling of `name` that matches it ignoring case, sometimes with the Kelvin sign for a "k".
  std::string spelling(std::string_view name) {
    std::string out;
    for (const char c : name) {
      if ((c == 'k' || c == 'K') && chance(0.2)) {
        out += "\xE2\x84\xAA";
      } else if (chance(0.3)) {
        out += static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string asset() {
    if (chance(0.05)) return any_value();
    static constexpr std::string_view kNames[] = {"PackageId", "Version", "Type",          "FileName", "SHA1",
                                                  "SHA256",    "Size",    "NotesMarkdown", "NotesHtml"};
    std::vector<std::string> members;
    for (const std::string_view name : kNames) {
      const std::size_t copies = chance(0.25) ? 1 + pick(3) : (chance(0.8) ? 1 : 0);
      for (std::size_t i = 0; i < copies; ++i) {
        const std::string key = chance(0.5) ? std::string(name) : spelling(name);
        members.push_back(json::quote(key) + ":" + (name == "Size" ? count_value() : text_value()));
      }
    }
    if (chance(0.2)) members.push_back("\"Other\":" + any_value());
    std::shuffle(members.begin(), members.end(), random_);
    return "{" + join(members) + "}";
  }

  std::string assets() {
    if (chance(0.05)) return any_value();
    std::vector<std::string> elements;
    for (std::size_t i = pick(4); i > 0; --i) elements.push_back(asset());
    return "[" + join(elements) + "]";
  }

  std::string map() {
    if (chance(0.05)) return any_value();
    std::vector<std::string> members;
    for (std::size_t i = pick(4); i > 0; --i) {
      members.push_back(pick_of({"\"1.0.0\"", "\"2.0.0\"", "\"a.nupkg\""}) + std::string(":") + text_value());
    }
    return "{" + join(members) + "}";
  }

  std::vector<std::string> field_values() {
    return {assets(), count_value(), text_value(), text_value(), text_value(), map(), map()};
  }

  std::string object_feed() {
    static constexpr std::string_view kFields[] = {
        "Assets",        "Protocol",    "Platform", "MinimumClientVersion", "RequiredBackendCommit",
        "SourceCommits", "ContentTrees"};
    std::vector<std::string> members;
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      const std::size_t copies = chance(0.04) ? 0 : (chance(0.04) ? 2 : 1);
      for (std::size_t c = 0; c < copies; ++c)
        members.push_back(json::quote(std::string(kFields[i])) + ":" + field_values()[i]);
    }
    if (chance(0.2)) members.push_back("\"assets\":" + any_value());
    if (chance(0.2)) members.push_back("\"Extra\":" + any_value());
    std::shuffle(members.begin(), members.end(), random_);
    return "{" + join(members) + "}";
  }

  std::string array_feed() {
    std::vector<std::string> elements = field_values();
    if (chance(0.1)) elements.resize(pick(elements.size()));
    if (chance(0.1)) elements.push_back(any_value());
    return "[" + join(elements) + "]";
  }

  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : ",") + part;
    return out;
  }

  std::mt19937 random_;
};

TEST(FeedReader, ReadsEveryFeedAsTheTreeRulesDo) {
  FeedWriter writer(20261216);
  std::size_t accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = writer.feed();
    const std::string expected = outcome(read_feed_from_tree(text));
    ASSERT_EQ(outcome(read_feed(text)), expected) << text;
    if (!expected.starts_with("error: ")) ++accepted;
  }
  // The corpus must hold both kinds in numbers, or it tests little.
  EXPECT_GT(accepted, 400u);
  EXPECT_LT(accepted, 3600u);
}

}  // namespace
}  // namespace kelvane
