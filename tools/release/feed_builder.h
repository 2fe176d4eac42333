#pragma once
// The unsigned release feed for a set of packages, ready for the updater's "sign-feed".

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kelvane::release {

struct FeedRequest {
  std::vector<std::filesystem::path> packages;  // full and delta packages of one application
  std::string minimum_client_version;
  std::string required_backend_commit;
  std::map<std::string, std::string> source_commits;  // version text -> commit
  std::string default_source_commit;                  // for versions not in source_commits (if not empty)
  // Called while a package is hashed: its file name, bytes done and total (file, then content).
  std::function<void(std::string_view file, std::uint64_t done, std::uint64_t total)> progress;
};

// The feed JSON text (indented, with a final line feed): one asset per package, sorted by version with
// the full package before the delta of the same version, each with the id and version of its manifest,
// the kind of its file name, its size, SHA-256 and SHA-1, and for full packages its content tree in
// "ContentTrees"; Protocol 1, Platform "mac" and the request's other fields. The text is checked with the
// updater's own feed reader and field checks against this build's configuration, so signing it cannot
// fail on its content. Errors: a package that cannot be read, whose file name is not ID-VERSION-full.nupkg
// or ID-VERSION-delta.nupkg for its manifest, a package given twice, packages of different applications,
// "Release feed is too large" for a feed whose signed envelope no client would accept (long release
// notes), and the updater's feed errors (for instance "Missing source commit").
Result<std::string> build_feed(const FeedRequest& request);

// Writes the feed text to `output` as every file of ours is replaced (replace_file_atomically, mode 0666
// before the umask): a fresh temporary name beside it, never written through a link, renamed into place,
// nothing left behind on failure. Errors: "Cannot write OUTPUT" over the system's error.
Status write_feed_output(const std::filesystem::path& output, std::string_view text);

}  // namespace kelvane::release
