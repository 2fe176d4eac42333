#include <string>
#include <vector>

#include "platform/exception_guard.h"
#include "src/entry/dispatch.h"
#include "src/entry/events.h"

int main(int argc, char** argv) {
  kelvane::prepare_process();
  // Failures are values everywhere below; should a library throw anyway, the caller still gets the one
  // error event it reads, and standard error stays silent.
  return kelvane::run_guarded(
      [&] {
        std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
        return kelvane::dispatch(words);
      },
      [](const std::string& message) {
        kelvane::emit_event({{"event", "error"}, {"message", message}});
      });
}
