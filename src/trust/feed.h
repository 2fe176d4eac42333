#pragma once
// The signed release feed: the Envelope as published, the Feed inside it, and the one gate between
// them, verify_feed. Everything here is pure and may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_record.h"
#include "platform/error.h"
#include "platform/json_reader.h"
#include "src/trust/config.h"

namespace kelvane {

using framework::AssetRecord;

struct Envelope {
  std::string payload;    // standard Base64 of the Feed JSON bytes
  std::string signature;  // standard Base64 of the 64-byte Ed25519 signature over those bytes

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct Feed {
  std::vector<AssetRecord> assets;
  std::uint32_t protocol = 0;
  std::string platform;
  std::string minimum_client_version;
  std::string required_backend_commit;
  std::map<std::string, std::string> source_commits;
  std::map<std::string, std::string> content_trees;
};

// The largest published envelope a client accepts, in bytes of (decoded) response body.
inline constexpr std::size_t kFeedBodyLimitBytes = 4194304;

// Reads an Envelope: an object with the string keys "payload" and "signature" (other keys skipped
// without being kept, a key given twice refused) or an array of exactly two strings, payload first.
// Costs memory for the two strings only. Errors: the JSON reader's.
Result<Envelope> read_envelope(std::string_view json);
// The members of an Envelope for json::read_string_record, read into `envelope`, for records that hold
// one.
std::array<json::StringField, 2> envelope_fields(Envelope& envelope);
// The compact form {"payload":"...","signature":"..."} without a final line feed.
std::string write_envelope(const Envelope& envelope);

// Refuses, with the client's own "Release feed is too large", a feed of `feed_bytes` bytes whose signed
// envelope would be longer than kFeedBodyLimitBytes, so that nothing is published that no client reads.
Status check_signed_feed_size(std::size_t feed_bytes);

// Reads a Feed with the strict typed rules: the seven keys required with exact case and JSON types,
// or an array of seven elements in field order; asset keys matched ignoring case. Errors: the JSON
// reader's. The result is not checked beyond its JSON form; only verify_feed hands out trusted feeds.
Result<Feed> read_feed(std::string_view json);

// The checks verify_feed makes on a feed once its signature holds, in order: protocol not above the
// configured one, platform "mac", minimum client version, backend commit, then every asset's version,
// file name, size, SHA-256, content checksum and source commit. Lets a feed be checked before signing.
Status check_feed_fields(const Feed& feed, const UpdaterConfig& config);

// The single gate from an Envelope to its Feed: key, payload and signature decoding, strict Ed25519
// verification ("Untrusted update feed" over the verifier's error), reading the payload as a Feed, then
// check_feed_fields. The first failure is returned.
Result<Feed> verify_feed(const Envelope& envelope, const UpdaterConfig& config);

}  // namespace kelvane
