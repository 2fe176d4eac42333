// The guard around main(): results pass through, and anything thrown becomes one reported line and
// status 1.

#include "platform/exception_guard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {
namespace {

TEST(ExceptionGuard, PassesResultsThroughAndTurnsExceptionsIntoOneReport) {
  struct Case {
    std::function<int()> body;
    int status;
    std::vector<std::string> reports;
  };
  const Case cases[] = {
      {[] { return 0; }, 0, {}},
      {[] { return 7; }, 7, {}},
      {[]() -> int { throw std::runtime_error("disk on fire"); }, 1, {"Unexpected failure: disk on fire"}},
      // The message of a library's exception may carry the bytes that upset it.
      {[]() -> int { throw std::runtime_error("name x\xC0\xAF"); },
       1,
       {"Unexpected failure: name x\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {[]() -> int { return static_cast<int>(nlohmann::json::parse("{").size()); },
       1,
       {"Unexpected failure: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
        "parsing object key - unexpected end of input; expected string literal"}},
      {[]() -> int { throw 42; }, 1, {"Unexpected failure: unknown exception"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> reports;
    EXPECT_EQ(run_guarded(c.body, [&](const std::string& line) { reports.push_back(line); }), c.status);
    EXPECT_EQ(reports, c.reports);
  }
  // A report that throws itself still ends in status 1.
  EXPECT_EQ(run_guarded([]() -> int { throw std::runtime_error("first"); },
                        [](const std::string&) { throw std::runtime_error("second"); }),
            1);
}

}  // namespace
}  // namespace kelvane
