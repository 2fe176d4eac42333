#pragma once
// Lets a thread that has no entry left to take hash for a thread that is still decoding one, so a
// single large entry keeps two cores busy: the decoding thread copies its blocks into a small ring and
// the helping thread feeds them, in order, to that entry's digest. One hand-over runs at a time.
//
// Protocol: every worker calls `finish_taking` once it gets no further entry and then `help`, which
// returns when every worker has done the same. A worker decoding an entry may `open` a hand-over when
// `wanted`, then `push` each block instead of hashing it, and must `close` it (also on failure) before
// it touches the digest again. Memory: the ring, kSlots blocks of the decoder's block size.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/digest.h"

namespace kelvane {

class HashHandoff {
 public:
  HashHandoff(unsigned workers, std::size_t block_size);

  // Whether a thread is idle and no hand-over is running (a hint; `open` decides).
  bool wanted() const;
  // Starts handing this entry's blocks over; `digest` has taken every earlier block of the entry and
  // belongs to the helper until `close`. False when no helper is free any more.
  bool open(Digest& digest);
  // Queues a block for the helper, waiting while the ring is full.
  void push(std::span<const std::byte> block);
  // Waits until every pushed block has been hashed; the digest is the caller's again.
  void close();

  void finish_taking();
  void help();

 private:
  static constexpr std::size_t kSlots = 8;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  unsigned taking_;           // workers that may still take entries (and open hand-overs)
  unsigned idle_ = 0;         // workers inside `help`
  Digest* digest_ = nullptr;  // the open hand-over's digest
  bool taken_ = false;        // a helper works on the open hand-over
  bool closing_ = false;
  std::vector<std::unique_ptr<std::byte[]>> slots_;
  std::vector<std::size_t> lengths_;
  std::size_t head_ = 0;  // next slot to hash
  std::size_t tail_ = 0;  // next slot to fill
  std::size_t block_size_;
};

}  // namespace kelvane
