/*
 * Table tests for FrameworkError: each factory is checked for its user-facing display text, its
 * debug form "Kind(fields)" and the wrapped Error it exposes as a cause, if any. The second test
 * converts errors with to_error and checks that the rendered text equals display(), that a wrapped
 * error chain is kept as causes, and that Network, although its display includes inner text,
 * becomes a single message without a cause.
 */
#include "framework/errors.h"

#include <gtest/gtest.h>

namespace kelvane::framework {
namespace {

// `cause` is the Error the kind exposes, or nullopt for kinds that wrap none.
struct Case {
  FrameworkError error;
  const char* display;
  const char* debug;
  std::optional<Error> cause;
};

TEST(FrameworkError, DisplayDebugAndCauseOfEveryKind) {
  // The inner error has its own cause, so its text renders as "disk on fire: EIO".
  const Error inner("disk on fire", Error("EIO"));
  // Among the cases: the largest 64-bit size prints in full, invalid_package adds a closing
  // period, and other("") displays as empty.
  const Case cases[] = {
      {FrameworkError::file_not_found("/p/a"), "File does not exist: /p/a", "FileNotFound(/p/a)", std::nullopt},
      {FrameworkError::io(inner), "IO error: disk on fire: EIO", "Io(disk on fire: EIO)", inner},
      {FrameworkError::checksum_invalid("a.nupkg", "ab12", "AB13"),
       "Checksum did not match for a.nupkg (expected ab12, actual AB13)", "ChecksumInvalid(a.nupkg, ab12, AB13)",
       std::nullopt},
      {FrameworkError::size_invalid("a", 10, 7), "Size did not match for a (expected 10, actual 7)",
       "SizeInvalid(a, 10, 7)", std::nullopt},
      {FrameworkError::size_invalid("a", 18446744073709551615ull, 0),
       "Size did not match for a (expected 18446744073709551615, actual 0)", "SizeInvalid(a, 18446744073709551615, 0)",
       std::nullopt},
      {FrameworkError::zip(Error("Invalid checksum")), "Zip error: Invalid checksum", "Zip(Invalid checksum)",
       Error("Invalid checksum")},
      {FrameworkError::network(NetworkCause{NetworkCause::Kind::Http, Error("timed out")}),
       "Network error: Http error: timed out", "Network(Http(timed out))", std::nullopt},
      {FrameworkError::network(NetworkCause{NetworkCause::Kind::Url, Error("bad host")}),
       "Network error: Url error: bad host", "Network(Url(bad host))", std::nullopt},
      {FrameworkError::json(Error("unexpected end")), "Json error: unexpected end", "Json(unexpected end)",
       Error("unexpected end")},
      {FrameworkError::semver(Error("bad")), "Semver parse error: bad", "Semver(bad)", Error("bad")},
      {FrameworkError::invalid_package("Missing required manifest property: id"),
       "This update package is invalid: Missing required manifest property: id.",
       "InvalidPackage(Missing required manifest property: id)", std::nullopt},
      {FrameworkError::not_installed("nope"), "This application is not properly installed: nope", "NotInstalled(nope)",
       std::nullopt},
      {FrameworkError::not_supported("downloads"), "This is not supported: downloads", "NotSupported(downloads)",
       std::nullopt},
      {FrameworkError::other("feed gone"), "feed gone", "Other(feed gone)", std::nullopt},
      {FrameworkError::other(""), "", "Other()", std::nullopt},
  };
  // Tracing by the debug text names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), c.cause);
  }
}

TEST(FrameworkError, AsAnErrorValueSaysEachThingOnceAndKeepsTheWrappedErrorAsItsCause) {
  struct RenderCase {
    FrameworkError error;
    std::string rendered;
  };
  const Error inner("/p/x", Error("Permission denied"));
  // For each wrapping kind the prefix and the wrapped text appear once, in the same form as
  // display().
  for (const auto& c : std::vector<RenderCase>{
           {FrameworkError::io(inner), "IO error: /p/x: Permission denied"},
           {FrameworkError::zip(Error("Invalid checksum")), "Zip error: Invalid checksum"},
           {FrameworkError::json(Error("expected value")), "Json error: expected value"},
           {FrameworkError::semver(Error("unexpected end")), "Semver parse error: unexpected end"},
       }) {
    const Error converted = c.error.to_error();
    EXPECT_EQ(converted.render(), c.rendered);
    EXPECT_EQ(converted.render(), c.error.display());
  }
  const Error io = FrameworkError::io(inner).to_error();
  // The causes list holds the wrapped chain only, without the "IO error" prefix.
  EXPECT_EQ(io.causes(), (std::vector<std::string>{"/p/x", "Permission denied"}));

  // Kinds without an exposed cause become a single message, even Network, whose inner text is only
  // part of its display.
  const Error net = FrameworkError::network(NetworkCause{NetworkCause::Kind::Http, Error("timed out")}).to_error();
  EXPECT_EQ(net.render(), "Network error: Http error: timed out");
  EXPECT_FALSE(net.has_cause());
}

}  // namespace
}  // namespace kelvane::framework
