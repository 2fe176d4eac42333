#include "platform/zip_layout.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "platform/zip_entry_decoder.h"

namespace kelvane {

namespace {

constexpr std::size_t kMaxLinkTarget = 1024;  // the macOS PATH_MAX

bool is_link(const ZipRawEntry& entry) {
  return ((entry.external_attributes >> 16) & kZipModeTypeMask) == kZipModeSymlink;
}

// The non-empty segments of a path ("a//b/" has the segments a and b).
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

std::string join(std::span<const std::string_view> segments) {
  std::string out;
  for (std::string_view segment : segments) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// The central-directory position of the first entry whose name repeats an earlier one, or none.
std::size_t first_repeated_name(const ZipDirectory& directory, const std::vector<std::uint32_t>& by_name) {
  std::size_t first = std::numeric_limits<std::size_t>::max();
  for (std::size_t k = 1; k < by_name.size(); ++k) {
    const ZipRawEntry& previous = directory.entries()[by_name[k - 1]];
    const ZipRawEntry& current = directory.entries()[by_name[k]];
    // Sorted by name and then by position: any entry after the first of its name is a repeat, and the
    // smallest position among them is where a pass in central-directory order meets one first.
    if (directory.name(previous) == directory.name(current)) first = std::min<std::size_t>(first, by_name[k]);
  }
  return first;
}

// The link's target, read from its content with the one decoder the check uses for every link.
Result<std::string> link_target(ZipEntryDecoder& decoder, const ZipRawEntry& entry, std::string_view name) {
  const auto invalid = [&] { return fail("Package link target is invalid: " + std::string(name)); };
  if (auto started = decoder.start(entry); !started) return std::unexpected(started.error());
  std::string target;
  for (;;) {
    auto block = decoder.next();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    if (block->size() > kMaxLinkTarget - target.size()) return invalid();
    target.append(reinterpret_cast<const char*>(block->data()), block->size());
  }
  if (target.empty() || target.find('\0') != std::string::npos) return invalid();
  return target;
}

// A chain of links longer than this is taken for a loop and refused, as the system refuses to follow it.
constexpr int kMaxLinkHops = 32;

// Whether `target`, resolved from the folder holding the link, stays inside lib/app/ at every step, also
// where a step lands on another link of the package, whose own target is then followed in its place: a
// check of each target on its own misses "A -> .." beside "B -> dir/A/..", which leaves the tree.
// `links` maps each link's path (without empty segments) to its target.
bool stays_in_tree(std::vector<std::string_view> path, std::string_view target,
                   const std::unordered_map<std::string, std::string>& links) {
  const auto inside = [&] { return path.size() >= 2 && path[0] == "lib" && path[1] == "app"; };
  if (!inside()) return false;
  std::vector<std::string_view> pending;  // segments still to walk, the next one last
  const auto push_target = [&](std::string_view text) {
    if (text.starts_with('/')) return false;
    const auto parts = segments_of(text);
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
    return true;
  };
  if (!push_target(target)) return false;
  int hops = 0;
  while (!pending.empty()) {
    const std::string_view segment = pending.back();
    pending.pop_back();
    if (segment == ".") continue;
    if (segment == "..") {
      path.pop_back();
      if (!inside()) return false;
      continue;
    }
    path.push_back(segment);
    const auto link = links.find(join(path));
    if (link == links.end()) continue;
    if (++hops > kMaxLinkHops) return false;
    path.pop_back();
    if (!push_target(link->second)) return false;
  }
  return true;
}

Status check_links(const ZipArchive& archive) {
  const ZipDirectory& directory = archive.directory();
  // Links by their path without empty segments, with how many link entries have that path.
  std::unordered_map<std::string, int> link_count;
  for (const ZipRawEntry& entry : directory.entries()) {
    if (is_link(entry)) ++link_count[join(segments_of(directory.name(entry)))];
  }
  if (link_count.empty()) return {};

  for (const ZipRawEntry& entry : directory.entries()) {
    const std::string_view name = directory.name(entry);
    const std::vector<std::string_view> segments = segments_of(name);
    std::string prefix;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      if (k > 0) prefix += '/';
      prefix += segments[k];
      const auto link = link_count.find(prefix);
      if (link == link_count.end()) continue;
      // The whole path of a link entry is its own; any other entry there, or below it, is not.
      const bool own_path = k + 1 == segments.size() && is_link(entry) && link->second == 1;
      if (!own_path) return fail("Package entry inside a symbolic link: " + std::string(name));
    }
  }
  // Every target first, so that each link can be followed through the others.
  ZipEntryDecoder decoder(archive.fd(), directory.file_size());
  std::unordered_map<std::string, std::string> targets;
  for (const ZipRawEntry& entry : directory.entries()) {
    if (!is_link(entry)) continue;
    const std::string_view name = directory.name(entry);
    auto target = link_target(decoder, entry, name);
    if (!target) return std::unexpected(target.error());
    targets.emplace(join(segments_of(name)), std::move(*target));
  }
  for (const ZipRawEntry& entry : directory.entries()) {
    if (!is_link(entry)) continue;
    const std::string_view name = directory.name(entry);
    const std::string path = join(segments_of(name));
    std::vector<std::string_view> folder = segments_of(path);
    if (!folder.empty()) folder.pop_back();
    if (!stays_in_tree(std::move(folder), targets.at(path), targets)) {
      return fail("Package link points outside lib/app/: " + std::string(name));
    }
  }
  return {};
}

}  // namespace

bool is_zip_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

bool is_unsafe_entry_name(std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return true;
  if (name.starts_with('/')) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view segment = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

Result<PackageLayout> check_package_layout(const ZipArchive& archive) {
  const ZipDirectory& directory = archive.directory();
  const auto& entries = directory.entries();
  PackageLayout layout;
  layout.by_name.resize(entries.size());
  for (std::uint32_t i = 0; i < entries.size(); ++i) layout.by_name[i] = i;
  std::sort(layout.by_name.begin(), layout.by_name.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::string_view x = directory.name(entries[a]);
    const std::string_view y = directory.name(entries[b]);
    return x != y ? x < y : a < b;
  });
  const std::size_t repeated = first_repeated_name(directory, layout.by_name);

  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const ZipRawEntry& entry = entries[i];
    if (auto readable = check_readable_method(entry.method, entry.encrypted()); !readable) {
      return std::unexpected(readable.error());
    }
    if (is_unsafe_entry_name(directory.name(entry))) return fail("Unsafe package entry");
    if (i == repeated) return fail("Duplicate package entry");
  }
  if (auto links = check_links(archive); !links) return std::unexpected(links.error());
  return layout;
}

}  // namespace kelvane
