#include "src/source/content_tree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/digest.h"
#include "platform/processors.h"
#include "platform/zip_entry_decoder.h"
#include "src/source/content_hash_handoff.h"

namespace kelvane {

namespace {

// Progress is reported about once per MiB per thread rather than per block.
constexpr std::uint64_t kProgressStep = 1 << 20;
// Hashing moves to an idle thread only for what is worth the copy and the hand-over.
constexpr std::uint64_t kHandOverAbove = 2 << 20;

using RawDigest = std::array<char, 32>;

void append_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

// Reports hashed bytes to the caller's callback, serialised across threads.
class ProgressSink {
 public:
  ProgressSink(const ContentTreeOptions& options, std::uint64_t total) : callback_(options.progress), total_(total) {}

  void add(std::uint64_t bytes) {
    if (!callback_) return;
    const std::uint64_t now = done_.fetch_add(bytes) + bytes;
    std::lock_guard lock(mutex_);
    callback_(now, total_);
  }

 private:
  const std::function<void(std::uint64_t, std::uint64_t)>& callback_;
  const std::uint64_t total_;
  std::atomic<std::uint64_t> done_{0};
  std::mutex mutex_;
};

// What one thread keeps from entry to entry: the decoder's buffers and inflate state, and a digest.
struct Hasher {
  explicit Hasher(const ZipArchive& archive) : decoder(archive.fd(), archive.directory().file_size()) {}
  ZipEntryDecoder decoder;
  Digest digest{DigestKind::Sha256};
};

// Streams one file entry's content into its digest and checks the length against the declared size.
// With a hand-over (several threads), the hashing of a large entry moves to an idle thread when there is
// one, and this thread only decodes.
Status hash_entry(Hasher& hasher, const ZipRawEntry& entry, RawDigest& out, ProgressSink& progress,
                  HashHandoff* handoff, const ContentTreeOptions::ContentSink& sink) {
  if (auto started = hasher.decoder.start(entry); !started) return started;
  hasher.digest.reset();
  bool handed_over = false;
  // Closes a hand-over on every way out, so the digest is this thread's again.
  struct Close {
    bool& open;
    HashHandoff* handoff;
    ~Close() {
      if (open) handoff->close();
    }
  } close{handed_over, handoff};
  std::uint64_t count = 0;
  std::uint64_t unreported = 0;
  for (;;) {
    auto block = hasher.decoder.next();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    if (sink) {
      if (auto taken = sink(*block); !taken) return taken;
    }
    if (!handed_over && handoff != nullptr && entry.size - std::min(entry.size, count) >= kHandOverAbove &&
        handoff->wanted()) {
      handed_over = handoff->open(hasher.digest);
    }
    if (handed_over) {
      handoff->push(*block);
    } else {
      hasher.digest.update(*block);
    }
    count += block->size();
    unreported += block->size();
    if (unreported >= kProgressStep) {
      progress.add(unreported);
      unreported = 0;
    }
  }
  if (unreported > 0) progress.add(unreported);
  if (handed_over) {
    handoff->close();
    handed_over = false;
  }
  if (count != entry.size) return fail("Package entry size mismatch");
  const std::string raw = hasher.digest.finish_raw();
  std::copy_n(raw.begin(), out.size(), out.begin());
  return {};
}

// The file entries to hash, by central-directory index, in name order.
std::vector<std::uint32_t> file_entries(const ZipDirectory& directory, const PackageLayout& layout) {
  std::vector<std::uint32_t> files;
  files.reserve(layout.by_name.size());
  for (std::uint32_t index : layout.by_name) {
    if (!is_zip_directory_name(directory.name(directory.entries()[index]))) files.push_back(index);
  }
  return files;
}

// Hashes every file entry, on `threads` threads, taking the digests the caller knows as they are. Positions are handed
// out in name order; a failure at position k stops the handing out of later positions, while every earlier one still
// runs, so the first failure in name order is the one a single thread would have met.
Status hash_entries(const ZipArchive& archive, const std::vector<std::uint32_t>& files, std::vector<RawDigest>& digests,
                    unsigned threads, ProgressSink& progress, const ContentTreeOptions& options) {
  const auto& known_digest = options.known_digest;
  const auto& entries = archive.directory().entries();
  const std::size_t n = files.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stop{n};
  std::mutex failure_mutex;
  std::optional<std::pair<std::size_t, Error>> failure;  // the earliest position that failed

  HashHandoff handoff(threads, ZipEntryDecoder::block_capacity());
  HashHandoff* const helping = threads > 1 ? &handoff : nullptr;
  auto work = [&] {
    Hasher hasher(archive);
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= stop.load()) break;
      if (known_digest) {
        if (auto known = known_digest(files[k]); known && known->size() == digests[k].size()) {
          std::copy(known->begin(), known->end(), digests[k].begin());
          progress.add(entries[files[k]].size);
          continue;
        }
      }
      Result<ContentTreeOptions::ContentSink> sink;
      if (options.content_sink) sink = options.content_sink(files[k]);
      auto hashed = sink ? hash_entry(hasher, entries[files[k]], digests[k], progress, helping, *sink)
                         : Status(std::unexpected(sink.error()));
      if (hashed) continue;
      std::lock_guard lock(failure_mutex);
      if (!failure || k < failure->first) failure.emplace(k, hashed.error());
      std::size_t current = stop.load();
      while (k < current && !stop.compare_exchange_weak(current, k)) {
      }
    }
    handoff.finish_taking();
    handoff.help();
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
  }
  if (failure) return std::unexpected(failure->second);
  return {};
}

}  // namespace

std::uint32_t entry_mode(std::uint32_t external_attributes, std::uint8_t host_system) {
  const std::uint32_t a = external_attributes;
  if (a == 0) return 0;
  if (a > 0xffff) return a >> 16;
  if (host_system == kZipHostMsDos) {
    const bool read_only = (a & 0x01) != 0;
    if ((a & 0x10) != 0) return read_only ? 040555 : 040775;
    return read_only ? 0100444 : 0100664;
  }
  return 0;
}

Result<ContentTree> compute_content_tree(const ZipArchive& archive, const ContentTreeOptions& options) {
  auto layout = check_package_layout(archive);
  if (!layout) return std::unexpected(layout.error());
  const ZipDirectory& directory = archive.directory();
  const std::vector<std::uint32_t> files = file_entries(directory, *layout);

  std::uint64_t total = 0;
  for (std::uint32_t index : files) total += directory.entries()[index].size;
  ProgressSink progress(options, total);
  unsigned threads = options.threads == 0 ? usable_processors() : options.threads;
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(files.size(), 1)));
  std::vector<RawDigest> digests(files.size());
  if (auto hashed = hash_entries(archive, files, digests, threads, progress, options); !hashed) {
    return std::unexpected(hashed.error());
  }

  Digest tree(DigestKind::Sha256);
  std::string record;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const ZipRawEntry& entry = directory.entries()[files[k]];
    const std::string_view name = directory.name(entry);
    record.clear();
    append_big_endian(record, name.size(), 4);
    record += name;
    append_big_endian(record, entry.size, 8);
    append_big_endian(record, entry_mode(entry.external_attributes, entry.host_system()), 4);
    record.append(digests[k].data(), digests[k].size());
    tree.update(record);
  }
  ContentTree result{to_hex(tree.finish_raw()), {}};
  if (!options.list_entries) return result;

  result.entries.reserve(layout->by_name.size());
  std::size_t k = 0;
  for (std::uint32_t index : layout->by_name) {
    const ZipRawEntry& entry = directory.entries()[index];
    ContentEntry listed;
    listed.name = std::string(directory.name(entry));
    listed.index = index;
    listed.is_directory = is_zip_directory_name(listed.name);
    listed.mode = entry_mode(entry.external_attributes, entry.host_system());
    if (!listed.is_directory) {
      listed.size = entry.size;
      listed.content_digest.assign(digests[k].data(), digests[k].size());
      ++k;
    }
    result.entries.push_back(std::move(listed));
  }
  return result;
}

Result<ContentTree> compute_content_tree(const std::filesystem::path& path, const ContentTreeOptions& options) {
  auto archive = ZipArchive::open(path);
  if (!archive) return std::unexpected(archive.error());
  return compute_content_tree(*archive, options);
}

}  // namespace kelvane
