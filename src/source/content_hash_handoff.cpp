#include "src/source/content_hash_handoff.h"

#include <algorithm>

namespace kelvane {

HashHandoff::HashHandoff(unsigned workers, std::size_t block_size) : taking_(workers), block_size_(block_size) {}

bool HashHandoff::wanted() const {
  std::lock_guard lock(mutex_);
  return idle_ > 0 && digest_ == nullptr;
}

bool HashHandoff::open(Digest& digest) {
  std::lock_guard lock(mutex_);
  if (idle_ == 0 || digest_ != nullptr) return false;
  if (slots_.empty()) {
    // Only runs that hand over pay for the ring.
    for (std::size_t i = 0; i < kSlots; ++i) slots_.emplace_back(new std::byte[block_size_]);
    lengths_.assign(kSlots, 0);
  }
  digest_ = &digest;
  taken_ = false;
  closing_ = false;
  head_ = tail_ = 0;
  changed_.notify_all();
  return true;
}

void HashHandoff::push(std::span<const std::byte> block) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return tail_ - head_ < kSlots; });
  const std::size_t slot = tail_ % kSlots;
  lock.unlock();
  // The helper reads only the slots from head_ to tail_, so this one is ours until tail_ moves on.
  std::copy(block.begin(), block.end(), slots_[slot].get());
  lengths_[slot] = block.size();
  lock.lock();
  ++tail_;
  changed_.notify_all();
}

void HashHandoff::close() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [&] { return digest_ == nullptr; });
}

void HashHandoff::finish_taking() {
  std::lock_guard lock(mutex_);
  --taking_;
  changed_.notify_all();
}

void HashHandoff::help() {
  std::unique_lock lock(mutex_);
  ++idle_;
  changed_.notify_all();
  for (;;) {
    // A worker that opens a hand-over is still taking entries, so helpers stay until it has closed.
    changed_.wait(lock, [&] { return (digest_ != nullptr && !taken_) || taking_ == 0; });
    if (digest_ == nullptr || taken_) return;
    taken_ = true;
    Digest& digest = *digest_;
    for (;;) {
      changed_.wait(lock, [&] { return head_ < tail_ || closing_; });
      if (head_ == tail_) break;  // closing, and everything pushed is hashed
      const std::size_t slot = head_ % kSlots;
      lock.unlock();
      digest.update(std::span<const std::byte>(slots_[slot].get(), lengths_[slot]));
      lock.lock();
      ++head_;
      changed_.notify_all();
    }
    digest_ = nullptr;
    taken_ = false;
    changed_.notify_all();
  }
}

}  // namespace kelvane
