#include "src/entry/events.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(EventLine, SortsKeysAndEscapesTheStandardWay) {
  nlohmann::json object;
  object["message"] = std::string("q\" b\\ \b\t\n\f\r \x01\x1f \x7f é");
  object["event"] = "error";
  object["count"] = -12;
  EXPECT_EQ(event_line(object),
            "{\"count\":-12,\"event\":\"error\",\"message\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f "
            "\xc3\xa9\"}\n");
}

TEST(EventLine, ReplacesInvalidUtf8InsteadOfFailing) {
  nlohmann::json object;
  object["message"] = std::string("a\xff" "b");
  EXPECT_EQ(event_line(object), "{\"message\":\"a\xef\xbf\xbd" "b\"}\n");
}

}  // namespace
}  // namespace kelvane
