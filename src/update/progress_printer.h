#pragma once
// Progress reporting during a download: a thread beside the download that turns every value arriving on
// the progress channel into one {"event":"progress","percent":N} line, in the order sent, until the
// sending end is gone and the channel is drained.

#include <thread>

#include "platform/channel.h"
#include "platform/error.h"

namespace kelvane {

// The running printer. `wait` (or destruction) blocks until it has printed every value and ended.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(std::thread thread) : thread_(std::move(thread)) {}
  ProgressPrinter(ProgressPrinter&&) noexcept = default;
  ProgressPrinter& operator=(ProgressPrinter&&) = delete;
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;
  ~ProgressPrinter() { wait(); }

  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Starts the printer thread on `receiver`. Lines go through emit_event.
// Error: "Cannot start progress reporting" with the system error as cause, when the system refuses a
// thread (the receiver is dropped, so later sends are discarded).
Result<ProgressPrinter> start_progress_printer(ProgressReceiver receiver);

}  // namespace kelvane
