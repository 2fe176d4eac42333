/*
 * Tests the ready record's JSON form. write_ready_record emits compact JSON with envelope before
 * version and escapes as shown. read_ready_record accepts objects with members in any order and
 * with extra members, and it also accepts two-element arrays for the record and for the envelope.
 * Refusals name the path to the failing value and the reason.
 */
#include "src/update/ready_record.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

using namespace std::string_literals;

// Shared record used by the writer, the reader and the equality checks.
const Ready kReady{{"cGF5bG9hZA==", "c2ln"}, "2.4.0"};

TEST(ReadyRecord, WritesTheCompactForm) {
  EXPECT_EQ(write_ready_record(kReady),
            R"({"envelope":{"payload":"cGF5bG9hZA==","signature":"c2ln"},"version":"2.4.0"})");
  EXPECT_EQ(
      write_ready_record({{"p", "s"}, "1.0.0-\"q\"\\\x01\t\xC3\xA9"}),
      "{\"envelope\":{\"payload\":\"p\",\"signature\":\"s\"},\"version\":\"1.0.0-\\\"q\\\"\\\\\\u0001\\t\xC3\xA9\"}");
}

TEST(ReadyRecord, ReadsEveryAcceptedForm) {
  const std::string cases[] = {
      write_ready_record(kReady),
      R"( {"version":"2.4.0", "envelope": {"signature":"c2ln","payload":"cGF5bG9hZA=="}} )"
      "\n",
      R"({"x":{"version":"9"},"envelope":{"extra":[{"payload":"no"}],"payload":"cGF5bG9hZA==","signature":"c2ln"},)"
      R"("y":[1,2.5,null,true,"s"],"version":"2.4.0"})",
      R"([{"payload":"cGF5bG9hZA==","signature":"c2ln"},"2.4.0"])",
      R"([["cGF5bG9hZA==","c2ln"],"2.4.0"])",
      R"({"envelope":["cGF5bG9hZA==","c2ln"],"version":"2.4.0"})",
  };
  for (const auto& text : cases) {
    auto ready = read_ready_record(text);
    ASSERT_TRUE(ready.has_value()) << text << ": " << ready.error().render();
    EXPECT_EQ(*ready, kReady) << text;
  }
}

TEST(ReadyRecord, KeepsTheEnvelopeStringsExactlyAsWritten) {
  // The signature covers the payload bytes, so nothing may be normalised on the way through.
  const Ready odd{{"a\"b\\c\n\xC3\xA9 ", " s\x1F"}, "1.0.0+\xE2\x82\xAC"};
  // The round trip compares equal, escapes, control characters and non-ASCII bytes included.
  EXPECT_EQ(read_ready_record(write_ready_record(odd)), odd);
}

TEST(ReadyRecord, Refusals) {
  const std::string envelope = R"({"payload":"p","signature":"s"})";
  const struct {
    std::string text, error;
  } cases[] = {
      {R"({"envelope":)" + envelope + "}", "invalid JSON: missing key \"version\""},
      {R"({"version":"1"})", "invalid JSON: missing key \"envelope\""},
      {R"({"envelope":)" + envelope + R"(,"version":"1","version":"1"})", "invalid JSON: duplicate key \"version\""},
      {R"({"envelope":)" + envelope + R"(,"envelope":)" + envelope + R"(,"version":"1"})",
       "invalid JSON: duplicate key \"envelope\""},
      {R"({"envelope":{"payload":"p"},"version":"1"})", "invalid JSON at envelope: missing key \"signature\""},
      {R"({"envelope":{"payload":"p","signature":7},"version":"1"})",
       "invalid JSON at envelope.signature: expected a string, found the integer 7"},
      {R"({"envelope":"p","version":"1"})", "invalid JSON at envelope: expected an object or an array, found a string"},
      {R"({"envelope":)" + envelope + R"(,"version":1.0})",
       "invalid JSON at version: expected a string, found the number 1.0"},
      {R"([)" + envelope + R"(,"1","2"])", "invalid JSON: expected an array of 2 elements, found 3"},
      {R"([["p"],"1"])", "invalid JSON at [0]: expected an array of 2 elements, found 1"},
      {R"("1")", "invalid JSON: expected an object or an array, found a string"},
      {R"({"envelope":)" + envelope + R"(,"version":"1"}})",
       "invalid JSON: parse error at line 1, column 59: syntax error while parsing value - unexpected '}'; expected "
       "end of input"},
      {R"({"envelope":)" + envelope + R"(,"version":"1"})" + "\0 {{{"s, "invalid JSON: NUL byte at offset 58"},
      {"",
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    auto ready = read_ready_record(c.text);
    ASSERT_FALSE(ready.has_value()) << c.text;
    EXPECT_EQ(ready.error().render(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kelvane
