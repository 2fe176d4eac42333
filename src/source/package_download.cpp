/*
 * Fetches a package into its resume file and moves it to the destination once its size and SHA-256
 * match the asset record. download_package first uses the resume file's length to decide whether
 * to reuse, discard or continue it. It then requests the rest, checks the status and
 * Content-Range, and streams the body into the file while hashing it. Finally it flushes, checks
 * and renames the file. The resume file is the only state kept between attempts, and only a
 * checksum failure deletes it.
 */
#include "src/source/package_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/digest.h"
#include "platform/file_io.h"
#include "platform/file_sync.h"
#include "platform/unique_fd.h"
#include "src/source/package_file.h"

namespace kelvane {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

// Length of the file at `path`, or 0 when its status cannot be read.
std::uint64_t existing_length(const std::filesystem::path& path) {
  // Any stat failure, a missing file among them, reads as length 0, so the download starts from
  // nothing.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Removing a file that is already gone reaches the same state, so that is no failure.
Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(file_error("Cannot delete", path, errno));
  return {};
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // The message reads "Cannot move <from> to <to>: <reason>".
    return std::unexpected(file_error("Cannot move " + from.string() + " to", to, errno));
  }
  return {};
}

Status sync_to_storage(int fd, const std::filesystem::path& path) {
  if (auto synced = sync_file(fd); !synced)
    return fail("Cannot flush " + path.string() + ": " + synced.error().render());
  return {};
}

// With done at most total, as download_package keeps it, the result lies in 0 to 100.
std::int16_t whole_percent(std::uint64_t done, std::uint64_t total) {
  __extension__ using Wide = unsigned __int128;  // done * 100 must not overflow
  return static_cast<std::int16_t>(static_cast<Wide>(done) * 100 / total);
}

// For start 1000 and size 5000 this is "bytes 1000-4999/5000", the only Content-Range a 206 may
// carry.
std::string expected_range_reply(std::uint64_t start, std::uint64_t size) {
  return "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

}  // namespace

std::filesystem::path resume_path_for(const std::filesystem::path& destination, const framework::AssetRecord& asset) {
  return destination.parent_path() / (asset.file_name + ".resume");
}

Status download_package(const std::string& url, const framework::AssetRecord& asset,
                        const std::filesystem::path& destination, std::optional<ProgressSender> progress,
                        const UpdateClientSettings& client) {
  const std::filesystem::path resume = resume_path_for(destination, asset);
  std::uint64_t existing = existing_length(resume);

  // A verify failure of any kind, an open error included, only means the file cannot be reused;
  // because its length is already full, the next step then deletes it.
  if (existing == asset.size && verify_package_file(resume, asset)) return rename_file(resume, destination);
  if (existing >= asset.size) {
    if (auto removed = remove_file(resume); !removed) return removed;
    existing = 0;
  }

  // Identity keeps the server from compressing, so the body bytes and the Range offset both count
  // the very bytes that are stored and hashed.
  std::vector<std::pair<std::string, std::string>> headers{{"Accept-Encoding", "identity"}};
  if (existing != 0) headers.emplace_back("Range", "bytes=" + std::to_string(existing) + "-");
  auto response = new_update_http_client(client).get(url, headers);
  if (!response) return std::unexpected(response.error());

  const long status = response->status();
  bool append = false;
  // A 206 is accepted only after a Range request. A 200 after one restarts the file from zero, and
  // a 206 to a plain request falls to the failure below.
  if (existing != 0 && status == 206) {
    if (response->header("Content-Range") != expected_range_reply(existing, asset.size)) {
      return fail("Server returned an incorrect download range");
    }
    append = true;
  } else if (status != 200) {
    return fail("Unexpected download response");
  }

  // Read and write: the bytes already there are hashed once through the same descriptor, and every
  // new chunk as it is written, so the finished file is never read again.
  const int mode = O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  // O_TRUNC on a fresh start drops stale bytes of an earlier attempt; O_APPEND keeps them after a
  // checked range reply.
  UniqueFd file(::open(resume.c_str(), mode, 0666));
  if (!file) return std::unexpected(file_error("Cannot open", resume, errno));
  std::uint64_t written = append ? existing : 0;
  Digest sha256(DigestKind::Sha256);
  // When truncating, written is 0 and nothing is read. When appending, a file that is now shorter
  // than existing fails as a size mismatch.
  if (auto hashed = hash_file_start(file.get(), written, sha256, resume); !hashed) return hashed;

  std::vector<std::byte> chunk(kChunkBytes);
  std::optional<std::int16_t> last_sent;
  for (;;) {
    auto n = response->read(chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // written never exceeds asset.size, so the subtraction cannot wrap. With size 100000 and
    // written 65536, a 40000-byte chunk fails because only 34464 bytes remain.
    if (*n > asset.size - written) return fail("Download exceeds expected size");
    const std::span<const std::byte> bytes(chunk.data(), *n);
    if (auto wrote = write_all(file.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), *n)); !wrote) {
      return fail("Cannot write " + resume.string() + ": " + wrote.error().render());
    }
    sha256.update(bytes);
    written += *n;
    // For 65536 of 200000 bytes this is 32; consecutive chunks within the same whole percentage
    // send nothing more.
    const std::int16_t percent = whole_percent(written, asset.size);
    if (percent != last_sent) {
      last_sent = percent;
      if (progress) progress->send(percent);  // nobody listening is fine
    }
  }
  // Flushed before closing and renaming, so the file moved to the destination already has its
  // bytes on stable storage.
  if (auto synced = sync_to_storage(file.get(), resume); !synced) return synced;
  // release() hands the descriptor over, so it is closed once, here, where a close error can still
  // be reported.
  if (::close(file.release()) != 0) return std::unexpected(file_error("Cannot close", resume, errno));

  // A body that ended early is caught here and leaves the resume file for a ranged continuation.
  if (auto sized = check_package_size(written, asset); !sized) return sized;
  if (auto checked = check_package_sha256(sha256.finish_raw(), asset); !checked) {
    (void)remove_file(resume);
    return checked;
  }
  // The resume file sits in the destination's folder, so this is a rename within one directory
  // that replaces any file already at the destination.
  return rename_file(resume, destination);
}

}  // namespace kelvane
