#include "tools/release/delta.h"

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "framework/bundle.h"
#include "platform/digest.h"
#include "platform/zip_archive.h"
#include "platform/zip_writer.h"
#include "src/source/content_tree.h"
#include "tools/release/package_name.h"

namespace kelvane::release {

namespace {

// The framework retries opening a package for a while, for files another process is busy with; a
// release engineer's input is either there or not.
const framework::Sleeper kNoWait = [](std::chrono::milliseconds) {};

constexpr std::uint64_t kMaxDeltaManifest = 64 << 20;

Result<ContentTree> tree_of(ZipArchive& archive) {
  ContentTreeOptions options;
  options.threads = 0;
  return compute_content_tree(archive, options);
}

bool is_hex64(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

struct DeltaManifest {
  std::string base_content_tree;
  std::string content_tree;
  std::vector<std::string> removed;
};

Result<DeltaManifest> read_delta_manifest(ZipArchive& archive, const ContentTree& tree, const std::string& label) {
  const ContentEntry* found = nullptr;
  for (const ContentEntry& entry : tree.entries) {
    if (entry.name == kDeltaManifestName) found = &entry;
  }
  if (found == nullptr) return fail("Delta " + label + " has no " + std::string(kDeltaManifestName));
  auto text = archive.read_entry(found->index, kMaxDeltaManifest);
  if (!text) return std::unexpected(text.error());
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  const auto invalid = [&] { return fail("Delta " + label + " has an invalid " + std::string(kDeltaManifestName)); };
  if (!json.is_object() || !json.contains("Format") || !json["Format"].is_number_unsigned() ||
      json["Format"].get<std::uint64_t>() != 1 || !json.contains("BaseContentTree") ||
      !is_hex64(json["BaseContentTree"]) || !json.contains("ContentTree") || !is_hex64(json["ContentTree"]) ||
      !json.contains("Removed") || !json["Removed"].is_array()) {
    return invalid();
  }
  DeltaManifest manifest{json["BaseContentTree"].get<std::string>(), json["ContentTree"].get<std::string>(), {}};
  for (const auto& name : json["Removed"]) {
    if (!name.is_string()) return invalid();
    manifest.removed.push_back(name.get<std::string>());
  }
  return manifest;
}

ZipEntryOptions options_of(const ZipEntry& entry) {
  ZipEntryOptions options;
  options.host_system = entry.host_system;
  options.external_attributes = entry.external_attributes;
  return options;
}

Result<std::uint64_t> add_entry(ZipWriter& writer, ZipArchive& source, const ZipEntry& entry) {
  return entry.is_directory() ? writer.add_directory(entry.name, options_of(entry))
                              : writer.add_copy(entry.name, source, entry.index, options_of(entry));
}

Result<std::vector<ZipEntry>> entries_of(const ZipArchive& archive) {
  std::vector<ZipEntry> entries;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    auto entry = archive.entry(i);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

Result<std::filesystem::path> make_delta(const std::filesystem::path& old_package,
                                         const std::filesystem::path& new_package,
                                         const std::filesystem::path& output_dir) {
  auto old_manifest = framework::read_package_manifest(old_package, kNoWait);
  if (!old_manifest)
    return std::unexpected(old_manifest.error().to_error().context("Cannot read " + old_package.string()));
  auto new_manifest = framework::read_package_manifest(new_package, kNoWait);
  if (!new_manifest)
    return std::unexpected(new_manifest.error().to_error().context("Cannot read " + new_package.string()));
  if (old_manifest->id != new_manifest->id) {
    return fail("Packages of different applications: " + old_manifest->id + " and " + new_manifest->id);
  }
  if (!(new_manifest->version > old_manifest->version)) {
    return fail("New package version " + new_manifest->version.to_string() + " is not greater than " +
                old_manifest->version.to_string());
  }
  auto file_name = package_file_name(*new_manifest, PackageKind::Delta);
  if (!file_name) return std::unexpected(file_name.error());

  auto old_archive = ZipArchive::open(old_package);
  if (!old_archive) return std::unexpected(old_archive.error());
  auto new_archive = ZipArchive::open(new_package);
  if (!new_archive) return std::unexpected(new_archive.error());
  auto old_tree = tree_of(*old_archive);
  if (!old_tree) return std::unexpected(old_tree.error().context("Cannot read " + old_package.string()));
  auto new_tree = tree_of(*new_archive);
  if (!new_tree) return std::unexpected(new_tree.error().context("Cannot read " + new_package.string()));
  auto old_entries = entries_of(*old_archive);
  if (!old_entries) return std::unexpected(old_entries.error());
  auto new_entries = entries_of(*new_archive);
  if (!new_entries) return std::unexpected(new_entries.error());

  // The digests per name, from the content trees; raw attributes from the central directories.
  std::unordered_map<std::string_view, const ContentEntry*> old_content;
  std::unordered_map<std::string_view, const ZipEntry*> old_by_name;
  for (const ContentEntry& entry : old_tree->entries) old_content.emplace(entry.name, &entry);
  for (const ZipEntry& entry : *old_entries) old_by_name.emplace(entry.name, &entry);
  std::unordered_map<std::string_view, const ContentEntry*> new_content;
  for (const ContentEntry& entry : new_tree->entries) new_content.emplace(entry.name, &entry);

  std::error_code code;
  std::filesystem::create_directories(output_dir, code);
  if (code) return fail("Cannot create " + output_dir.string() + ": " + code.message());
  auto writer = ZipWriter::create(output_dir / *file_name);
  if (!writer) return std::unexpected(writer.error());
  for (const ZipEntry& entry : *new_entries) {
    if (entry.name == kDeltaManifestName) {
      return fail("Package " + new_package.string() + " holds an entry named " + std::string(kDeltaManifestName));
    }
    const auto before = old_by_name.find(entry.name);
    bool changed = before == old_by_name.end() || before->second->is_directory() != entry.is_directory() ||
                   before->second->host_system != entry.host_system ||
                   before->second->external_attributes != entry.external_attributes;
    if (!changed && !entry.is_directory()) {
      const ContentEntry& was = *old_content.at(entry.name);
      const ContentEntry& now = *new_content.at(entry.name);
      changed = was.size != now.size || was.content_digest != now.content_digest;
    }
    if (!changed) continue;
    if (auto added = add_entry(*writer, *new_archive, entry); !added) return std::unexpected(added.error());
  }

  nlohmann::ordered_json manifest;
  manifest["Format"] = 1;
  manifest["BaseContentTree"] = old_tree->digest;
  manifest["ContentTree"] = new_tree->digest;
  manifest["Removed"] = nlohmann::ordered_json::array();
  for (const ZipEntry& entry : *old_entries) {
    if (!new_content.contains(entry.name)) manifest["Removed"].push_back(entry.name);
  }
  // Entry names are UTF-8 (the ZIP reader's promise), so dumping cannot throw.
  ZipEntryOptions options;
  options.external_attributes = 0100644u << 16;
  if (auto added = writer->add_bytes(kDeltaManifestName, manifest.dump(2) + "\n", options); !added) {
    return std::unexpected(added.error());
  }
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error());
  return output_dir / *file_name;
}

Status apply_delta(const std::filesystem::path& old_package, const std::vector<std::filesystem::path>& deltas,
                   const std::filesystem::path& output) {
  std::error_code code;
  for (const auto& input : deltas) {
    if (std::filesystem::equivalent(input, output, code)) return fail("The output may not be one of the inputs");
  }
  if (std::filesystem::equivalent(old_package, output, code)) return fail("The output may not be one of the inputs");

  std::deque<ZipArchive> archives;  // every source stays open until the output is written
  struct Item {
    ZipArchive* source;
    ZipEntry entry;
  };
  std::vector<std::optional<Item>> items;
  std::unordered_map<std::string, std::size_t> position;

  auto old_archive = ZipArchive::open(old_package);
  if (!old_archive) return std::unexpected(old_archive.error());
  ZipArchive& base = archives.emplace_back(std::move(*old_archive));
  auto base_tree = tree_of(base);
  if (!base_tree) return std::unexpected(base_tree.error().context("Cannot read " + old_package.string()));
  std::string current = base_tree->digest;
  auto base_entries = entries_of(base);
  if (!base_entries) return std::unexpected(base_entries.error());
  for (ZipEntry& entry : *base_entries) {
    position.emplace(entry.name, items.size());
    items.push_back(Item{&base, std::move(entry)});
  }

  for (const auto& delta_path : deltas) {
    const std::string label = delta_path.filename().string();
    auto opened = ZipArchive::open(delta_path);
    if (!opened) return std::unexpected(opened.error());
    ZipArchive& delta = archives.emplace_back(std::move(*opened));
    auto tree = tree_of(delta);
    if (!tree) return std::unexpected(tree.error().context("Cannot read " + delta_path.string()));
    auto manifest = read_delta_manifest(delta, *tree, label);
    if (!manifest) return std::unexpected(manifest.error());
    if (!hex_equal_ignoring_case(manifest->base_content_tree, current)) {
      return fail("Delta " + label + " does not apply to this package");
    }
    for (const std::string& name : manifest->removed) {
      const auto found = position.find(name);
      if (found == position.end()) return fail("Delta " + label + " removes " + name + ", which the package lacks");
      items[found->second].reset();
      position.erase(found);
    }
    auto delta_entries = entries_of(delta);
    if (!delta_entries) return std::unexpected(delta_entries.error());
    for (ZipEntry& entry : *delta_entries) {
      if (entry.name == kDeltaManifestName) continue;
      const auto found = position.find(entry.name);
      if (found != position.end()) {
        items[found->second] = Item{&delta, std::move(entry)};
      } else {
        position.emplace(entry.name, items.size());
        items.push_back(Item{&delta, std::move(entry)});
      }
    }
    current = manifest->content_tree;
  }

  auto writer = ZipWriter::create(output);
  if (!writer) return std::unexpected(writer.error());
  for (const auto& item : items) {
    if (!item) continue;
    if (auto added = add_entry(*writer, *item->source, item->entry); !added) return std::unexpected(added.error());
  }
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error());

  // The copies carried compressed data over unchecked; reading the result back checks every CRC-32
  // and the digest the last delta promises.
  auto written = compute_content_tree(output, ContentTreeOptions{0, {}});
  if (!written || !hex_equal_ignoring_case(written->digest, current)) {
    std::filesystem::remove(output, code);
    if (!written) return std::unexpected(written.error().context("Patched package is unreadable"));
    return fail("Patched package does not have the content tree the delta promises");
  }
  return {};
}

}  // namespace kelvane::release
