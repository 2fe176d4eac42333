#pragma once
// The progress channel: an unbounded first-in first-out channel of signed 16-bit values with exactly
// one sending end and one receiving end, usable from two threads.
//  - Dropping the sender closes the channel: the receiver gets the queued values, then end of stream.
//  - Sending after the receiver is gone is ignored (the value is discarded, send returns false).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvane {

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::int16_t> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

class ProgressSender {
 public:
  ProgressSender(ProgressSender&&) noexcept = default;
  ProgressSender& operator=(ProgressSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ProgressSender(const ProgressSender&) = delete;
  ProgressSender& operator=(const ProgressSender&) = delete;
  ~ProgressSender() { close(); }

  // Queues a value; false when the receiver is gone (the value is dropped).
  bool send(std::int16_t value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(value);
    state_->ready.notify_one();
    return true;
  }

 private:
  friend std::pair<ProgressSender, class ProgressReceiver> make_progress_channel();
  explicit ProgressSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->ready.notify_all();
  }
  std::shared_ptr<detail::ChannelState> state_;
};

class ProgressReceiver {
 public:
  ProgressReceiver(ProgressReceiver&&) noexcept = default;
  ProgressReceiver& operator=(ProgressReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ProgressReceiver(const ProgressReceiver&) = delete;
  ProgressReceiver& operator=(const ProgressReceiver&) = delete;
  ~ProgressReceiver() { close(); }

  // Blocks until a value arrives; nothing once the sender is gone and the queue is empty.
  std::optional<std::int16_t> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || !state_->sender_alive; });
    if (state_->queue.empty()) return std::nullopt;
    std::int16_t value = state_->queue.front();
    state_->queue.pop_front();
    return value;
  }

 private:
  friend std::pair<ProgressSender, ProgressReceiver> make_progress_channel();
  explicit ProgressReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState> state_;
};

inline std::pair<ProgressSender, ProgressReceiver> make_progress_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return {ProgressSender(state), ProgressReceiver(state)};
}

}  // namespace kelvane
