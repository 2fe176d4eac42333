/*
 * Turns two full packages of one application into a delta, and replays deltas over a full package
 * to rebuild the newer one. make_delta keeps only the new package's added or changed entries, each
 * copied whole or replaced by an entry patch when that patch is smaller than the entry's
 * compressed data. It ends with a JSON manifest naming the content-tree digests before and after,
 * the removed names and one record per patch. apply_delta reads every delta, hashes the old
 * package once, then replays the deltas in order over a table of items kept by name. Each delta's
 * base digest must match the current digest. It writes the output, reads it back and deletes it
 * unless its content-tree digest is the one the last delta promises.
 */
#include "tools/release/delta.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "framework/bundle.h"
#include "platform/digest.h"
#include "platform/file_io.h"
#include "platform/zip_archive.h"
#include "platform/zip_directory.h"
#include "platform/zip_read_window.h"
#include "platform/zip_writer.h"
#include "src/source/content_tree.h"
#include "tools/release/entry_patch.h"
#include "tools/release/package_name.h"
#include "tools/release/scratch_file.h"

namespace kelvane::release {

namespace {

// The framework retries opening a package for a while, for files another process is busy with; a
// release engineer's input is either there or not.
const framework::Sleeper kNoWait = [](std::chrono::milliseconds) {};

// Cap on the bytes read from a delta's manifest entry: 64 << 20 is 64 MiB.
constexpr std::uint64_t kMaxDeltaManifest = 64 << 20;
// Below this many compressed bytes an entry goes whole: a patch could save little.
constexpr std::uint64_t kPatchWorthwhile = 4096;

// The content tree whose digest the manifests record and apply_delta compares; every caller here
// uses the same options, so digests from either side agree.
Result<ContentTree> tree_of(ZipArchive& archive) {
  ContentTreeOptions options;
  options.threads = 0;
  return compute_content_tree(archive, options);
}

// True only for a string of exactly 64 hexadecimal digits, either case. A 63-digit string or one
// with a space fails. Digests are later compared with hex_equal_ignoring_case, so the case never
// matters.
bool is_hex64(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The key must exist and hold a JSON unsigned integer no greater than `limit`. A negative number,
// a float or a string fails. With UINT64_MAX only presence and type are checked.
bool is_unsigned_at_most(const nlohmann::json& object, const char* key, std::uint64_t limit) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned() && found->get<std::uint64_t>() <= limit;
}

// What a patch entry of a delta must rebuild.
struct PatchRecord {
  // Copied into the rebuilt entry, as make_delta took them from the new package's central
  // directory.
  std::uint8_t host_system = 0;
  std::uint32_t external_attributes = 0;
  // The rebuilt content's size, CRC-32 and raw SHA-256 bytes, handed to the rebuilder.
  PatchTarget target;
};

// The digest fields stay as hex text. `patched` is empty for a format 1 manifest.
struct DeltaManifest {
  std::string base_content_tree;
  std::string content_tree;
  std::vector<std::string> removed;
  std::unordered_map<std::string, PatchRecord> patched;
};

Result<PatchRecord> read_patch_record(const nlohmann::json& record) {
  // Every field is checked before any is read, so the get calls below cannot throw, and the casts
  // cannot truncate because each limit fits its target type.
  if (!record.is_object() || !record.contains("Name") || !record["Name"].is_string() ||
      !is_unsigned_at_most(record, "HostSystem", 0xff) ||
      !is_unsigned_at_most(record, "ExternalAttributes", 0xffffffff) ||
      !is_unsigned_at_most(record, "Size", UINT64_MAX) || !is_unsigned_at_most(record, "CRC32", 0xffffffff) ||
      !record.contains("SHA256") || !is_hex64(record["SHA256"])) {
    return fail("bad patch record");
  }
  PatchRecord patch;
  patch.host_system = static_cast<std::uint8_t>(record["HostSystem"].get<std::uint64_t>());
  patch.external_attributes = static_cast<std::uint32_t>(record["ExternalAttributes"].get<std::uint64_t>());
  patch.target.size = record["Size"].get<std::uint64_t>();
  patch.target.crc32 = static_cast<std::uint32_t>(record["CRC32"].get<std::uint64_t>());
  const std::string hex = record["SHA256"].get<std::string>();
  // Two hex digits make one byte: "0aff" gives 0x0a then 0xff, so 64 digits give 32 bytes. stoul
  // cannot throw here because is_hex64 passed.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    patch.target.sha256.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return patch;
}

// The manifest is looked up by name in the delta's content tree. `label` only names the delta in
// errors.
Result<DeltaManifest> read_delta_manifest(ZipArchive& archive, const ContentTree& tree, const std::string& label) {
  const ContentEntry* found = nullptr;
  for (const ContentEntry& entry : tree.entries) {
    // The loop does not stop at a match, so with several entries of that name the last one is
    // read.
    if (entry.name == kDeltaManifestName) found = &entry;
  }
  if (found == nullptr) return fail("Delta " + label + " has no " + std::string(kDeltaManifestName));
  auto text = archive.read_entry(found->index, kMaxDeltaManifest);
  if (!text) return std::unexpected(text.error());
  // Exceptions are off, so text that is not JSON yields a discarded value. That value is not an
  // object and fails the next check.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  const auto invalid = [&] { return fail("Delta " + label + " has an invalid " + std::string(kDeltaManifestName)); };
  // Format must be 1 or 2: at most 2 by is_unsigned_at_most, and not below 1.
  if (!json.is_object() || !is_unsigned_at_most(json, "Format", 2) || json["Format"].get<std::uint64_t>() < 1 ||
      !json.contains("BaseContentTree") || !is_hex64(json["BaseContentTree"]) || !json.contains("ContentTree") ||
      !is_hex64(json["ContentTree"]) || !json.contains("Removed") || !json["Removed"].is_array()) {
    return invalid();
  }
  const bool patches = json["Format"].get<std::uint64_t>() == 2;
  // Format 2 and a "Patched" array go together. A format 1 manifest with "Patched", or a format 2
  // one without it, is invalid.
  if (patches != json.contains("Patched") || (patches && !json["Patched"].is_array())) return invalid();
  DeltaManifest manifest{json["BaseContentTree"].get<std::string>(), json["ContentTree"].get<std::string>(), {}, {}};
  for (const auto& name : json["Removed"]) {
    if (!name.is_string()) return invalid();
    manifest.removed.push_back(name.get<std::string>());
  }
  if (!patches) return manifest;
  // Every patch record names a file entry of the delta, once.
  std::unordered_map<std::string_view, const ContentEntry*> entries;
  // Holds views into `tree`, which outlives this map. emplace keeps the first entry of a repeated
  // name.
  for (const ContentEntry& entry : tree.entries) entries.emplace(entry.name, &entry);
  for (const auto& record : json["Patched"]) {
    auto patch = read_patch_record(record);
    if (!patch) return invalid();
    const std::string name = record["Name"].get<std::string>();
    const auto entry = entries.find(name);
    // A record naming no entry, a directory, or the manifest itself makes the whole manifest
    // invalid.
    if (entry == entries.end() || entry->second->is_directory || name == kDeltaManifestName) return invalid();
    // A second record for the same name fails here, because emplace leaves the first one in place.
    if (!manifest.patched.emplace(name, std::move(*patch)).second) return invalid();
  }
  return manifest;
}

// Only the host system and external attributes carry over; every other option keeps its default.
ZipEntryOptions options_of(const ZipEntry& entry) {
  ZipEntryOptions options;
  options.host_system = entry.host_system;
  options.external_attributes = entry.external_attributes;
  return options;
}

// Entries in central-directory index order, the order in which the packages here are written.
Result<std::vector<ZipEntry>> entries_of(const ZipArchive& archive) {
  std::vector<ZipEntry> entries;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    auto entry = archive.entry(i);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// A file's content in a mapped work file, for zstd to read from.
struct MappedContent {
  ScratchFile file;
  // Declared after `file`, so the mapping is destroyed before the scratch file that backs it.
  MappedFile map;
};

// Extracts the entry's content into a scratch file in `folder`, then maps that file so the patcher
// reads it as one byte span.
Result<MappedContent> map_entry(ZipArchive& archive, const ZipEntry& entry, const std::filesystem::path& folder) {
  auto file = extract_entry(archive, entry.index, entry.size, folder);
  if (!file) return std::unexpected(file.error());
  auto map = MappedFile::map(file->fd(), file->size(), false);
  if (!map) return std::unexpected(map.error());
  return MappedContent{std::move(*file), std::move(*map)};
}

// The patch from the old entry to the new one, when it is smaller than the new entry's compressed data.
struct ChosenPatch {
  ScratchFile patch;
  nlohmann::ordered_json record;
};

Result<std::optional<ChosenPatch>> try_patch(ZipArchive& old_archive, const ZipEntry& old_entry,
                                             ZipArchive& new_archive, const ZipEntry& new_entry,
                                             const ContentEntry& new_content, const std::filesystem::path& folder) {
  // Entries under 4096 compressed bytes are never patched: nullopt makes the caller copy them
  // whole.
  if (new_entry.compressed_size < kPatchWorthwhile) return std::nullopt;
  auto reference = map_entry(old_archive, old_entry, folder);
  if (!reference) return std::unexpected(reference.error());
  auto content = map_entry(new_archive, new_entry, folder);
  if (!content) return std::unexpected(content.error());
  auto patch = make_entry_patch(reference->map.bytes(), content->map.bytes(), folder);
  if (!patch) return std::unexpected(patch.error().context("Cannot make a patch of " + new_entry.name));
  // A patch no smaller than the compressed data is dropped. With 10000 compressed bytes and a
  // 10000-byte patch, the entry is copied whole.
  if (patch->size() >= new_entry.compressed_size) return std::nullopt;
  const auto bytes = content->map.bytes();
  nlohmann::ordered_json record;
  record["Name"] = new_entry.name;
  record["HostSystem"] = new_entry.host_system;
  record["ExternalAttributes"] = new_entry.external_attributes;
  record["Size"] = new_entry.size;
  // The CRC-32 of the uncompressed new content, the gzip form that ZIP entries carry, computed
  // from a starting value of 0.
  record["CRC32"] = crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Taken from the new content tree rather than hashed again, so it is the digest that tree was
  // built from.
  record["SHA256"] = to_hex(new_content.content_digest);
  return ChosenPatch{std::move(*patch), std::move(record)};
}

}  // namespace

// Both manifests are read before any archive is opened: a different id, or a version not strictly
// greater, fails before any work on contents. The output name comes from the new manifest.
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
  // A deque, so the reference `kept` taken below stays valid while more patches are added.
  std::deque<ScratchFile> patches;  // read when the delta is written
  auto patched = nlohmann::ordered_json::array();
  for (const ZipEntry& entry : *new_entries) {
    if (entry.name == kDeltaManifestName) {
      return fail("Package " + new_package.string() + " holds an entry named " + std::string(kDeltaManifestName));
    }
    const auto before = old_by_name.find(entry.name);
    // Patching is tried only when both sides are files. This also holds when only the attributes
    // changed; then try_patch still compares the contents.
    const bool both_files = before != old_by_name.end() && !before->second->is_directory() && !entry.is_directory();
    // An entry counts as changed when it is new, turns from file to folder or back, or its
    // attributes differ. Files are also compared by size and content digest.
    bool changed = before == old_by_name.end() || before->second->is_directory() != entry.is_directory() ||
                   before->second->host_system != entry.host_system ||
                   before->second->external_attributes != entry.external_attributes;
    if (!changed && !entry.is_directory()) {
      const ContentEntry& was = *old_content.at(entry.name);
      const ContentEntry& now = *new_content.at(entry.name);
      changed = was.size != now.size || was.content_digest != now.content_digest;
    }
    if (!changed) continue;
    Result<std::uint64_t> added;
    if (entry.is_directory()) {
      added = writer->add_directory(entry.name, options_of(entry));
    } else {
      std::optional<ChosenPatch> patch;
      if (both_files) {
        auto tried =
            try_patch(*old_archive, *before->second, *new_archive, entry, *new_content.at(entry.name), output_dir);
        if (!tried) return std::unexpected(tried.error());
        patch = std::move(*tried);
      }
      if (patch) {
        const ScratchFile& kept = patches.emplace_back(std::move(patch->patch));
        patched.push_back(std::move(patch->record));
        added = writer->add_from_descriptor(entry.name, kept.fd(), kept.size(), std::nullopt, options_of(entry));
      } else {
        added = writer->add_copy(entry.name, *new_archive, entry.index, options_of(entry));
      }
    }
    if (!added) return std::unexpected(added.error());
  }

  nlohmann::ordered_json manifest;
  // Format 2 appears only when at least one patch was kept. Otherwise the manifest stays readable
  // as format 1, without "Patched".
  manifest["Format"] = patched.empty() ? 1 : 2;
  manifest["BaseContentTree"] = old_tree->digest;
  manifest["ContentTree"] = new_tree->digest;
  manifest["Removed"] = nlohmann::ordered_json::array();
  // Every old entry, file or folder, whose name the new content tree lacks.
  for (const ZipEntry& entry : *old_entries) {
    if (!new_content.contains(entry.name)) manifest["Removed"].push_back(entry.name);
  }
  if (!patched.empty()) manifest["Patched"] = std::move(patched);
  // Entry names are UTF-8 (the ZIP reader refuses any other), so dumping cannot throw.
  ZipEntryOptions options;
  // A Unix mode in the upper 16 bits, as ZIP stores it: a regular file, writable by its owner and
  // readable by all.
  options.external_attributes = 0100644u << 16;
  if (auto added = writer->add_bytes(kDeltaManifestName, manifest.dump(2) + "\n", options); !added) {
    return std::unexpected(added.error());
  }
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error());
  return output_dir / *file_name;
}

namespace {

// One entry of the package being built: copied from an archive, or rebuilt from a patch.
struct Rebuilt {
  // The rebuilt entry's files: `deflated` is written to the output, and `content` serves as the
  // reference for a later delta's patch.
  RebuiltEntry files;
  // The CRC-32 that the patch record declares for the content.
  std::uint32_t crc32 = 0;
};
// An item is either copied (source set, rebuilt null) or rebuilt (rebuilt set, source null).
struct Item {
  ZipArchive* source = nullptr;  // with entry.index, when copied
  ZipEntry entry;                // name, size and attributes
  std::shared_ptr<Rebuilt> rebuilt;
};

// A rebuilt entry goes out as already-deflated data with its declared size and CRC-32. A folder is
// added as a folder, and any other entry is copied raw from its source archive.
Result<std::uint64_t> write_item(ZipWriter& writer, const Item& item) {
  if (item.rebuilt) {
    const RebuiltEntry& files = item.rebuilt->files;
    return writer.add_from_descriptor(item.entry.name, files.deflated.fd(), files.deflated.size(),
                                      ZipWriter::DeflatedContent{item.entry.size, item.rebuilt->crc32},
                                      options_of(item.entry));
  }
  return item.entry.is_directory()
             ? writer.add_directory(item.entry.name, options_of(item.entry))
             : writer.add_copy(item.entry.name, *item.source, item.entry.index, options_of(item.entry));
}

// Whether `written` holds exactly the compressed data of `original` and says the same of it (method,
// CRC-32, sizes): then its content is the one hashed when `original` was read.
Result<bool> same_compressed_data(const ZipArchive& output, const ZipRawEntry& written, const ZipArchive& source,
                                  const ZipRawEntry& original) {
  // The cheap header fields are compared first. Encrypted data never counts as the same, so such
  // an entry is always decoded again.
  if (written.method != original.method || written.crc32 != original.crc32 || written.size != original.size ||
      written.compressed_size != original.compressed_size || written.encrypted() || original.encrypted()) {
    return false;
  }
  constexpr std::size_t kPiece = 256 << 10;
  // Buffers no larger than the data: 1000 compressed bytes give two 1000-byte buffers and one
  // pass. With 0 bytes the loop never runs and the result is true.
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(written.compressed_size, kPiece));
  std::vector<std::byte> ours(piece);
  std::vector<std::byte> theirs(piece);
  for (std::uint64_t at = 0; at < written.compressed_size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(written.compressed_size - at, piece));
    if (auto read = read_exactly_at(output.fd(), written.data_offset + at, std::span(ours).first(n)); !read) {
      return std::unexpected(read.error());
    }
    if (auto read = read_exactly_at(source.fd(), original.data_offset + at, std::span(theirs).first(n)); !read) {
      return std::unexpected(read.error());
    }
    if (std::memcmp(ours.data(), theirs.data(), n) != 0) return false;
    at += n;
  }
  return true;
}

// Rebuilds `name` from the patch entry `patch_entry` of `delta` and the content `was` has now: `extracted`
// when the pass that hashed the old package kept it, else its rebuilt content, else extracted now.
Result<Item> apply_patch(EntryRebuilder& rebuilder, const Item& was, std::optional<ScratchFile> extracted,
                         ZipArchive& delta, const ZipEntry& patch_entry, const PatchRecord& record,
                         const std::filesystem::path& folder, const std::string& label) {
  // A base entry whose content was not kept, and has not been rebuilt by an earlier delta, is
  // extracted now.
  if (!extracted && !was.rebuilt) {
    auto file = extract_entry(*was.source, was.entry.index, was.entry.size, folder);
    if (!file) return std::unexpected(file.error());
    extracted = std::move(*file);
  }
  // After an earlier delta rebuilt the entry, its rebuilt content is the reference, so patches
  // chain across deltas.
  const ScratchFile& content = extracted ? *extracted : was.rebuilt->files.content;
  auto reference = MappedFile::map(content.fd(), content.size(), false);
  if (!reference) return std::unexpected(reference.error());
  // The rebuilder receives the record's target size, CRC-32 and SHA-256 together with the mapped
  // reference.
  auto rebuilt = rebuilder.rebuild(*reference, delta, patch_entry.index, record.target, folder,
                                   "Delta " + label + ": patch of " + patch_entry.name);
  if (!rebuilt) return std::unexpected(rebuilt.error());
  Item item;
  item.entry.name = patch_entry.name;
  // The size and attributes come from the patch record, not from the patch entry, whose data is
  // the patch itself.
  item.entry.size = record.target.size;
  item.entry.host_system = record.host_system;
  item.entry.external_attributes = record.external_attributes;
  item.rebuilt = std::make_shared<Rebuilt>(Rebuilt{std::move(*rebuilt), record.target.crc32});
  return item;
}

// The content tree of the old package, keeping in `kept` (by central-directory index) the content of
// its file entries named in `wanted`, written to scratch files in `folder` as the pass that hashes them
// decodes them. The kept contents are sound only if the tree is computed.
Result<ContentTree> tree_keeping(const ZipArchive& archive, const std::unordered_set<std::string>& wanted,
                                 const std::filesystem::path& folder, std::map<std::uint64_t, ScratchFile>& kept) {
  std::mutex kept_mutex;  // the entries are hashed on several threads
  ContentTreeOptions options;
  options.threads = 0;
  options.content_sink = [&](std::uint64_t index) -> Result<ContentTreeOptions::ContentSink> {
    const ZipRawEntry& entry = archive.directory().entries()[index];
    if (!wanted.contains(std::string(archive.directory().name(entry)))) return ContentTreeOptions::ContentSink{};
    auto file = ScratchFile::create(folder);
    if (!file) return std::unexpected(file.error());
    // The lock guards only the map insertion. Each sink then appends to its own scratch file
    // alone.
    std::lock_guard lock(kept_mutex);
    // A std::map element keeps its address as other elements are inserted, so the lambda below may
    // hold this reference.
    ScratchFile& content = kept.insert_or_assign(index, std::move(*file)).first->second;
    // The tree refuses content longer than declared too, but only once it has all come.
    return [&content, declared = entry.size](std::span<const std::byte> block) -> Status {
      // The length is checked before the block is written. With 100 bytes declared, 60 stored and
      // a 50-byte block, the append fails and nothing is written.
      if (content.size() + block.size() > declared) return fail("Package entry size mismatch");
      return content.append(block);
    };
  };
  return compute_content_tree(archive, options);
}

}  // namespace

// The output must be a file distinct from every input.
Status apply_delta(const std::filesystem::path& old_package, const std::vector<std::filesystem::path>& deltas,
                   const std::filesystem::path& output) {
  std::error_code code;
  for (const auto& input : deltas) {
    // equivalent is false, with `code` set, while the output does not exist yet. A fresh output
    // path therefore passes.
    if (std::filesystem::equivalent(input, output, code)) return fail("The output may not be one of the inputs");
  }
  if (std::filesystem::equivalent(old_package, output, code)) return fail("The output may not be one of the inputs");
  const std::filesystem::path folder = folder_of(output);

  // A deque, so `base` and every delta reference stay valid as more archives are opened.
  std::deque<ZipArchive> archives;  // every source stays open until the output is written
  std::vector<std::optional<Item>> items;
  std::unordered_map<std::string, std::size_t> position;

  auto old_archive = ZipArchive::open(old_package);
  if (!old_archive) return std::unexpected(old_archive.error());
  ZipArchive& base = archives.emplace_back(std::move(*old_archive));
  // The content digest of every file entry read so far, by archive and index: what a copied entry must
  // still hold in the output.
  std::map<std::pair<const ZipArchive*, std::uint64_t>, std::string> hashed;
  // emplace keeps the first digest recorded for an archive and index.
  const auto keep_digests = [&hashed](const ZipArchive& archive, const ContentTree& tree) {
    for (const ContentEntry& entry : tree.entries) {
      if (!entry.is_directory) hashed.emplace(std::pair{&archive, entry.index}, entry.content_digest);
    }
  };
  // Every delta is read (content tree and manifest) before the old package, so that the old entries they
  // patch are kept from the pass that hashes the old package: their content is inflated once.
  struct ReadDelta {
    ZipArchive* archive = nullptr;
    std::string label;
    DeltaManifest manifest;
  };
  std::vector<ReadDelta> read_deltas;
  // The union of names patched by any delta. A name patched only after an earlier delta replaced
  // it still keeps a base content, which goes unused and is cleared with `kept` below.
  std::unordered_set<std::string> patched;
  for (const auto& delta_path : deltas) {
    const std::string label = delta_path.filename().string();
    auto opened = ZipArchive::open(delta_path);
    if (!opened) return std::unexpected(opened.error());
    ZipArchive& delta = archives.emplace_back(std::move(*opened));
    auto tree = tree_of(delta);
    if (!tree) return std::unexpected(tree.error().context("Cannot read " + delta_path.string()));
    keep_digests(delta, *tree);
    auto manifest = read_delta_manifest(delta, *tree, label);
    if (!manifest) return std::unexpected(manifest.error());
    for (const auto& name : manifest->patched) patched.insert(name.first);
    read_deltas.push_back(ReadDelta{&delta, label, std::move(*manifest)});
  }

  std::map<std::uint64_t, ScratchFile> kept;  // old contents that patches start from, by index
  auto base_tree = tree_keeping(base, patched, folder, kept);
  if (!base_tree) return std::unexpected(base_tree.error().context("Cannot read " + old_package.string()));
  keep_digests(base, *base_tree);
  // The digest the next delta must start from. It advances to each delta's promised tree in turn.
  std::string current = base_tree->digest;
  auto base_entries = entries_of(base);
  if (!base_entries) return std::unexpected(base_entries.error());
  // Items start in the base's central-directory order. Removals leave empty slots in place, and
  // new names go at the end.
  for (ZipEntry& entry : *base_entries) {
    position.emplace(entry.name, items.size());
    items.push_back(Item{&base, std::move(entry), nullptr});
  }

  EntryRebuilder rebuilder;
  for (ReadDelta& read : read_deltas) {
    ZipArchive& delta = *read.archive;
    const std::string& label = read.label;
    const DeltaManifest& manifest = read.manifest;
    // The first delta must start from the old package's tree, and each later one from its
    // predecessor's promised tree; hex case is ignored.
    if (!hex_equal_ignoring_case(manifest.base_content_tree, current)) {
      return fail("Delta " + label + " does not apply to this package");
    }
    for (const std::string& name : manifest.removed) {
      const auto found = position.find(name);
      if (found == position.end()) return fail("Delta " + label + " removes " + name + ", which the package lacks");
      // The slot is emptied but kept, so other positions stay right. A later entry of the same
      // name is appended as a new item.
      items[found->second].reset();
      position.erase(found);
    }
    auto delta_entries = entries_of(delta);
    if (!delta_entries) return std::unexpected(delta_entries.error());
    for (ZipEntry& entry : *delta_entries) {
      // The manifest itself is never part of the output.
      if (entry.name == kDeltaManifestName) continue;
      const auto found = position.find(entry.name);
      Item item{&delta, std::move(entry), nullptr};
      if (const auto patch = manifest.patched.find(item.entry.name); patch != manifest.patched.end()) {
        // Removals run first, so a delta that both removes and patches a name fails here, as does
        // a patch aimed at a folder.
        if (found == position.end() || items[found->second]->entry.is_directory()) {
          return fail("Delta " + label + " patches " + item.entry.name + ", which the package lacks");
        }
        const Item& was = *items[found->second];
        std::optional<ScratchFile> extracted;
        if (was.source == &base) {
          // extract moves the kept content out of the map, so each kept base content feeds one
          // patch at most.
          if (auto node = kept.extract(was.entry.index)) extracted = std::move(node.mapped());
        }
        auto rebuilt =
            apply_patch(rebuilder, was, std::move(extracted), delta, item.entry, patch->second, folder, label);
        if (!rebuilt) return std::unexpected(rebuilt.error());
        item = std::move(*rebuilt);
      }
      // A replaced entry keeps its slot, and so its place in the output order.
      if (found != position.end()) {
        items[found->second] = std::move(item);
      } else {
        position.emplace(item.entry.name, items.size());
        items.push_back(std::move(item));
      }
    }
    // This delta's promised tree now becomes what the next delta, or the final check, expects.
    current = manifest.content_tree;
  }
  // Deletes the scratch files of kept contents that no patch used.
  kept.clear();

  auto writer = ZipWriter::create(output);
  if (!writer) return std::unexpected(writer.error());
  for (const auto& item : items) {
    // Slots emptied by removals are skipped.
    if (!item) continue;
    if (auto added = write_item(*writer, *item); !added) return std::unexpected(added.error());
  }
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error());

  // Reading the result back checks it against the digest the last delta promises. An entry copied from
  // an input is not decoded again when its compressed data is byte for byte the input entry's, whose
  // content was hashed (and its CRC-32 checked) when that input was read; every other entry is.
  std::unordered_map<std::string_view, const Item*> final_items;
  for (const auto& item : items) {
    // Only copied files can skip decoding; rebuilt entries and folders are always hashed again.
    if (item && !item->rebuilt && !item->entry.is_directory()) final_items.emplace(item->entry.name, &*item);
  }
  const auto check_written = [&]() -> Result<ContentTree> {
    auto archive = ZipArchive::open(output);
    if (!archive) return std::unexpected(archive.error());
    const ZipDirectory& directory = archive->directory();
    ContentTreeOptions options;
    options.threads = 0;
    options.list_entries = false;
    // A digest is reused only when this exact source entry was hashed and its compressed bytes in
    // the output match the source's byte for byte.
    options.known_digest = [&](std::uint64_t index) -> std::optional<std::string> {
      const ZipRawEntry& entry = directory.entries()[index];
      const auto found = final_items.find(directory.name(entry));
      if (found == final_items.end()) return std::nullopt;
      const Item& item = *found->second;
      const auto digest = hashed.find({item.source, item.entry.index});
      if (digest == hashed.end()) return std::nullopt;
      const ZipRawEntry& original = item.source->directory().entries()[item.entry.index];
      auto same = same_compressed_data(*archive, entry, *item.source, original);
      // A copy that cannot be compared is read like any other entry.
      if (!same || !*same) return std::nullopt;
      return digest->second;
    };
    return compute_content_tree(*archive, options);
  };
  auto written = check_written();
  // An unreadable output and a digest mismatch both remove the output, so a failed run leaves no
  // package behind.
  if (!written || !hex_equal_ignoring_case(written->digest, current)) {
    // The removal's own failure is ignored; the error returned describes the check.
    std::filesystem::remove(output, code);
    if (!written) return std::unexpected(written.error().context("Patched package is unreadable"));
    return fail("Patched package does not have the content tree the delta promises");
  }
  return {};
}

}  // namespace kelvane::release
