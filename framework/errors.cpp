/*
 * Builds and renders the framework's error values: each factory sets the kind and fills only the
 * fields that kind uses, which are text_ for paths and messages, the expected and actual texts or
 * sizes for mismatches, inner_ for the kinds wrapping an Error, and network_ for Network. display
 * gives the message shown to users, debug a form named after the kind, cause exposes the wrapped
 * Error, and to_error turns the whole into an Error that renders like display.
 */
#include "framework/errors.h"

namespace kelvane::framework {

// Any kind other than Http renders with the "Url error: " prefix.
std::string NetworkCause::display() const {
  return (kind == Kind::Http ? "Http error: " : "Url error: ") + error.render();
}

std::string NetworkCause::debug() const {
  return std::string(kind == Kind::Http ? "Http(" : "Url(") + error.render() + ")";
}

FrameworkError FrameworkError::file_not_found(std::string path) {
  FrameworkError e(Kind::FileNotFound);
  e.text_ = std::move(path);
  return e;
}

FrameworkError FrameworkError::io(Error error) {
  FrameworkError e(Kind::Io);
  e.inner_ = std::move(error);
  return e;
}

FrameworkError FrameworkError::checksum_invalid(std::string file, std::string expected, std::string actual) {
  FrameworkError e(Kind::ChecksumInvalid);
  e.text_ = std::move(file);
  e.expected_text_ = std::move(expected);
  e.actual_text_ = std::move(actual);
  return e;
}

FrameworkError FrameworkError::size_invalid(std::string file, std::uint64_t expected, std::uint64_t actual) {
  FrameworkError e(Kind::SizeInvalid);
  e.text_ = std::move(file);
  e.expected_size_ = expected;
  e.actual_size_ = actual;
  return e;
}

FrameworkError FrameworkError::zip(Error error) {
  FrameworkError e(Kind::Zip);
  e.inner_ = std::move(error);
  return e;
}

FrameworkError FrameworkError::network(NetworkCause cause) {
  FrameworkError e(Kind::Network);
  // Only this factory sets network_; display and debug dereference it for the Network kind alone.
  e.network_ = std::make_shared<NetworkCause>(std::move(cause));
  return e;
}

FrameworkError FrameworkError::json(Error error) {
  FrameworkError e(Kind::Json);
  e.inner_ = std::move(error);
  return e;
}

FrameworkError FrameworkError::semver(Error error) {
  FrameworkError e(Kind::Semver);
  e.inner_ = std::move(error);
  return e;
}

FrameworkError FrameworkError::invalid_package(std::string message) {
  FrameworkError e(Kind::InvalidPackage);
  e.text_ = std::move(message);
  return e;
}

FrameworkError FrameworkError::not_installed(std::string message) {
  FrameworkError e(Kind::NotInstalled);
  e.text_ = std::move(message);
  return e;
}

FrameworkError FrameworkError::not_supported(std::string message) {
  FrameworkError e(Kind::NotSupported);
  e.text_ = std::move(message);
  return e;
}

FrameworkError FrameworkError::other(std::string message) {
  FrameworkError e(Kind::Other);
  e.text_ = std::move(message);
  return e;
}

std::string FrameworkError::display() const {
  switch (kind_) {
    case Kind::FileNotFound: return "File does not exist: " + text_;
    // inner_ is dereferenced without a check; only io, zip, json and semver set it, and these are
    // the only cases that read it.
    case Kind::Io: return "IO error: " + inner_->render();
    case Kind::ChecksumInvalid:
      return "Checksum did not match for " + text_ + " (expected " + expected_text_ + ", actual " + actual_text_ + ")";
    case Kind::SizeInvalid:
      return "Size did not match for " + text_ + " (expected " + std::to_string(expected_size_) + ", actual " +
             std::to_string(actual_size_) + ")";
    case Kind::Zip: return "Zip error: " + inner_->render();
    case Kind::Network: return "Network error: " + network_->display();
    case Kind::Json: return "Json error: " + inner_->render();
    case Kind::Semver: return "Semver parse error: " + inner_->render();
    // The message gets a closing period, so "No .nuspec manifest found" is shown as "This update
    // package is invalid: No .nuspec manifest found.".
    case Kind::InvalidPackage: return "This update package is invalid: " + text_ + ".";
    case Kind::NotInstalled: return "This application is not properly installed: " + text_;
    case Kind::NotSupported: return "This is not supported: " + text_;
    // Other is the one kind shown without a prefix.
    case Kind::Other: return text_;
  }
  // Reached only for a kind value outside the enumerators; the bare text_ is returned then, as
  // debug does too.
  return text_;
}

std::string FrameworkError::debug() const {
  switch (kind_) {
    case Kind::FileNotFound: return "FileNotFound(" + text_ + ")";
    case Kind::Io: return "Io(" + inner_->render() + ")";
    case Kind::ChecksumInvalid: return "ChecksumInvalid(" + text_ + ", " + expected_text_ + ", " + actual_text_ + ")";
    case Kind::SizeInvalid:
      return "SizeInvalid(" + text_ + ", " + std::to_string(expected_size_) + ", " + std::to_string(actual_size_) + ")";
    case Kind::Zip: return "Zip(" + inner_->render() + ")";
    case Kind::Network: return "Network(" + network_->debug() + ")";
    case Kind::Json: return "Json(" + inner_->render() + ")";
    case Kind::Semver: return "Semver(" + inner_->render() + ")";
    case Kind::InvalidPackage: return "InvalidPackage(" + text_ + ")";
    case Kind::NotInstalled: return "NotInstalled(" + text_ + ")";
    case Kind::NotSupported: return "NotSupported(" + text_ + ")";
    case Kind::Other: return "Other(" + text_ + ")";
  }
  return text_;
}

// Only the four wrapping kinds have a cause; kinds that carry text, such as FileNotFound, give
// nothing.
std::optional<Error> FrameworkError::cause() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::Zip:
    case Kind::Json:
    case Kind::Semver: return inner_;
    default: return std::nullopt;
  }
}

Error FrameworkError::to_error() const {
  // For the wrapping kinds the display text is the kind's prefix, ": " and the inner error, so the error
  // value is that prefix over the inner error: it renders as the display text and keeps the cause
  // reachable, without saying the inner text twice.
  auto inner = cause();
  // Kinds without a cause become a plain Error of their display text, for example "Size did not
  // match for a.nupkg (expected 10, actual 9)".
  if (!inner) return Error(display());
  switch (kind_) {
    case Kind::Io: return Error("IO error", *inner);
    case Kind::Zip: return Error("Zip error", *inner);
    case Kind::Json: return Error("Json error", *inner);
    // Only Semver reaches this default, because every kind without a cause has already returned
    // above.
    default: return Error("Semver parse error", *inner);
  }
}

}  // namespace kelvane::framework
