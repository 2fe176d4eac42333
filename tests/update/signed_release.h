/*
 * Provides a fixed Ed25519 release key made from a constant seed, plus helpers built on it: an
 * updater configuration that trusts its public key, Base64 envelopes signed with it, small zipped
 * packages and JSON feeds that list them. feed_of takes packages from release_package and writes
 * each one to a scratch file so its content tree can be computed. The feed records each package's
 * SHA-256 and size, a commit for each version and a tree digest for each full package.
 */
#pragma once
// Signed release fixtures for the update state tests: a release key of the tests' own, the configuration
// that trusts it, small packages built in code and feeds listing them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/digest.h"
#include "platform/ed25519.h"
#include "src/source/content_tree.h"
#include "src/trust/config.h"
#include "src/trust/feed.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kelvane::test {

// The key is built once per process from the constant seed, so every caller gets the same object
// and signatures match the key in release_config.
inline const Ed25519SigningKey& release_key() {
  static constexpr std::array<unsigned char, 32> kSeed = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6,
                                                          7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2};
  static const Ed25519SigningKey key{std::span<const unsigned char, 32>(kSeed)};
  return key;
}

inline UpdaterConfig release_config() {
  const auto& key = release_key().public_key();
  // Fields follow UpdaterConfig's declaration order: base URL, the padded Base64 of the raw public
  // key bytes, then protocol 1.
  return {"https://example.invalid/updates", base64_encode({reinterpret_cast<const char*>(key.data()), key.size()}), 1};
}

inline Envelope sign(const std::string& payload) {
  const auto signature = release_key().sign(payload);
  // The signature covers the raw payload bytes, not their Base64 text; the Envelope carries both
  // in Base64.
  return {base64_encode(payload), base64_encode({reinterpret_cast<const char*>(signature.data()), signature.size()})};
}

struct ReleasePackage {
  std::string version;
  std::string file_name;
  std::string bytes;
  std::string type = "Full";
};

inline ReleasePackage release_package(const std::string& version, const std::string& type = "Full") {
  // Any type other than "Full" is named delta, e.g. ("2.0.0", "Delta") gives
  // "Kelvanes-2.0.0-delta.nupkg" with type "Delta".
  const std::string kind = type == "Full" ? "full" : "delta";
  return {version, "Kelvanes-" + version + "-" + kind + ".nupkg",
          ZipBuilder()
              .file("Kelvanes.nuspec",
                    "<package><metadata><id>Kelvanes</id><version>" + version + "</version></metadata></package>")
              .file("Contents/MacOS/KelvanesGame", "game " + version)
              .bytes(),
          type};
}

// A feed listing `packages` in order, with their real digests.
inline nlohmann::json feed_of(const std::vector<ReleasePackage>& packages, const std::string& minimum = "1.0.0") {
  // compute_content_tree reads a file on disk, so each package is written here before its tree is
  // taken.
  TempDir scratch;
  nlohmann::json assets = nlohmann::json::array();
  nlohmann::json commits = nlohmann::json::object();
  nlohmann::json trees = nlohmann::json::object();
  for (const auto& package : packages) {
    write_file(scratch / package.file_name, package.bytes);
    auto tree = compute_content_tree(scratch / package.file_name);
    assets.push_back({{"PackageId", "Kelvanes"},
                      {"Version", package.version},
                      {"Type", package.type},
                      {"FileName", package.file_name},
                      {"SHA256", to_hex(sha256_raw(package.bytes))},
                      {"Size", package.bytes.size()}});
    // Every version maps to the same 40-character commit that RequiredBackendCommit names.
    commits[package.version] = std::string(40, 'b');
    // Only full packages get a tree entry; when no tree can be computed, the digest is recorded as
    // an empty string.
    if (package.type == "Full") trees[package.file_name] = tree ? tree->digest : "";
  }
  return {{"Assets", assets},
          {"Protocol", 1},
          {"Platform", "mac"},
          {"MinimumClientVersion", minimum},
          {"RequiredBackendCommit", std::string(40, 'b')},
          {"SourceCommits", commits},
          {"ContentTrees", trees}};
}

}  // namespace kelvane::test
