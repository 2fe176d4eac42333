/*
 * Builds the release feed text from a list of package files. build_feed rejects repeated file
 * names before reading anything; read_asset then checks each package's file name against its
 * manifest, hashes the whole file and, for full packages only, computes its content tree. The
 * assets are sorted by version, render turns them into ordered JSON, and the text must pass the
 * signed size check and the updater's own feed reader and field checks before it is returned.
 * Progress flows from hash_file and the content tree pass through read_asset's report lambda to
 * the request's callback; write_feed_output only stores text already built.
 */
#include "tools/release/feed_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "framework/bundle.h"
#include "platform/digest.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "src/source/content_tree.h"
#include "src/trust/config.h"
#include "src/trust/feed.h"
#include "tools/release/package_name.h"

namespace kelvane::release {

namespace {

// The framework retries opening a package for a while, for files another process is busy with; a
// release engineer's input is either there or not.
const framework::Sleeper kNoWait = [](std::chrono::milliseconds) {};

// One package as the feed lists it; content_tree is filled only for full packages and stays empty
// for deltas.
struct Asset {
  framework::PackageManifest manifest;
  PackageKind kind = PackageKind::Full;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string sha1;
  std::string content_tree;
};

// The size is counted from the bytes actually hashed, so it always matches the two digests.
struct FileDigests {
  std::uint64_t size = 0;
  std::string sha256;
  std::string sha1;
};

// SHA-256 and SHA-1 of the whole file in one pass of 64 KiB reads.
Result<FileDigests> hash_file(const std::filesystem::path& path, const std::function<void(std::uint64_t)>& progress) {
  // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("Cannot open " + path.string() + ": " + system_error(errno).message());
  Digest sha256(DigestKind::Sha256);
  Digest sha1(DigestKind::Sha1);
  std::vector<std::byte> buffer(65536);
  FileDigests digests;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Cannot read " + path.string() + ": " + system_error(errno).message());
    // Zero bytes means end of file; the loop only ends here or on a read error.
    if (n == 0) break;
    const std::span<const std::byte> block(buffer.data(), static_cast<std::size_t>(n));
    sha256.update(block);
    sha1.update(block);
    digests.size += static_cast<std::uint64_t>(n);
    // Progress gets the running total, for example 131072 after two full 64 KiB reads.
    if (progress) progress(digests.size);
  }
  digests.sha256 = to_hex(sha256.finish_raw());
  digests.sha1 = to_hex(sha1.finish_raw());
  return digests;
}

// The kind comes from the file name alone, and the name the manifest implies for that kind must
// equal the actual name, so a package renamed after packing is refused.
Result<Asset> read_asset(const std::filesystem::path& path, const FeedRequest& request) {
  Asset asset;
  asset.file_name = path.filename().string();
  auto kind = kind_of_file_name(asset.file_name);
  if (!kind) return std::unexpected(kind.error());
  asset.kind = *kind;
  auto manifest = framework::read_package_manifest(path, kNoWait);
  if (!manifest) return std::unexpected(manifest.error().to_error().context("Cannot read " + path.string()));
  asset.manifest = std::move(*manifest);
  auto expected_name = package_file_name(asset.manifest, asset.kind);
  if (!expected_name) return std::unexpected(expected_name.error());
  if (*expected_name != asset.file_name) {
    return fail("Package file name " + asset.file_name + " does not match its manifest (" + *expected_name + ")");
  }

  std::uint64_t total = 0;
  std::error_code code;
  // Only the total shown with hashing progress comes from this call; the asset's size comes from
  // the bytes read.
  total = std::filesystem::file_size(path, code);
  // Shared by hashing and the content tree pass, so a full package reports progress twice under
  // the same file name, first for the file and then for its content.
  const auto report = [&](std::uint64_t done, std::uint64_t all) {
    if (request.progress) request.progress(asset.file_name, done, all);
  };
  auto digests = hash_file(path, [&](std::uint64_t done) { report(done, total); });
  if (!digests) return std::unexpected(digests.error());
  asset.size = digests->size;
  asset.sha256 = std::move(digests->sha256);
  asset.sha1 = std::move(digests->sha1);
  // Delta packages get no content tree and are left out of "ContentTrees" in render.
  if (asset.kind == PackageKind::Full) {
    ContentTreeOptions options;
    options.threads = 0;
    options.progress = report;
    auto tree = compute_content_tree(path, options);
    if (!tree) return std::unexpected(tree.error().context("Cannot read " + path.string()));
    asset.content_tree = std::move(tree->digest);
  }
  return asset;
}

// ordered_json keeps keys in insertion order, so each record and the top level come out exactly in
// the order written here.
Result<std::string> render(const std::vector<Asset>& assets, const FeedRequest& request) {
  using Json = nlohmann::ordered_json;
  Json feed;
  feed["Assets"] = Json::array();
  Json source_commits = Json::object();
  Json content_trees = Json::object();
  for (const Asset& asset : assets) {
    const std::string version = asset.manifest.version.to_string();
    Json record;
    record["PackageId"] = asset.manifest.id;
    record["Version"] = version;
    record["Type"] = std::string(kind_word(asset.kind));
    record["FileName"] = asset.file_name;
    record["SHA1"] = asset.sha1;
    record["SHA256"] = asset.sha256;
    record["Size"] = asset.size;
    record["NotesMarkdown"] = asset.manifest.release_notes;
    record["NotesHtml"] = asset.manifest.release_notes_html;
    feed["Assets"].push_back(std::move(record));
    // Keyed by version text, so a full and a delta package of one version write the same
    // "SourceCommits" key with the same value; with no match and an empty default the version is
    // left out, for the checks in build_feed to judge.
    const auto commit = request.source_commits.find(version);
    if (commit != request.source_commits.end()) {
      source_commits[version] = commit->second;
    } else if (!request.default_source_commit.empty()) {
      source_commits[version] = request.default_source_commit;
    }
    if (asset.kind == PackageKind::Full) content_trees[asset.file_name] = asset.content_tree;
  }
  feed["Protocol"] = 1;
  feed["Platform"] = "mac";
  feed["MinimumClientVersion"] = request.minimum_client_version;
  feed["RequiredBackendCommit"] = request.required_backend_commit;
  feed["SourceCommits"] = std::move(source_commits);
  feed["ContentTrees"] = std::move(content_trees);
  // dump throws on a string that is not valid UTF-8, such as bytes in release notes taken from the
  // manifest; the catch turns that into an ordinary error.
  try {
    return feed.dump(2) + "\n";
  } catch (const nlohmann::json::exception&) {
    return fail("Feed text is not UTF-8 (check the options and the release notes)");
  }
}

}  // namespace

// Runs the whole chain and returns only text that passed every check, so a caller can hand it to
// "sign-feed" as it is.
Result<std::string> build_feed(const FeedRequest& request) {
  std::vector<Asset> assets;
  std::set<std::string> names;
  // Duplicates are judged by file name alone, before any package is opened or hashed, so a
  // repeated name fails at once.
  for (const auto& path : request.packages) {
    if (!names.insert(path.filename().string()).second) return fail("Duplicate package " + path.filename().string());
  }
  for (const auto& path : request.packages) {
    auto asset = read_asset(path, request);
    if (!asset) return std::unexpected(asset.error());
    // Every package's id is compared with the first one read, so one mismatch anywhere is enough
    // to fail.
    if (!assets.empty() && assets.front().manifest.id != asset->manifest.id) {
      return fail("Packages of different applications: " + assets.front().manifest.id + " and " + asset->manifest.id);
    }
    assets.push_back(std::move(*asset));
  }
  // Orders by version and, within one version, puts the full package before the delta; other ties
  // keep the order given. For example, 2.0 delta, 1.0 full, 2.0 full become 1.0 full, 2.0 full,
  // 2.0 delta.
  std::stable_sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) {
    if (a.manifest.version != b.manifest.version) return a.manifest.version < b.manifest.version;
    return a.kind == PackageKind::Full && b.kind == PackageKind::Delta;
  });
  auto text = render(assets, request);
  if (!text) return text;
  // What the client would refuse to download must not reach "sign-feed" (release notes are the part
  // that grows).
  if (auto size = check_signed_feed_size(text->size()); !size) return std::unexpected(size.error());

  // The same reader and checks the updater applies once the signature holds.
  auto config = load_embedded_config();
  if (!config) return std::unexpected(config.error());
  // The feed is read back from the rendered text itself, not from the assets, so what is checked
  // is exactly what gets written.
  auto feed = read_feed(*text);
  if (!feed) return std::unexpected(feed.error());
  if (auto checked = check_feed_fields(*feed, *config); !checked) return std::unexpected(checked.error());
  return text;
}

Status write_feed_output(const std::filesystem::path& output, std::string_view text) {
  // The error gains the output path as context and is otherwise passed on unchanged.
  if (auto written = replace_file_atomically(output, text, 0666); !written) {
    return std::unexpected(written.error().context("Cannot write " + output.string()));
  }
  return {};
}

}  // namespace kelvane::release
