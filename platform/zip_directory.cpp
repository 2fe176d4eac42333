/*
 * Reads and checks a ZIP file's raw records for read_zip_directory. read_end_record finds the
 * classic end record and, when a locator precedes it, the ZIP64 record, which gives the
 * directory's count, size, offset and the point where it must end. Each central record is then
 * parsed in order into a ZipRawEntry, with its name appended to one shared name buffer. After
 * that, the entries are sorted by local header offset and check_local_header compares each local
 * header with its central record. Both passes read through one ZipReadWindow. The central pass
 * must come first, because the local check needs the names, sizes and CRCs it collects.
 */
#include "platform/zip_directory.h"

#include <algorithm>
#include <optional>

#include "platform/utf8.h"
#include "platform/zip_layout.h"
#include "platform/zip_read_window.h"

namespace kelvane {

namespace {

// Record signatures, compared with the first four bytes of each record read as little-endian.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

// Sizes of each record's fixed part, before any name, extra field or comment.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

// A field holding all ones means its real value lives in a ZIP64 extra field or in the ZIP64 end
// record.
constexpr std::uint32_t kSaturated32 = 0xffffffff;
constexpr std::uint16_t kSaturated16 = 0xffff;

// Large enough for any one record: fixed part plus name, extra field and comment of up to 64 KiB each.
constexpr std::size_t kWindowSize = 1 << 20;
// Names are addressed by 32-bit offsets; no real package comes near this.
constexpr std::uint64_t kMaxDirectorySize = std::uint64_t{1} << 31;

Error inconsistent() { return Error("Zip archive inconsistent"); }

// Little-endian fields of a record.
class Fields {
 public:
  explicit Fields(std::span<const std::byte> bytes) : bytes_(bytes) {}
  // Builds the value from the highest byte down, so bytes 0x34 0x12 with width 2 give 0x12 and
  // then 0x1234. There is no bounds check: callers must pass an offset and width inside the span.
  std::uint64_t get(std::size_t at, int width) const {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
      value = (value << 8) | std::to_integer<std::uint64_t>(bytes_[at + static_cast<std::size_t>(i)]);
    }
    return value;
  }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(get(at, 2)); }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(get(at, 4)); }
  std::uint64_t u64(std::size_t at) const { return get(at, 8); }
  // Borrows the record's bytes; the view is only as valid as the span it was built from.
  std::string_view text(std::size_t at, std::size_t length) const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + at, length);
  }
  std::span<const std::byte> sub(std::size_t at, std::size_t length) const { return bytes_.subspan(at, length); }

 private:
  std::span<const std::byte> bytes_;
};

// Calls visit(id, data) for each field of an extra-field block; a field that runs past the block makes it
// malformed. Fewer than four bytes left over (padding some tools add) are ignored.
template <typename Visit>
Status for_each_extra(std::span<const std::byte> block, Visit&& visit) {
  const Fields fields(block);
  std::size_t at = 0;
  // Each field needs a four-byte id and length head. For example, a 10-byte block with one field
  // of 4 data bytes uses 8 bytes, and the last 2 are skipped.
  while (block.size() - at >= 4) {
    const std::uint16_t id = fields.u16(at);
    const std::size_t length = fields.u16(at + 2);
    // The length is compared with what remains after the head, written so that the subtraction
    // cannot wrap.
    if (length > block.size() - at - 4) return std::unexpected(inconsistent());
    // A visitor's failure stops the walk and is returned unchanged.
    if (auto visited = visit(id, block.subspan(at + 4, length)); !visited) return visited;
    at += 4 + length;
  }
  return {};
}

// Replaces the saturated 32-bit values among `values` (in field order) by the 64-bit ones of a ZIP64
// extra field.
struct Zip64Value {
  std::uint64_t* value;
  bool saturated;
  int width;  // bytes in the extra field
};
// Only saturated values consume bytes, in list order. If only the compressed size and offset are
// saturated, the compressed size comes from bytes 0-7 and the offset from bytes 8-15. Any bytes
// left over are ignored.
Status apply_zip64(std::span<const std::byte> data, std::initializer_list<Zip64Value> values) {
  const Fields fields(data);
  std::size_t at = 0;
  for (const Zip64Value& v : values) {
    if (!v.saturated) continue;
    if (data.size() - at < static_cast<std::size_t>(v.width)) return std::unexpected(inconsistent());
    *v.value = fields.get(at, v.width);
    at += static_cast<std::size_t>(v.width);
  }
  return {};
}

struct EndRecord {
  std::uint64_t count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  std::uint64_t directory_limit = 0;  // where the directory must end: the first end record
};

Result<EndRecord> read_end_record(int fd, std::uint64_t file_size) {
  // The end record is at most 22 bytes plus a 65,535-byte comment from the end, so only that tail
  // is read; a smaller file is read whole.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + 0xffff));
  std::vector<std::byte> tail(tail_size);
  if (auto read = read_exactly_at(fd, file_size - tail_size, tail); !read) return std::unexpected(read.error());
  const Fields fields(tail);

  // The last record whose comment ends exactly at the end of the file.
  std::optional<std::size_t> found;
  // Scans backwards, starting at the last position where a whole record fits. A 100-byte tail is
  // tried first at offset 78. A tail shorter than 22 bytes tries nothing and yields "Not a zip
  // archive".
  for (std::size_t at = tail_size >= kEndSize ? tail_size - kEndSize + 1 : 0; at-- > 0;) {
    if (fields.u32(at) == kEndSignature && at + kEndSize + fields.u16(at + 20) == tail_size) {
      found = at;
      break;
    }
  }
  if (!found) return fail("Not a zip archive");
  const std::size_t at = *found;
  const std::uint64_t end_offset = file_size - tail_size + at;

  const std::uint16_t disk = fields.u16(at + 4);
  const std::uint16_t directory_disk = fields.u16(at + 6);
  const std::uint16_t count_here = fields.u16(at + 8);
  EndRecord end;
  end.count = fields.u16(at + 10);
  end.directory_size = fields.u32(at + 12);
  end.directory_offset = fields.u32(at + 16);
  // For a classic archive the directory must end at this end record; the ZIP64 path moves the
  // limit back to its own record.
  end.directory_limit = end_offset;

  // The locator sits immediately before the classic end record; a failed read here counts as no
  // locator.
  const bool has_locator = end_offset >= kZip64LocatorSize && [&] {
    std::byte signature[4];
    if (!read_exactly_at(fd, end_offset - kZip64LocatorSize, signature)) return false;
    return Fields(signature).u32(0) == kZip64LocatorSignature;
  }();
  // A single-disk archive has disk numbers 0 and as many entries on this disk as in total.
  if (!has_locator) {
    if (disk != 0 || directory_disk != 0 || count_here != end.count)
      return fail("Multi-disk zip archives not supported");
    return end;
  }

  std::byte locator_bytes[kZip64LocatorSize];
  if (auto read = read_exactly_at(fd, end_offset - kZip64LocatorSize, locator_bytes); !read) {
    return std::unexpected(read.error());
  }
  const Fields locator(locator_bytes);
  const std::uint64_t record_offset = locator.u64(8);
  // The disk holding the ZIP64 record must be 0, and the total disk count at most 1.
  if (locator.u32(4) != 0 || locator.u32(16) > 1) return fail("Multi-disk zip archives not supported");
  // The ZIP64 record's fixed 56 bytes must lie wholly before the locator. The checks are ordered
  // so that the subtraction cannot underflow.
  if (record_offset > end_offset - kZip64LocatorSize ||
      end_offset - kZip64LocatorSize - record_offset < kZip64EndSize) {
    return std::unexpected(inconsistent());
  }
  std::byte record_bytes[kZip64EndSize];
  if (auto read = read_exactly_at(fd, record_offset, record_bytes); !read) return std::unexpected(read.error());
  const Fields record(record_bytes);
  if (record.u32(0) != kZip64EndSignature) return std::unexpected(inconsistent());
  // Both disk numbers must be 0, and the entries on this disk must equal the total.
  if (record.u32(16) != 0 || record.u32(20) != 0 || record.u64(24) != record.u64(32)) {
    return fail("Multi-disk zip archives not supported");
  }
  // Where the classic record carries a real value, it must be the ZIP64 one.
  const auto agrees = [](std::uint64_t classic, std::uint64_t saturated, std::uint64_t value) {
    return classic == saturated || classic == value;
  };
  if (!agrees(end.count, kSaturated16, record.u64(32)) || !agrees(end.directory_size, kSaturated32, record.u64(40)) ||
      !agrees(end.directory_offset, kSaturated32, record.u64(48))) {
    return std::unexpected(inconsistent());
  }
  // The ZIP64 values replace the classic ones, and the directory must end where the ZIP64 record
  // begins.
  end.count = record.u64(32);
  end.directory_size = record.u64(40);
  end.directory_offset = record.u64(48);
  end.directory_limit = record_offset;
  return end;
}

// The second name an extractor might use in place of the stored one must be that same name.
Status check_unicode_path(std::span<const std::byte> data, std::string_view name) {
  // The first five bytes are skipped, and the rest is compared byte for byte with the stored name.
  if (data.size() < 5) return std::unexpected(inconsistent());
  const std::string_view other = Fields(data).text(5, data.size() - 5);
  if (other == name) return {};
  // A name that is unsafe by itself is reported as such, ahead of the plainer mismatch error.
  if (is_unsafe_entry_name(name) || is_unsafe_entry_name(other)) return fail("Unsafe package entry");
  return fail("Package entry has a second name that differs from its stored name");
}

// One central-directory record at `offset`; returns the offset of the next one.
Result<std::uint64_t> read_central_record(ZipReadWindow& window, std::uint64_t offset, ZipRawEntry& entry,
                                          std::string& names) {
  // The fixed part is viewed first to learn the three lengths, then the whole record. The 1 MiB
  // window covers the largest possible record, 46 + 3 × 65,535 bytes.
  auto fixed = window.view(offset, kCentralSize);
  if (!fixed) return std::unexpected(fixed.error());
  if (Fields(*fixed).u32(0) != kCentralSignature) return std::unexpected(inconsistent());
  const std::size_t name_length = Fields(*fixed).u16(28);
  const std::size_t extra_length = Fields(*fixed).u16(30);
  const std::size_t comment_length = Fields(*fixed).u16(32);
  auto whole = window.view(offset, kCentralSize + name_length + extra_length + comment_length);
  if (!whole) return std::unexpected(whole.error());
  const Fields record(*whole);

  entry.version_made_by = record.u16(4);
  entry.flags = record.u16(8);
  entry.method = record.u16(10);
  entry.crc32 = record.u32(16);
  entry.compressed_size = record.u32(20);
  entry.size = record.u32(24);
  // Held in 64 bits so that the same apply_zip64 list can store a four-byte ZIP64 disk value into
  // it.
  std::uint64_t disk = record.u16(34);
  entry.external_attributes = record.u32(38);
  entry.local_header_offset = record.u32(42);
  const std::string_view name = record.text(kCentralSize, name_length);

  if (name.find('\0') != std::string_view::npos) return fail("Unsafe package entry");
  if (!is_valid_utf8(name)) return fail("Package entry name is not valid UTF-8");

  bool zip64_seen = false;
  auto extras = for_each_extra(record.sub(kCentralSize + name_length, extra_length),
                               [&](std::uint16_t id, std::span<const std::byte> data) -> Status {
                                 if (id == kUnicodePathExtraId) return check_unicode_path(data, name);
                                 if (id != kZip64ExtraId) return {};
                                 // A second ZIP64 field would let two readers pick different
                                 // values, so it is rejected.
                                 if (zip64_seen) return std::unexpected(inconsistent());
                                 zip64_seen = true;
                                 // The order is size, compressed size, offset and then disk, as
                                 // the ZIP64 field lays them out.
                                 return apply_zip64(
                                     data, {{&entry.size, entry.size == kSaturated32, 8},
                                            {&entry.compressed_size, entry.compressed_size == kSaturated32, 8},
                                            {&entry.local_header_offset, entry.local_header_offset == kSaturated32, 8},
                                            {&disk, disk == kSaturated16, 4}});
                               });
  if (!extras) return std::unexpected(extras.error());
  if (disk != 0) return fail("Multi-disk zip archives not supported");

  // The directory is capped at 2^31 bytes, so every name offset fits in 32 bits. The length came
  // from a 16-bit field.
  entry.name_offset = static_cast<std::uint32_t>(names.size());
  entry.name_length = static_cast<std::uint16_t>(name_length);
  names.append(name);
  // The next record begins right after this record's comment.
  return offset + whole->size();
}

// The entry's local header (and data descriptor) against its central record; sets data_offset and
// returns the end of the entry's local range. `limit` is where the next entry's range (or the central
// directory) begins.
Result<std::uint64_t> check_local_header(ZipReadWindow& window, ZipRawEntry& entry, std::string_view name,
                                         std::uint64_t limit, bool limit_is_directory) {
  const std::string_view where = " differs between local header and central directory";
  const auto overrun = [&] {
    return fail(limit_is_directory ? "Package entry overlaps the central directory" : "Package entries overlap");
  };
  // At least a 30-byte header must fit between the header offset and the limit. Duplicate header
  // offsets fail here, since the gap is then 0.
  if (entry.local_header_offset > limit || limit - entry.local_header_offset < kLocalSize) return overrun();
  auto fixed = window.view(entry.local_header_offset, kLocalSize);
  if (!fixed) return std::unexpected(fixed.error());
  if (Fields(*fixed).u32(0) != kLocalSignature) return fail("Package entry has no local header");
  const std::size_t name_length = Fields(*fixed).u16(26);
  const std::size_t extra_length = Fields(*fixed).u16(28);
  auto whole = window.view(entry.local_header_offset, kLocalSize + name_length + extra_length);
  if (!whole) return std::unexpected(whole.error());
  const Fields local(*whole);

  const std::string_view local_name = local.text(kLocalSize, name_length);
  // Compared byte for byte with the central name that read_zip_directory passes in.
  if (local_name != name) {
    if (is_unsafe_entry_name(name) || is_unsafe_entry_name(local_name)) return fail("Unsafe package entry");
    return fail("Package entry name" + std::string(where));
  }
  if (local.u16(8) != entry.method) return fail("Package entry compression method" + std::string(where));
  // Only these three bits must match; other flag bits may differ between the two headers.
  const std::uint16_t kCompared = kZipFlagEncrypted | kZipFlagDataDescriptor | kZipFlagStrongEncryption;
  if ((local.u16(6) & kCompared) != (entry.flags & kCompared)) {
    return fail("Package entry flags differ between local header and central directory");
  }

  // Start from the 32-bit local fields; a local ZIP64 field may replace the saturated sizes.
  std::uint32_t crc = local.u32(14);
  std::uint64_t compressed = local.u32(18);
  std::uint64_t size = local.u32(22);
  bool zip64 = false;
  auto extras = for_each_extra(
      local.sub(kLocalSize + name_length, extra_length),
      [&](std::uint16_t id, std::span<const std::byte> data) -> Status {
        if (id == kUnicodePathExtraId) return check_unicode_path(data, name);
        if (id != kZip64ExtraId) return {};
        if (zip64) return std::unexpected(inconsistent());
        zip64 = true;
        return apply_zip64(data, {{&size, size == kSaturated32, 8}, {&compressed, compressed == kSaturated32, 8}});
      });
  if (!extras) return std::unexpected(extras.error());

  entry.data_offset = entry.local_header_offset + whole->size();
  // The compressed data must end at or before the limit, and this check cannot overflow.
  if (entry.data_offset > limit || entry.compressed_size > limit - entry.data_offset) return overrun();
  std::uint64_t end = entry.data_offset + entry.compressed_size;

  if ((entry.flags & kZipFlagDataDescriptor) != 0) {
    // The local fields are normally zero here; any that are filled in must still agree.
    if ((size != 0 && size != entry.size) || (compressed != 0 && compressed != entry.compressed_size)) {
      return fail("Package entry size mismatch");
    }
    if (crc != 0 && crc != entry.crc32) return fail("Package entry CRC-32" + std::string(where));
    // The descriptor's sizes are 8 bytes wide only when the local header carried a ZIP64 field.
    const std::size_t sizes_width = zip64 ? 8 : 4;
    if (limit - end < 4) return overrun();
    auto first = window.view(end, 4);
    if (!first) return std::unexpected(first.error());
    // The signature is optional and is detected by the descriptor's first four bytes. With 32-bit
    // sizes the descriptor is 16 bytes with a signature and 12 without.
    const std::size_t signature = Fields(*first).u32(0) == kDescriptorSignature ? 4 : 0;
    const std::size_t length = signature + 4 + 2 * sizes_width;
    if (length > limit - end) return overrun();
    auto descriptor = window.view(end, length);
    if (!descriptor) return std::unexpected(descriptor.error());
    const Fields fields(*descriptor);
    crc = fields.u32(signature);
    compressed = fields.get(signature + 4, static_cast<int>(sizes_width));
    size = fields.get(signature + 4 + sizes_width, static_cast<int>(sizes_width));
    // The descriptor belongs to the entry's range, so the next entry must start after it.
    end += length;
    if (size != entry.size || compressed != entry.compressed_size) return fail("Package entry size mismatch");
    if (crc != entry.crc32) return fail("Package entry CRC-32 differs between data descriptor and central directory");
    return end;
  }
  // Without a descriptor, the local values (after any ZIP64 replacement) must equal the central
  // ones exactly.
  if (size != entry.size || compressed != entry.compressed_size) return fail("Package entry size mismatch");
  if (crc != entry.crc32) return fail("Package entry CRC-32" + std::string(where));
  return end;
}

}  // namespace

Result<ZipDirectory> read_zip_directory(int fd, std::uint64_t file_size) {
  auto end = read_end_record(fd, file_size);
  if (!end) return std::unexpected(end.error());
  // A 460-byte directory holds at most 10 records of 46 bytes. Offset past limit, leftover space
  // and excess count are all refused.
  if (end->directory_offset > end->directory_limit ||
      end->directory_size != end->directory_limit - end->directory_offset ||
      end->count > end->directory_size / kCentralSize) {
    // The directory must fill the space up to the end record exactly: nothing hidden between them.
    return std::unexpected(inconsistent());
  }
  // Keeps every name offset within the 32-bit name_offset field.
  if (end->directory_size > kMaxDirectorySize) return fail("ZIP central directory too large");

  ZipDirectory directory;
  directory.file_size_ = file_size;
  directory.directory_offset_ = end->directory_offset;
  directory.entries_.resize(static_cast<std::size_t>(end->count));
  // What the records leave after their fixed parts bounds the names; only the pages written are used.
  directory.names_.reserve(static_cast<std::size_t>(end->directory_size - end->count * kCentralSize));
  ZipReadWindow window(fd, file_size, kWindowSize);

  std::uint64_t offset = end->directory_offset;
  for (ZipRawEntry& entry : directory.entries_) {
    auto next = read_central_record(window, offset, entry, directory.names_);
    if (!next) return std::unexpected(next.error());
    // No record may run past the directory's end.
    if (*next > end->directory_limit) return std::unexpected(inconsistent());
    offset = *next;
  }
  // The last record must end exactly at the limit, with no trailing bytes.
  if (offset != end->directory_limit) return std::unexpected(inconsistent());

  // Local headers in file order: each entry's range must end before the next one starts.
  std::vector<std::uint32_t> by_offset(directory.entries_.size());
  // The directory is at most 2^31 bytes with 46-byte records, so entry indices fit in 32 bits.
  for (std::uint32_t i = 0; i < by_offset.size(); ++i) by_offset[i] = i;
  std::sort(by_offset.begin(), by_offset.end(), [&](std::uint32_t a, std::uint32_t b) {
    return directory.entries_[a].local_header_offset < directory.entries_[b].local_header_offset;
  });
  for (std::size_t k = 0; k < by_offset.size(); ++k) {
    ZipRawEntry& entry = directory.entries_[by_offset[k]];
    const bool last = k + 1 == by_offset.size();
    // Each entry's range must end before the next header in file order, and the last entry's
    // before the directory. check_local_header fails when it does not.
    const std::uint64_t limit =
        last ? directory.directory_offset_ : directory.entries_[by_offset[k + 1]].local_header_offset;
    auto entry_end = check_local_header(window, entry, directory.name(entry), limit, last);
    if (!entry_end) return std::unexpected(entry_end.error());
  }
  return directory;
}

}  // namespace kelvane
