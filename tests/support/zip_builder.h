#pragma once
// Builds small ZIP archives for tests, in memory or as a file: files with chosen content and compression,
// directory entries, host system and external attributes, and (through replace_bytes) names that libzip
// refuses to write, such as duplicates or names with a NUL byte. Failures fail the current test.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zip_writer.h"

namespace kelvane::test {

class ZipBuilder {
 public:
  // Adds a file entry (host Unix, external attributes 0 unless changed by the calls below).
  ZipBuilder& file(std::string name, std::string content, ZipCompression compression = ZipCompression::Stored);
  // Adds a directory entry; the name should end with "/".
  ZipBuilder& directory(std::string name);
  // Sets the host system and external attributes of the entry added last.
  ZipBuilder& attributes(std::uint8_t host_system, std::uint32_t external_attributes);
  // Host Unix with `mode` (such as 0100755) in the high 16 bits, for the entry added last.
  ZipBuilder& unix_mode(std::uint32_t mode);

  std::string bytes() const;
  // Writes the archive to `path` and returns the path.
  std::filesystem::path write(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::string name;
    std::string content;
    bool is_directory = false;
    ZipEntryOptions options;
  };
  std::vector<Entry> entries_;
};

// Every occurrence of `from` in `zip` replaced by `to`, which must have the same length (local headers and
// the central directory both carry the name; no checksum covers it). Fails the test if `from` is absent.
std::string replace_bytes(std::string zip, std::string_view from, std::string_view to);

}  // namespace kelvane::test
