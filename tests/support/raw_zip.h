#pragma once
// Writes ZIP files byte by byte for tests of hostile archives: every field of the local header, the
// central-directory record and the data descriptor can be set on its own, so a test can make them
// disagree, share data between entries, or carry extra fields a writer library would never emit.
// Sizes and CRC-32 are filled in from the content unless a test sets them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::test {

struct RawZipEntry {
  std::string name;
  std::string data;  // the bytes written after the local header (compressed already for method 8)
  std::uint16_t method = 0;
  std::uint32_t crc = 0;                   // of the uncompressed content
  std::uint64_t size = 0;                  // uncompressed
  std::uint16_t version_made_by = 0x0314;  // Unix, 2.0
  std::uint32_t external_attributes = 0;
  std::uint16_t flags = 0;
  std::string central_extra;
  std::string local_extra;

  // Departures of the local header from the central record.
  std::optional<std::string> local_name;
  std::optional<std::uint16_t> local_method;
  std::optional<std::uint32_t> local_crc;
  std::optional<std::uint32_t> local_size;
  std::optional<std::uint32_t> local_compressed_size;
  // Declared compressed size in both records (default: data.size()).
  std::optional<std::uint32_t> compressed_size;
  // With flag 0x08: the descriptor written after the data (signature, CRC-32, sizes); fields left empty
  // take the central record's values.
  bool descriptor = false;
  std::optional<std::uint32_t> descriptor_crc;
  std::optional<std::uint32_t> descriptor_size;
  // Write no local header or data; the central record points at this offset instead.
  std::optional<std::uint32_t> local_offset;

  static RawZipEntry stored(std::string name, std::string content);
  // Raw deflate at zlib level `level` (0 to 9).
  static RawZipEntry deflated(std::string name, std::string content, int level = 6);
  // Host Unix with `mode` (such as 0120777 for a link) in the high 16 bits.
  RawZipEntry& unix_mode(std::uint32_t mode);
};

// The archive: local records in order, then the central directory and its end record.
std::string raw_zip(const std::vector<RawZipEntry>& entries);

// The bytes of one entry's local header plus data, as raw_zip writes them.
std::string raw_local_record(const RawZipEntry& entry);

// A Unicode Path extra field (0x7075) naming `name`, with the CRC-32 of `stored_name` as extractors
// expect before they use it.
std::string unicode_path_extra(std::string_view stored_name, std::string_view name);

// The ZIP CRC-32 of `bytes`.
std::uint32_t zip_crc32(std::string_view bytes);

}  // namespace kelvane::test
