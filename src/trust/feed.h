#pragma once
// The signed release feed: the Envelope as published, the Feed inside it, and the one gate between
// them, verify_feed.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_record.h"
#include "platform/error.h"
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

// Reads an Envelope (object with "payload" and "signature", or an array of exactly two strings).
Result<Envelope> read_envelope(std::string_view json);
// The compact form {"payload":"...","signature":"..."} without a final line feed.
std::string write_envelope(const Envelope& envelope);

// Reads a Feed with the strict typed rules (used by verify_feed on the decoded payload).
Result<Feed> read_feed(std::string_view json);

// The single gate from an Envelope to its Feed: key, payload and signature decoding, strict Ed25519
// verification, then protocol, platform and the form of every version, file name and checksum.
Result<Feed> verify_feed(const Envelope& envelope, const UpdaterConfig& config);

}  // namespace kelvane
