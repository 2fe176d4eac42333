/*
 * Collects entries and their ZipEntryOptions in call order. Only bytes() turns them into an
 * archive, through an in-memory ZipWriter, and write() saves those bytes to a file. replace_bytes
 * then edits a finished archive.
 */
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include "platform/zip_archive.h"
#include "support/temp_dir.h"

namespace kelvane::test {

// External attributes start at 0, while the host system keeps the options' default.
ZipBuilder& ZipBuilder::file(std::string name, std::string content, ZipCompression compression) {
  Entry entry{std::move(name), std::move(content), false, {}};
  entry.options.compression = compression;
  entry.options.external_attributes = 0;
  entries_.push_back(std::move(entry));
  return *this;
}

ZipBuilder& ZipBuilder::directory(std::string name) {
  entries_.push_back(Entry{std::move(name), {}, true, {}});
  return *this;
}

// Applies to the entry added last; if there is none, the test fails and nothing changes.
ZipBuilder& ZipBuilder::attributes(std::uint8_t host_system, std::uint32_t external_attributes) {
  if (entries_.empty()) {
    ADD_FAILURE() << "attributes() before any entry";
    return *this;
  }
  entries_.back().options.host_system = host_system;
  entries_.back().options.external_attributes = external_attributes;
  return *this;
}

// The mode goes to the high 16 bits, so 0100755 becomes 0100755 << 16.
ZipBuilder& ZipBuilder::unix_mode(std::uint32_t mode) { return attributes(kZipHostUnix, mode << 16); }

// A failed entry is reported, but the rest are still added. Failure to create or finish the writer
// yields an empty string.
std::string ZipBuilder::bytes() const {
  auto writer = ZipWriter::in_memory();
  if (!writer) {
    ADD_FAILURE() << writer.error().render();
    return {};
  }
  for (const Entry& entry : entries_) {
    auto added = entry.is_directory ? writer->add_directory(entry.name, entry.options)
                                    : writer->add_bytes(entry.name, entry.content, entry.options);
    if (!added) ADD_FAILURE() << added.error().render();
  }
  auto archive = writer->finish_to_memory();
  if (!archive) {
    ADD_FAILURE() << archive.error().render();
    return {};
  }
  return *archive;
}

std::filesystem::path ZipBuilder::write(const std::filesystem::path& path) const {
  write_file(path, bytes());
  return path;
}

std::string replace_bytes(std::string zip, std::string_view from, std::string_view to) {
  if (from.size() != to.size()) {
    ADD_FAILURE() << "replace_bytes needs equal lengths";
    return zip;
  }
  bool found = false;
  // The search resumes after each replacement, so text already replaced is not scanned again.
  for (std::size_t at = zip.find(from); at != std::string::npos; at = zip.find(from, at + to.size())) {
    zip.replace(at, from.size(), to);
    found = true;
  }
  if (!found) ADD_FAILURE() << "replace_bytes: '" << from << "' not in the archive";
  return zip;
}

}  // namespace kelvane::test
