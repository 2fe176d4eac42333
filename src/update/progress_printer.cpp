/*
 * Starts the thread that prints progress events, and turns a refused thread into an error value.
 */
#include "src/update/progress_printer.h"

#include <system_error>

#include "src/entry/events.h"

namespace kelvane {

Result<ProgressPrinter> start_progress_printer(ProgressReceiver receiver) {
  try {
    // std::thread throws std::system_error when it cannot start. The loop ends once receive yields
    // nothing.
    return ProgressPrinter(std::thread([receiver = std::move(receiver)]() mutable {
      while (auto percent = receiver.receive()) emit_event({{"event", "progress"}, {"percent", *percent}});
    }));
  } catch (const std::system_error& refused) {
    return std::unexpected(system_error(refused.code().value()).context("Cannot start progress reporting"));
  }
}

}  // namespace kelvane
