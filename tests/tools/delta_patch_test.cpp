// Binary patches in deltas: a large file with a few changed blocks travels as a small patch, the
// rebuilt package has the new content tree, and a delta whose patch lies is refused with no output.

#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "platform/zip_archive.h"
#include "src/source/content_tree.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "tools/release/delta.h"
#include "tools/release/entry_patch.h"
#include "tools/release/scratch_file.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// This size keeps the regions rewritten at 100000 and 200000 and the insert at 300000 inside the
// asset.
constexpr std::size_t kAssetSize = 512 * 1024;

// A fixed seed gives the same bytes on every call, so asset(n) and the packages built from it are
// reproducible.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// The asset of version `n`: random bytes (deflate cannot shrink them) with region k rewritten for every
// version above k, and one region moved, as a game patch does to a data file.
std::string asset(int n) {
  // Example: asset(3) starts from the seed-7 bytes and rewrites 4096 bytes at 100000 (seed 101)
  // and at 200000 (seed 102) without changing the length. It then inserts 21 bytes at 300000,
  // giving 524309 bytes; asset(1) is the untouched 524288.
  std::string bytes = random_bytes(kAssetSize, 7);
  for (int k = 1; k < n; ++k) {
    bytes.replace(static_cast<std::size_t>(k) * 100000, 4096, random_bytes(4096, 100u + static_cast<unsigned>(k)));
  }
  if (n >= 2) bytes.insert(300000, "inserted by version 2");
  return bytes;
}

std::string manifest_xml(int n) {
  return "<package><metadata><id>Kelvanes</id><version>" + std::to_string(n) + ".0.0</version></metadata></package>";
}

// A full package of version `n` as the release tool writes them: deflated entries, Unix modes.
fs::path full_package(const TempDir& dir, int n) {
  // Each unix_mode() applies to the file just added. Only version 3 changes the asset's mode, and
  // the chained test finds that change in the second delta's patch record.
  const fs::path path = dir / ("Kelvanes-" + std::to_string(n) + ".0.0-full.nupkg");
  test::ZipBuilder()
      .file("Kelvanes.nuspec", manifest_xml(n), ZipCompression::Deflate)
      .unix_mode(0100644)
      .file("lib/app/assets.pak", asset(n), ZipCompression::Deflate)
      .unix_mode(n >= 3 ? 0100600 : 0100644)
      .file("lib/app/stored.bin", random_bytes(70000, 3), ZipCompression::Stored)
      .unix_mode(0100644)
      .file("lib/app/readme.txt", std::string(50000, 'r'), ZipCompression::Deflate)
      .unix_mode(0100644)
      .write(path);
  return path;
}

std::string tree_of(const fs::path& package) {
  // Returns an empty digest on failure, after the expectation has recorded it.
  auto tree = compute_content_tree(package);
  EXPECT_TRUE(tree.has_value()) << tree.error().render();
  return tree ? tree->digest : "";
}

struct StoredEntry {
  std::string name;
  std::string content;
  ZipEntry entry;
};

// Entries come back in archive order, and the tests rely on that order; for example, entry 1 of a
// delta is the asset's patch.
std::vector<StoredEntry> read_all(const fs::path& package) {
  auto archive = ZipArchive::open(package);
  EXPECT_TRUE(archive.has_value());
  std::vector<StoredEntry> entries;
  for (std::uint64_t i = 0; archive && i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    entries.push_back({entry->name, *archive->read_entry(i, 1 << 24), *entry});
  }
  return entries;
}

// Both deltas in the chained test are made with the same `out`, so callers use the returned path
// rather than `out`.
fs::path make_delta(const fs::path& from, const fs::path& to, const fs::path& out) {
  auto made = release::make_delta(from, to, out);
  EXPECT_TRUE(made.has_value()) << made.error().render();
  return made ? *made : fs::path();
}

// The manifest is found by name among the delta's entries; if it is missing, the test fails and
// the result is null.
nlohmann::json delta_json(const fs::path& delta) {
  for (const auto& entry : read_all(delta)) {
    if (entry.name == release::kDeltaManifestName) return nlohmann::json::parse(entry.content);
  }
  ADD_FAILURE() << "no manifest";
  return {};
}

TEST(ReleaseDeltaPatch, ALargeFileTravelsAsASmallPatchAndIsRebuiltExactly) {
  TempDir dir;
  const fs::path v1 = full_package(dir, 1);
  const fs::path v2 = full_package(dir, 2);
  const fs::path delta = make_delta(v1, v2, dir / "d");
  EXPECT_LT(fs::file_size(delta), 20000u);  // the whole asset is over 512 KiB

  const nlohmann::json json = delta_json(delta);
  EXPECT_EQ(json["Format"], 2);
  // Only the asset is patched: stored.bin and readme.txt are equal in both versions, and the
  // changed manifest travels whole.
  ASSERT_EQ(json["Patched"].size(), 1u);
  const std::string new_asset = asset(2);
  auto v2_tree = compute_content_tree(v2);
  ASSERT_TRUE(v2_tree.has_value());
  EXPECT_EQ(json["Patched"][0]["Name"], "lib/app/assets.pak");
  // The record carries the host system and attributes set by unix_mode(0100644), so the rebuilt
  // entry can get them back.
  EXPECT_EQ(json["Patched"][0]["HostSystem"], 3);
  EXPECT_EQ(json["Patched"][0]["ExternalAttributes"], 0100644u << 16);
  EXPECT_EQ(json["Patched"][0]["Size"], new_asset.size());
  // crc32_gzip_refl with seed 0 computes the reflected CRC-32 that ZIP uses.
  EXPECT_EQ(json["Patched"][0]["CRC32"],
            crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(new_asset.data()), new_asset.size()));
  EXPECT_EQ(json["Patched"][0]["SHA256"], to_hex(sha256_raw(new_asset)));
  // The manifest changed too, but is small: it goes whole.
  std::vector<std::string> names;
  for (const auto& entry : read_all(delta)) names.push_back(entry.name);
  // The unchanged entries are not in the delta at all; they come from the old package when the
  // delta is applied.
  EXPECT_EQ(names, (std::vector<std::string>{"Kelvanes.nuspec", "lib/app/assets.pak", "kelvane-delta.json"}));

  const fs::path output = dir / "out/v2.partial";
  fs::create_directories(output.parent_path());
  // apply_delta takes the old package and the deltas in order, and writes one output file.
  ASSERT_TRUE(release::apply_delta(v1, {delta}, output).has_value());
  EXPECT_EQ(tree_of(output), tree_of(v2));
  const auto rebuilt = read_all(output);
  const auto original = read_all(v1);
  // Index 1 is the asset, 2 is stored.bin and 3 is readme.txt, in the order full_package adds
  // them.
  ASSERT_EQ(rebuilt.size(), 4u);
  // The asset arrived as a patch but is stored deflated again in the rebuilt package.
  EXPECT_EQ(rebuilt[1].content, new_asset);
  EXPECT_EQ(rebuilt[1].entry.compression_method, kZipMethodDeflate);
  // Entries the delta leaves alone keep their compressed form: stored stays stored, deflated keeps
  // its bytes.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(rebuilt[i].entry.compression_method, original[i].entry.compression_method) << rebuilt[i].name;
    EXPECT_EQ(rebuilt[i].entry.compressed_size, original[i].entry.compressed_size) << rebuilt[i].name;
  }
  // Nothing but the output is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), fs::directory_iterator()), 1);
}

TEST(ReleaseDeltaPatch, ChainedPatchesOfOneFileApplyInOrder) {
  TempDir dir;
  const fs::path v1 = full_package(dir, 1);
  const fs::path v2 = full_package(dir, 2);
  const fs::path v3 = full_package(dir, 3);
  const fs::path d2 = make_delta(v1, v2, dir / "d");
  const fs::path d3 = make_delta(v2, v3, dir / "d");
  EXPECT_EQ(delta_json(d3)["Patched"][0]["ExternalAttributes"], 0100600u << 16);
  // d2 must come before d3, because d3 patches against the v2 content that d2 produces.
  ASSERT_TRUE(release::apply_delta(v1, {d2, d3}, dir / "v3.nupkg").has_value());
  EXPECT_EQ(tree_of(dir / "v3.nupkg"), tree_of(v3));
}

// A zstd frame of `content` against `reference`; without its content size, only the decoding itself can
// tell how much comes out.
std::string frame_of(const std::string& reference, const std::string& content, bool with_size) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
  // A 2 MiB window (log 21) reaches from the end of the content back across the whole reference.
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 21);
  // The reference becomes a prefix only for the next compression, and it must stay alive until
  // ZSTD_compress2 returns.
  ZSTD_CCtx_refPrefix(context, reference.data(), reference.size());
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress2(context, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  return frame;
}

TEST(ReleaseDeltaPatch, PatchesThatLieAreRefusedAndLeaveNothing) {
  TempDir dir;
  const fs::path v1 = full_package(dir, 1);
  const fs::path v2 = full_package(dir, 2);
  const fs::path delta = make_delta(v1, v2, dir / "d");
  const auto entries = read_all(delta);
  const nlohmann::json json = delta_json(delta);
  // 524309, the byte count of asset(2) that appears in the messages.
  const std::string size = std::to_string(asset(2).size());

  // The delta again, its manifest and patch changed by `change`.
  const auto forged = [&](const std::function<void(nlohmann::json&, std::string&)>& change) {
    // Every forged delta reuses the real nuspec and rewrites the same path, with entries stored
    // rather than deflated; its file name is the one the messages quote.
    nlohmann::json manifest = json;
    std::string patch = entries[1].content;
    change(manifest, patch);
    const fs::path path = dir / "forged/Kelvanes-2.0.0-delta.nupkg";
    fs::create_directories(path.parent_path());
    test::ZipBuilder()
        .file(entries[0].name, entries[0].content)
        .unix_mode(0100644)
        .file(entries[1].name, patch)
        .unix_mode(0100644)
        .file("kelvane-delta.json", manifest.dump())
        .write(path);
    return path;
  };
  const std::string what = "Delta Kelvanes-2.0.0-delta.nupkg: patch of lib/app/assets.pak";
  // Frame headers asking for a 4 GiB window (exponent 22) and for a 2 GiB one plus an eighth (exponent 21,
  // mantissa 1), then an empty last block.
  const std::string huge_window("\x28\xB5\x2F\xFD\x00\xB0\x01\x00\x00", 9);
  const std::string large_window("\x28\xB5\x2F\xFD\x00\xA9\x01\x00\x00", 9);
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&, std::string&)> change;
    std::string message;
  };
  // The real frame yields 524309 bytes: more than a declared 1000, and one short of a declared
  // 524310. When the frame has no size, the limit can only be checked while decoding; for example,
  // a frame of 1000 bytes falls short of a declared 524309. The last four cases break the manifest
  // itself: a name with no delta entry, format 1 or 3, and a CRC of 2^32, which no 32-bit field
  // can hold.
  const Case cases[] = {
      {"declared size too small", [](nlohmann::json& m, std::string&) { m["Patched"][0]["Size"] = 1000; },
       what + " produces more than the declared 1000 bytes"},
      {"declared size too large",
       [&](nlohmann::json& m, std::string&) { m["Patched"][0]["Size"] = asset(2).size() + 1; },
       what + " produces " + size + " bytes, not the declared " + std::to_string(asset(2).size() + 1)},
      {"more bytes than declared, size not in the frame",
       [&](nlohmann::json& m, std::string& p) {
         p = frame_of(asset(1), asset(2), false);
         m["Patched"][0]["Size"] = 1000;
       },
       what + " produces more than the declared 1000 bytes"},
      {"fewer bytes than declared, size not in the frame",
       [&](nlohmann::json&, std::string& p) { p = frame_of(asset(1), asset(2).substr(0, 1000), false); },
       what + " produces 1000 bytes, not the declared " + size},
      {"wrong CRC-32",
       [](nlohmann::json& m, std::string&) {
         // Flipping the lowest bit keeps the value in range but makes it wrong.
         m["Patched"][0]["CRC32"] = m["Patched"][0]["CRC32"].get<std::uint32_t>() ^ 1u;
       },
       what + " does not give the declared CRC-32"},
      {"wrong SHA-256", [](nlohmann::json& m, std::string&) { m["Patched"][0]["SHA256"] = std::string(64, '0'); },
       what + " does not give the declared SHA-256"},
      {"window too large", [&](nlohmann::json&, std::string& p) { p = huge_window; },
       what + " needs a window larger than the 2147483648 bytes allowed"},
      {"window just too large", [&](nlohmann::json&, std::string& p) { p = large_window; },
       what + " needs a window larger than the 2147483648 bytes allowed"},
      {"truncated frame", [](nlohmann::json&, std::string& p) { p.resize(p.size() / 2); },
       what + " is damaged: the frame is incomplete"},
      {"not a frame", [](nlohmann::json&, std::string& p) { p = std::string(100, 'x'); },
       what + " is damaged: Unknown frame descriptor"},
      {"data after the frame", [](nlohmann::json&, std::string& p) { p += "tail"; },
       what + " is damaged: data after the frame"},
      {"patch of an entry the old package lacks",
       [](nlohmann::json& m, std::string&) {
         // Removed before its patch comes: nothing is left to patch.
         m["Removed"] = {"lib/app/assets.pak"};
       },
       "Delta Kelvanes-2.0.0-delta.nupkg patches lib/app/assets.pak, which the package lacks"},
      {"patch record naming no entry of the delta",
       [](nlohmann::json& m, std::string&) { m["Patched"][0]["Name"] = "lib/app/other"; },
       "Delta Kelvanes-2.0.0-delta.nupkg has an invalid kelvane-delta.json"},
      {"patch record in a format 1 delta", [](nlohmann::json& m, std::string&) { m["Format"] = 1; },
       "Delta Kelvanes-2.0.0-delta.nupkg has an invalid kelvane-delta.json"},
      {"format 3", [](nlohmann::json& m, std::string&) { m["Format"] = 3; },
       "Delta Kelvanes-2.0.0-delta.nupkg has an invalid kelvane-delta.json"},
      {"CRC-32 out of range", [](nlohmann::json& m, std::string&) { m["Patched"][0]["CRC32"] = 1ull << 32; },
       "Delta Kelvanes-2.0.0-delta.nupkg has an invalid kelvane-delta.json"},
  };
  // All cases share out/ as the output folder, so anything a failed apply leaves behind, output or
  // work file, fails that case's emptiness check and would remain for later cases.
  for (const Case& c : cases) {
    const fs::path forged_delta = forged(c.change);
    const fs::path output = dir / "out/v2.partial";
    fs::create_directories(output.parent_path());
    auto applied = release::apply_delta(v1, {forged_delta}, output);
    ASSERT_FALSE(applied.has_value()) << c.name;
    EXPECT_EQ(applied.error().render(), c.message) << c.name;
    EXPECT_TRUE(fs::is_empty(output.parent_path())) << c.name;
  }
}

// One rebuilder serves entry after entry, whatever became of the one before.
TEST(ReleaseDeltaPatch, ARebuilderGoesOnAfterAPatchThatFails) {
  TempDir dir;
  const std::string v1 = asset(1);
  const std::string v2 = asset(2);
  const std::string v3 = asset(3);
  const std::string to_v2 = frame_of(v1, v2, true);
  const fs::path delta_path = dir / "patches.zip";
  // Three entries, indexes 0 to 2: half of the v1-to-v2 frame, all of it, and a v1-to-v3 frame,
  // all made against the same reference.
  test::ZipBuilder()
      .file("cut", to_v2.substr(0, to_v2.size() / 2))
      .file("v2", to_v2)
      .file("v3", frame_of(v1, v3, true))
      .write(delta_path);
  auto delta = ZipArchive::open(delta_path);
  ASSERT_TRUE(delta.has_value());
  // The reference v1 is written to a scratch file and then mapped, since rebuild() reads its
  // reference as a mapped file.
  auto reference_file = release::ScratchFile::create(dir.path());
  ASSERT_TRUE(reference_file.has_value());
  ASSERT_TRUE(reference_file->append(std::as_bytes(std::span(v1))).has_value());
  auto reference = release::MappedFile::map(reference_file->fd(), v1.size(), false);
  ASSERT_TRUE(reference.has_value());
  // A target is the size, CRC-32 and SHA-256 that the rebuilt content must have.
  const auto target_of = [](const std::string& content) {
    return release::PatchTarget{
        content.size(), crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(content.data()), content.size()),
        sha256_raw(content)};
  };

  // In memory, and (with no memory for it) in a map of the work file.
  for (const std::uint64_t in_memory_limit : {release::EntryRebuilder::kInMemoryLimit, std::uint64_t{0}}) {
    release::EntryRebuilder rebuilder(in_memory_limit);
    // The truncated frame fails first; the same rebuilder then has to produce v2 and v3 correctly.
    auto cut = rebuilder.rebuild(*reference, *delta, 0, target_of(v2), dir.path(), "cut");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().render(), "cut is damaged: the frame is incomplete");
    for (const auto& [index, content] : {std::pair{1, &v2}, std::pair{2, &v3}}) {
      auto rebuilt = rebuilder.rebuild(*reference, *delta, static_cast<std::uint64_t>(index), target_of(*content),
                                       dir.path(), "patch");
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().render();
      // The rebuilt content lives in a file reached through its descriptor; mapping it allows a
      // direct comparison.
      auto map = release::MappedFile::map(rebuilt->content.fd(), rebuilt->content.size(), false);
      ASSERT_TRUE(map.has_value());
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(map->bytes().data()), map->bytes().size()), *content);
      // The deflated copy inflates to the same content.
      std::string deflated(rebuilt->deflated.size(), '\0');
      ASSERT_EQ(::pread(rebuilt->deflated.fd(), deflated.data(), deflated.size(), 0),
                static_cast<ssize_t>(deflated.size()));
      // The buffer is one byte larger than the content, so any extra output would fill it and make
      // the sizes differ. For v2, 524310 bytes leave avail_out at 1 after exact inflation.
      std::string inflated(content->size() + 1, '\0');
      inflate_state state;
      isal_inflate_init(&state);
      state.next_in = reinterpret_cast<std::uint8_t*>(deflated.data());
      state.avail_in = static_cast<std::uint32_t>(deflated.size());
      state.next_out = reinterpret_cast<std::uint8_t*>(inflated.data());
      state.avail_out = static_cast<std::uint32_t>(inflated.size());
      ASSERT_EQ(isal_inflate(&state), ISAL_DECOMP_OK);
      // ISAL_BLOCK_FINISH shows that the stream ended with its final block, not merely that the
      // input ran out.
      EXPECT_EQ(state.block_state, ISAL_BLOCK_FINISH);
      inflated.resize(inflated.size() - state.avail_out);
      EXPECT_EQ(inflated, *content);
    }
  }
}

}  // namespace
}  // namespace kelvane
