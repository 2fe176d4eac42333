#pragma once
// The framework's single error type: twelve kinds, each with its payload, a fixed display template, a
// debug listing, and (for Io, Zip, Json and Semver) the wrapped outside error as its cause.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace kelvane::framework {

// Why a network operation failed; held boxed inside FrameworkError::Network.
struct NetworkCause {
  enum class Kind { Http, Url };
  Kind kind;
  Error error;

  std::string display() const;  // "Http error: {}" / "Url error: {}"
  std::string debug() const;    // "Http(...)" / "Url(...)"
};

class FrameworkError {
 public:
  enum class Kind {
    FileNotFound,
    Io,
    ChecksumInvalid,
    SizeInvalid,
    Zip,
    Network,
    Json,
    Semver,
    InvalidPackage,
    NotInstalled,
    NotSupported,
    Other,
  };

  static FrameworkError file_not_found(std::string path);
  static FrameworkError io(Error error);
  static FrameworkError checksum_invalid(std::string file, std::string expected, std::string actual);
  static FrameworkError size_invalid(std::string file, std::uint64_t expected, std::uint64_t actual);
  static FrameworkError zip(Error error);
  static FrameworkError network(NetworkCause cause);
  static FrameworkError json(Error error);
  static FrameworkError semver(Error error);
  static FrameworkError invalid_package(std::string message);
  static FrameworkError not_installed(std::string message);
  static FrameworkError not_supported(std::string message);
  static FrameworkError other(std::string message);

  Kind kind() const { return kind_; }

  // The kind's display template filled with its payload, e.g. "IO error: ...".
  std::string display() const;
  // The kind name and payload items, e.g. "SizeInvalid(a, 10, 7)".
  std::string debug() const;
  // The wrapped outside error for Io, Zip, Json and Semver; nothing for the other kinds.
  std::optional<Error> cause() const;
  // As an error value of the program: the display text, with the cause (and its chain) beneath it.
  Error to_error() const;

 private:
  explicit FrameworkError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;                       // path, message, or file of a checksum/size mismatch
  std::string expected_text_;              // ChecksumInvalid
  std::string actual_text_;                // ChecksumInvalid
  std::uint64_t expected_size_ = 0;        // SizeInvalid
  std::uint64_t actual_size_ = 0;          // SizeInvalid
  std::optional<Error> inner_;             // Io, Zip, Json, Semver
  std::shared_ptr<NetworkCause> network_;  // Network (boxed)
};

template <typename T>
using FwResult = std::expected<T, FrameworkError>;
using FwStatus = std::expected<void, FrameworkError>;

}  // namespace kelvane::framework
