#include "src/source/content_tree.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/digest.h"

namespace kelvane {

namespace {

constexpr std::size_t kBlockSize = 65536;
// Progress is reported about once per MiB per thread rather than per block.
constexpr std::uint64_t kProgressStep = 1 << 20;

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

// Streams one file entry's content into its digest and checks the length against the declared size.
Status hash_entry(ZipArchive& archive, ContentEntry& entry, std::vector<std::byte>& buffer, ProgressSink& progress) {
  auto reader = archive.open_entry(entry.index);
  if (!reader) return std::unexpected(reader.error());
  Digest digest(DigestKind::Sha256);
  std::uint64_t count = 0;
  std::uint64_t unreported = 0;
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(std::span<const std::byte>(buffer.data(), *n));
    count += *n;
    unreported += *n;
    if (unreported >= kProgressStep) {
      progress.add(unreported);
      unreported = 0;
    }
  }
  if (unreported > 0) progress.add(unreported);
  if (count != entry.size) return fail("Package entry size mismatch");
  entry.content_digest = digest.finish_raw();
  return {};
}

// First pass: every entry in central-directory order, checked before any content is read.
Result<std::vector<ContentEntry>> list_entries(const ZipArchive& archive) {
  std::map<std::string, ContentEntry> by_name;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto entry = archive.entry(i);
    if (!entry) return std::unexpected(entry.error());
    if (auto readable = check_entry_readable(*entry); !readable) return std::unexpected(readable.error());
    if (is_unsafe_entry_name(entry->name)) return fail("Unsafe package entry");
    ContentEntry content;
    content.name = entry->name;
    content.index = i;
    content.is_directory = entry->is_directory();
    content.size = content.is_directory ? 0 : entry->size;
    content.mode = entry_mode(entry->external_attributes, entry->host_system);
    if (!by_name.emplace(entry->name, std::move(content)).second) return fail("Duplicate package entry");
  }
  std::vector<ContentEntry> entries;
  entries.reserve(by_name.size());
  for (auto& [name, entry] : by_name) entries.push_back(std::move(entry));
  return entries;
}

// Second pass on several threads. Positions are handed out in name order; a failure at position k stops
// the handing out of later positions, while every earlier one still runs, so the first failure in name
// order is the one a single thread would have met.
Status hash_in_parallel(ZipArchive& archive, std::vector<ContentEntry>& entries, unsigned threads,
                        ProgressSink& progress) {
  std::vector<ZipArchive> others;
  for (unsigned t = 1; t < threads; ++t) {
    auto copy = archive.reopen();
    if (!copy) return std::unexpected(copy.error());
    others.push_back(std::move(*copy));
  }
  const std::size_t n = entries.size();
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stop{n};
  std::vector<std::optional<Error>> failures(n);

  auto work = [&](ZipArchive& own) {
    std::vector<std::byte> buffer(kBlockSize);
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= stop.load()) return;
      if (entries[k].is_directory) continue;
      if (auto hashed = hash_entry(own, entries[k], buffer, progress); !hashed) {
        failures[k] = hashed.error();
        std::size_t current = stop.load();
        while (k < current && !stop.compare_exchange_weak(current, k)) {
        }
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (ZipArchive& other : others) workers.emplace_back(work, std::ref(other));
    work(archive);
  }
  for (const auto& failure : failures) {
    if (failure) return std::unexpected(*failure);
  }
  return {};
}

Status hash_in_order(ZipArchive& archive, std::vector<ContentEntry>& entries, ProgressSink& progress) {
  std::vector<std::byte> buffer(kBlockSize);
  for (ContentEntry& entry : entries) {
    if (entry.is_directory) continue;
    if (auto hashed = hash_entry(archive, entry, buffer, progress); !hashed) return hashed;
  }
  return {};
}

}  // namespace

bool is_unsafe_entry_name(std::string_view name) {
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return true;
  if (name.starts_with('/')) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view segment = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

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

Result<ContentTree> compute_content_tree(ZipArchive& archive, const ContentTreeOptions& options) {
  auto entries = list_entries(archive);
  if (!entries) return std::unexpected(entries.error());

  std::uint64_t total = 0;
  std::size_t files = 0;
  for (const ContentEntry& entry : *entries) {
    if (entry.is_directory) continue;
    total += entry.size;
    ++files;
  }
  ProgressSink progress(options, total);
  unsigned threads = options.threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : options.threads;
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(files, 1)));
  auto hashed =
      threads > 1 ? hash_in_parallel(archive, *entries, threads, progress) : hash_in_order(archive, *entries, progress);
  if (!hashed) return std::unexpected(hashed.error());

  Digest tree(DigestKind::Sha256);
  std::string record;
  for (const ContentEntry& entry : *entries) {
    if (entry.is_directory) continue;
    record.clear();
    append_big_endian(record, entry.name.size(), 4);
    record += entry.name;
    append_big_endian(record, entry.size, 8);
    append_big_endian(record, entry.mode, 4);
    record += entry.content_digest;
    tree.update(record);
  }
  return ContentTree{to_hex(tree.finish_raw()), std::move(*entries)};
}

Result<ContentTree> compute_content_tree(const std::filesystem::path& path, const ContentTreeOptions& options) {
  auto archive = ZipArchive::open(path);
  if (!archive) return std::unexpected(archive.error());
  return compute_content_tree(*archive, options);
}

}  // namespace kelvane
