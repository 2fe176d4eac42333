// The content tree digest against the way it was first computed, through libzip's reader and zlib:
// many generated packages (stored and deflated entries at every level, empty files, damaged data and
// declared values) must give the same digest or the same first failure on both paths.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <memory>
#include <random>

#include "platform/digest.h"
#include "src/source/content_tree.h"
#include "support/raw_zip.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

using test::RawZipEntry;

// The earlier implementation, kept here as the reference only: libzip's entry list and reader (zlib
// inflate, libzip's CRC check), 64 KiB blocks, one thread. Returns the digest or the failure's text.
std::string reference_digest(const std::filesystem::path& path) {
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(path.c_str(), ZIP_RDONLY, &code), zip_discard);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
  const auto error_text = [](zip_error_t* error) -> std::string {
    return zip_error_code_zip(error) == ZIP_ER_CRC ? "Invalid checksum" : zip_error_strerror(error);
  };
  std::map<std::string, zip_uint64_t> by_name;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return error_text(zip_get_error(archive.get()));
    }
    if (st.comp_method != 0 && st.comp_method != 8)
      return "Unsupported compression method " + std::to_string(st.comp_method);
    if (is_unsafe_entry_name(st.name)) return "Unsafe package entry";
    if (!by_name.emplace(st.name, static_cast<zip_uint64_t>(i)).second) return "Duplicate package entry";
  }
  Digest tree(DigestKind::Sha256);
  for (const auto& [name, index] : by_name) {
    if (name.ends_with('/')) continue;
    zip_stat_t st;
    zip_stat_index(archive.get(), index, 0, &st);
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive.get(), index, 0, &host, &attributes);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), index, 0), zip_fclose);
    if (!file) return error_text(zip_get_error(archive.get()));
    Digest content(DigestKind::Sha256);
    std::uint64_t bytes = 0;
    std::vector<char> buffer(65536);
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0) return error_text(zip_file_get_error(file.get()));
      if (n == 0) break;
      content.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      bytes += static_cast<std::uint64_t>(n);
    }
    if (bytes != st.size) return "Package entry size mismatch";
    std::string record;
    const auto big_endian = [&](std::uint64_t value, int width) {
      for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) record.push_back(static_cast<char>(value >> shift));
    };
    big_endian(name.size(), 4);
    record += name;
    big_endian(bytes, 8);
    big_endian(entry_mode(attributes, host), 4);
    record += content.finish_raw();
    tree.update(record);
  }
  return to_hex(tree.finish_raw());
}

std::string new_digest(const std::filesystem::path& path, unsigned threads) {
  ContentTreeOptions options;
  options.threads = threads;
  auto tree = compute_content_tree(path, options);
  return tree ? tree->digest : tree.error().render();
}

std::string random_content(std::mt19937& rng) {
  std::string out;
  switch (rng() % 5) {
    case 0: return out;  // empty file
    case 1:
      out.resize(rng() % 150000);
      for (char& c : out) c = static_cast<char>(rng());
      return out;
    case 2: return std::string(rng() % 100000, static_cast<char>('a' + rng() % 26));
    default:
      while (out.size() < rng() % 80000) out += "line " + std::to_string(rng() % 1000) + " of text\n";
      return out;
  }
}

TEST(ContentDifferential, SameDigestOrSameFirstFailureAsTheLibzipAndZlibPath) {
  test::TempDir dir;
  std::mt19937 rng(20261216);
  int failures_seen = 0;
  for (int round = 0; round < 80; ++round) {
    std::vector<RawZipEntry> entries;
    const int count = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
      std::string name = "lib/app/" + std::to_string(rng() % 1000) + "-" + std::to_string(i);
      const int level = static_cast<int>(rng() % 11) - 1;  // -1: stored; 0 to 9: deflate levels
      RawZipEntry entry = level < 0 ? RawZipEntry::stored(name, random_content(rng))
                                    : RawZipEntry::deflated(name, random_content(rng), level);
      entry.unix_mode(rng() % 2 ? 0100644 : 0100755);
      // Damage: data bytes, or a declared CRC-32 or size that both headers agree on.
      switch (rng() % 20) {
        case 0:
          if (!entry.data.empty()) {
            const std::size_t at = rng() % entry.data.size();
            entry.data[at] = static_cast<char>(entry.data[at] ^ (1 << (rng() % 8)));
          }
          break;
        case 1: entry.crc ^= 1; break;
        case 2: entry.size = entry.size + 1 + rng() % 3; break;
        case 3:
          if (entry.size > 0) entry.size -= 1;
          break;
        case 4:
          if (entry.method == 8 && entry.data.size() > 2) entry.data.resize(entry.data.size() / 2);  // cut short
          break;
        case 5: entry.data.clear(); break;  // no data at all
        default: break;
      }
      if (rng() % 4 == 0) entries.push_back(RawZipEntry::stored("lib/app/dir" + std::to_string(i) + "/", ""));
      entries.push_back(std::move(entry));
    }
    const auto path = dir / ("p" + std::to_string(round) + ".zip");
    test::write_file(path, test::raw_zip(entries));
    const std::string expected = reference_digest(path);

    if (expected.size() != 64) ++failures_seen;
    EXPECT_EQ(new_digest(path, 1), expected) << "round " << round;
    EXPECT_EQ(new_digest(path, 3), expected) << "round " << round;
  }
  // The generator must exercise both outcomes for the comparison to mean anything.
  EXPECT_GT(failures_seen, 15);
  EXPECT_LT(failures_seen, 65);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// One large entry beside small ones: with two threads, the thread that runs out of entries hashes the
// large one while the other decodes it. Results and failures must not change.
TEST(ContentDifferential, LargeEntriesGiveTheSameResultWhenHashingMovesToAnotherThread) {
  test::TempDir dir;
  std::string text;
  while (text.size() < (64u << 10)) text += "line " + std::to_string(text.size() % 9973) + " of a large entry\n";
  for (int i = 0; i < 6; ++i) text += text;  // 4 MiB
  std::string noise(3u << 20, '\0');
  std::uint64_t state = 88172645463325252u;
  for (std::size_t i = 0; i < noise.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (std::size_t b = 0; b < 8; ++b) noise[i + b] = static_cast<char>(state >> (8 * b));
  }
  for (int damage = 0; damage < 4; ++damage) {
    RawZipEntry big = RawZipEntry::deflated("lib/app/big.txt", text, 1);
    RawZipEntry raw = RawZipEntry::stored("lib/app/noise.bin", noise);
    if (damage == 1) big.crc ^= 1;
    if (damage == 2) raw.data[raw.data.size() - 10] ^= 4;
    if (damage == 3) big.size += 1;
    const auto path = dir / ("big" + std::to_string(damage) + ".zip");
    test::write_file(path, test::raw_zip({RawZipEntry::stored("a", "small"), big, raw, RawZipEntry::stored("z", "")}));
    const std::string expected = reference_digest(path);
    EXPECT_EQ(new_digest(path, 1), expected) << damage;
    EXPECT_EQ(new_digest(path, 2), expected) << damage;
  }
}

}  // namespace
}  // namespace kelvane
