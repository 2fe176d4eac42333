#include "platform/exception_guard.h"

#include <exception>

#include "platform/utf8.h"

namespace kelvane {

namespace {

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return "Unexpected failure: " + utf8_lossy(error.what());
  } catch (...) {
    return "Unexpected failure: unknown exception";
  }
}

}  // namespace

int run_guarded(const std::function<int()>& body, const std::function<void(const std::string&)>& report) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      report(describe_current_exception());
    } catch (...) {
      // Nothing is left to report with; the status still says the run failed.
    }
    return 1;
  }
}

}  // namespace kelvane
