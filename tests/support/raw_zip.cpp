/*
 * Serializes RawZipEntry values into ZIP bytes, little-endian and field by field, using zlib for
 * CRC-32 and raw deflate. raw_zip writes each local record through raw_local_record and remembers
 * its offset. It then writes one central record per entry from the entry's main fields, followed
 * by the end record. Local headers take the local_* overrides where they are set, and central
 * records ignore them, which is how a test makes the two disagree.
 */
#include "support/raw_zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace kelvane::test {

namespace {

// Writes `width` bytes little-endian and drops any higher bits, so put(out, 0x0314, 2) appends
// 0x14 0x03.
void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t compressed_size_of(const RawZipEntry& e) {
  return e.compressed_size.value_or(static_cast<std::uint32_t>(e.data.size()));
}

}  // namespace

std::uint32_t zip_crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

RawZipEntry RawZipEntry::stored(std::string name, std::string content) {
  RawZipEntry e;
  e.name = std::move(name);
  e.crc = zip_crc32(content);
  e.size = content.size();
  e.data = std::move(content);
  return e;
}

// windowBits -15 gives raw deflate with no zlib header or trailer, the form ZIP method 8 stores.
// If init fails, the entry keeps method 8 with empty data.
RawZipEntry RawZipEntry::deflated(std::string name, std::string content, int level) {
  RawZipEntry e;
  e.name = std::move(name);
  e.method = 8;
  e.crc = zip_crc32(content);
  e.size = content.size();
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2";
    return e;
  }
  // deflateBound sizes the buffer so that a single Z_FINISH call can finish; the surplus is then
  // trimmed to total_out.
  e.data.resize(deflateBound(&stream, static_cast<uLong>(content.size())));
  stream.next_in = reinterpret_cast<Bytef*>(content.data());
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(e.data.data());
  stream.avail_out = static_cast<uInt>(e.data.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) ADD_FAILURE() << "deflate";
  e.data.resize(stream.total_out);
  deflateEnd(&stream);
  return e;
}

// High byte 3 marks a Unix host. For example, mode 0120777 shifted left by 16 is written as
// 0xA1FF0000.
RawZipEntry& RawZipEntry::unix_mode(std::uint32_t mode) {
  version_made_by = 0x0314;
  external_attributes = mode << 16;
  return *this;
}

std::string raw_local_record(const RawZipEntry& e) {
  const std::string& name = e.local_name.value_or(e.name);
  const bool descriptor = e.descriptor;
  std::string out;
  put(out, 0x04034b50, 4);
  put(out, 20, 2);
  put(out, e.flags | (descriptor ? 0x08 : 0), 2);
  put(out, e.local_method.value_or(e.method), 2);
  put(out, 0, 4);  // time and date
  // With a descriptor, the CRC and sizes follow the data, so the header holds zero unless a
  // local_* value is set.
  put(out, e.local_crc.value_or(descriptor ? 0 : e.crc), 4);
  put(out, e.local_compressed_size.value_or(descriptor ? 0 : compressed_size_of(e)), 4);
  put(out, e.local_size.value_or(descriptor ? 0 : static_cast<std::uint32_t>(e.size)), 4);
  // This is the length of the chosen local name, so a local_name departure changes only this
  // header.
  put(out, name.size(), 2);
  put(out, e.local_extra.size(), 2);
  out += name;
  out += e.local_extra;
  out += e.data;
  if (descriptor) {
    put(out, 0x08074b50, 4);
    put(out, e.descriptor_crc.value_or(e.crc), 4);
    // The descriptor's compressed size has no override of its own; it is always the value the
    // central record gets.
    put(out, compressed_size_of(e), 4);
    put(out, e.descriptor_size.value_or(static_cast<std::uint32_t>(e.size)), 4);
  }
  return out;
}

std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (const RawZipEntry& e : entries) {
    // No bytes are written for this entry; its central record points at the given offset, for
    // example 0 to reuse the first entry's local record.
    if (e.local_offset) {
      offsets.push_back(*e.local_offset);
      continue;
    }
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += raw_local_record(e);
  }
  const std::size_t directory_offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawZipEntry& e = entries[i];
    put(out, 0x02014b50, 4);
    put(out, e.version_made_by, 2);
    put(out, 20, 2);
    put(out, e.flags | (e.descriptor ? 0x08 : 0), 2);
    put(out, e.method, 2);
    put(out, 0, 4);
    put(out, e.crc, 4);
    put(out, compressed_size_of(e), 4);
    // put keeps the low 32 bits of the 64-bit size.
    put(out, e.size, 4);
    put(out, e.name.size(), 2);
    put(out, e.central_extra.size(), 2);
    put(out, 0, 2);  // comment
    put(out, 0, 2);  // disk
    put(out, 0, 2);  // internal attributes
    put(out, e.external_attributes, 4);
    // offsets holds one value per entry in entries order, so index i matches.
    put(out, offsets[i], 4);
    out += e.name;
    out += e.central_extra;
  }
  const std::size_t directory_size = out.size() - directory_offset;
  // The end record holds the disk numbers 0, the entry count for this disk and in total, the
  // directory size and offset, and no comment.
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, directory_size, 4);
  put(out, directory_offset, 4);
  put(out, 0, 2);
  return out;
}

std::string unicode_path_extra(std::string_view stored_name, std::string_view name) {
  std::string out;
  put(out, 0x7075, 2);
  // The data length counts one version byte, four CRC bytes and the name, so a 3-byte name gives
  // 8.
  put(out, 5 + name.size(), 2);
  out.push_back(1);
  put(out, zip_crc32(stored_name), 4);
  out += name;
  return out;
}

}  // namespace kelvane::test
