/*
 * Turns a signed release envelope into a checked Feed, and writes and sizes envelopes for signing.
 * verify_feed decodes the configured key, payload and signature, and verifies the signature over
 * the raw payload bytes. Only then does it parse the payload with read_feed and run
 * check_feed_fields, which checks the feed's own members before running check_asset on each asset
 * in order. Each check returns at its first failure.
 */
#include "src/trust/feed.h"

#include <algorithm>

#include "platform/base64.h"
#include "platform/ed25519.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"
#include "platform/semver.h"

namespace kelvane {
namespace {

constexpr std::string_view kPlatform = "mac";
constexpr std::size_t kCommitLength = 40;
constexpr std::size_t kSha256HexLength = 64;
constexpr std::size_t kMaxFileNameLength = 200;
constexpr std::string_view kPackageSuffix = ".nupkg";

// Either letter case is accepted, and the length is checked first; a 40-character commit passes
// only if every character is a hex digit.
bool is_hex_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The file name doubles as a local file name and a URL path segment, so it is held to a plain
// alphabet that cannot climb out of a directory or change the meaning of a URL.
bool is_package_file_name(std::string_view name) {
  // A slash, backslash or percent sign fails here, so "app-1.0.nupkg" passes and "../app.nupkg"
  // does not.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  return plain && !name.empty() && name.size() <= kMaxFileNameLength && name.ends_with(kPackageSuffix);
}

Status check_asset(const AssetRecord& asset, const Feed& feed) {
  if (auto version = parse_version(asset.version); !version) return std::unexpected(version.error());
  if (!is_package_file_name(asset.file_name) || asset.size == 0 || !is_hex_of_length(asset.sha256, kSha256HexLength)) {
    return fail("Invalid package metadata");
  }
  // Only assets typed exactly "Full" need a content checksum, which is looked up by file name;
  // other types skip this check.
  if (asset.type == "Full") {
    const auto tree = feed.content_trees.find(asset.file_name);
    if (tree == feed.content_trees.end()) return fail("Missing package content checksum");
    if (!is_hex_of_length(tree->second, kSha256HexLength)) return fail("Invalid content checksum");
  }
  // The source commit is looked up by the asset's version text exactly as written, not by its
  // parsed form.
  const auto commit = feed.source_commits.find(asset.version);
  if (commit == feed.source_commits.end()) return fail("Missing source commit");
  if (!is_hex_of_length(commit->second, kCommitLength)) return fail("Invalid source commit");
  return {};
}

}  // namespace

// Reads through the same field list as envelope_fields, so a standalone envelope and one held
// inside a record are read alike.
Result<Envelope> read_envelope(std::string_view text) {
  Envelope envelope;
  const auto fields = envelope_fields(envelope);
  if (auto status = json::read_string_record(text, fields); !status) return std::unexpected(status.error());
  return envelope;
}

std::array<json::StringField, 2> envelope_fields(Envelope& envelope) {
  return {json::StringField{"payload", &envelope.payload}, json::StringField{"signature", &envelope.signature}};
}

std::string write_envelope(const Envelope& envelope) {
  // Base64 never needs escaping; anything else is escaped the standard JSON way, non-ASCII left as is.
  return "{\"payload\":" + json::quote(envelope.payload) + ",\"signature\":" + json::quote(envelope.signature) + "}";
}

Status check_signed_feed_size(std::size_t feed_bytes) {
  // Base64 makes the payload longer than the feed, so a feed over the limit is refused before any
  // arithmetic could overflow.
  if (feed_bytes > kFeedBodyLimitBytes) return fail("Release feed is too large");
  // This is the padded Base64 length, four characters for each started group of three bytes; for
  // example, 64 signature bytes give 22 groups, which is 88 characters.
  const auto base64_length = [](std::size_t bytes) { return (bytes / 3 + (bytes % 3 != 0 ? 1 : 0)) * 4; };
  // Both members are Base64, written without escapes, so only their lengths vary.
  const std::size_t envelope_bytes =
      write_envelope({}).size() + base64_length(feed_bytes) + base64_length(kEd25519SignatureBytes);
  if (envelope_bytes > kFeedBodyLimitBytes) return fail("Release feed is too large");
  return {};
}

Status check_feed_fields(const Feed& feed, const UpdaterConfig& config) {
  if (feed.protocol > config.protocol) return fail("This update requires a newer client protocol");
  if (feed.platform != kPlatform) return fail("Update feed belongs to another platform");
  // Only whether the version parses is checked here.
  if (auto version = parse_version(feed.minimum_client_version); !version) return std::unexpected(version.error());
  if (!is_hex_of_length(feed.required_backend_commit, kCommitLength)) return fail("Invalid required backend commit");
  // An empty asset list passes; otherwise the first failing asset's error is returned.
  for (const AssetRecord& asset : feed.assets) {
    if (auto status = check_asset(asset, feed); !status) return status;
  }
  return {};
}

Result<Feed> verify_feed(const Envelope& envelope, const UpdaterConfig& config) {
  // The configured key is decoded and its size checked before the envelope is touched, so a bad
  // configuration is reported ahead of a bad feed.
  auto key_bytes = base64_decode(config.public_key);
  if (!key_bytes) return std::unexpected(key_bytes.error());
  if (key_bytes->size() != kEd25519PublicKeyBytes) return fail("Invalid public key");
  Ed25519PublicKey public_key{};
  std::copy(key_bytes->begin(), key_bytes->end(), public_key.begin());

  auto message = base64_decode(envelope.payload);
  if (!message) return std::unexpected(message.error());
  auto signature_bytes = base64_decode(envelope.signature);
  if (!signature_bytes) return std::unexpected(signature_bytes.error());
  auto signature = ed25519_signature_from_bytes(*signature_bytes);
  if (!signature) return std::unexpected(signature.error());

  // A key that is not a valid curve point fails with the decoder's own error, without the
  // untrusted-feed context.
  if (auto point = ed25519_decode_point(public_key); !point) return std::unexpected(point.error());
  if (auto verified = ed25519_verify(public_key, *signature, *message); !verified) {
    return std::unexpected(verified.error().context("Untrusted update feed"));
  }

  auto feed = read_feed(*message);
  if (!feed) return std::unexpected(feed.error());
  if (auto status = check_feed_fields(*feed, config); !status) return std::unexpected(status.error());
  return feed;
}

}  // namespace kelvane
