#pragma once
// The trusted envelope slot: the last envelope the release source has verified during this run, shared
// by reference counting between the source, which stores each envelope it has verified, and the update
// actions, which copy it out and verify the copy again before using it.
//
// Threads: any; the mutex is held only to store or to copy, never while verifying or using an envelope.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "src/trust/feed.h"

namespace kelvane {

class TrustedEnvelopeSlot {
 public:
  // Replaces the content (any earlier envelope is dropped).
  void store(Envelope envelope) {
    std::lock_guard lock(mutex_);
    envelope_ = std::move(envelope);
  }

  // A copy of the content; nothing while no envelope has been stored.
  std::optional<Envelope> copy() const {
    std::lock_guard lock(mutex_);
    return envelope_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Envelope> envelope_;
};

using SharedEnvelopeSlot = std::shared_ptr<TrustedEnvelopeSlot>;

inline SharedEnvelopeSlot make_envelope_slot() { return std::make_shared<TrustedEnvelopeSlot>(); }

}  // namespace kelvane
