#pragma once
// The Ready record: the signed envelope of the feed a prepared package was verified against, and the
// version of that package. It is the whole of what "kelvane-ready.json" and the recovery copy's
// "release.json" hold; whoever reads one back verifies the envelope again before trusting the version.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "src/trust/feed.h"

namespace kelvane {

struct Ready {
  Envelope envelope;
  std::string version;  // the asset's Version text, verbatim

  friend bool operator==(const Ready&, const Ready&) = default;
};

// The compact form {"envelope":{"payload":"...","signature":"..."},"version":"..."}: members in that
// order, no whitespace, no final line feed, strings escaped the standard JSON way.
std::string write_ready_record(const Ready& ready);

// Reads a Ready record: an object whose "envelope" and "version" members appear exactly once each, in
// any order, other members skipped without being kept; or an array of the envelope and the version. The
// envelope is read as read_envelope reads one (either form), keeping its strings exactly as written.
// Only whitespace may surround the value. One pass; memory for the three strings only. Errors: the JSON
// reader's, naming the place ("invalid JSON at envelope: missing key \"signature\"").
Result<Ready> read_ready_record(std::string_view json);

}  // namespace kelvane
