#pragma once
// The error value every fallible operation of our own code returns: a message plus an ordered chain of
// underlying causes. Adding context keeps the lower error as the cause; rendering joins every message
// with ": ".

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // A new error whose cause is `cause` (and, in turn, its causes).
  Error(std::string message, const Error& cause) {
    chain_.reserve(cause.chain_.size() + 1);
    chain_.push_back(std::move(message));
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
  }

  // The error's own message, without its causes.
  const std::string& message() const { return chain_.front(); }

  // The causes' messages, nearest first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  bool has_cause() const { return chain_.size() > 1; }

  // The message followed by ": " and each cause's message in turn.
  std::string render() const {
    std::string out = chain_.front();
    for (std::size_t i = 1; i < chain_.size(); ++i) {
      out += ": ";
      out += chain_[i];
    }
    return out;
  }

  // This error as the cause of a new one carrying `message`.
  Error context(std::string message) const { return Error(std::move(message), *this); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// The operating system's text for an errno value, as an error (no path, no context).
Error system_error(int errnum);

}  // namespace kelvane
