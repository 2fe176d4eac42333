#include "framework/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "framework/package_lock.h"
#include "platform/digest.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace kelvane::framework {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

FrameworkError io_error(std::string what, int errnum) {
  return FrameworkError::io(Error(std::move(what), system_error(errnum)));
}

FwStatus create_packages_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // new directories get 0777 before the umask
  if (ec) return std::unexpected(io_error("Cannot create package directory " + path_text(dir), ec.value()));
  return {};
}

FwStatus rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(io_error("Cannot rename " + path_text(from) + " to " + path_text(to), errno));
  }
  return {};
}

// The partial name of a package file: its extension replaced ("App-2.0.0-full.nupkg" gives
// "App-2.0.0-full.partial").
fs::path partial_of(fs::path file) { return file.replace_extension("partial"); }

bool status_readable(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Rebuilds the target into `partial` from the base package and the plan's deltas. Any error means the
// caller falls back to the full download, so the errors only need to say what failed for debugging.
FwStatus try_delta_route(const UpdatePlan& plan, const fs::path& partial, ProgressSender& progress,
                         const DownloadSetup& setup) {
  std::vector<std::string> args{"patch", "--old", (setup.packages_dir / plan.base->file_name).string(), "--output",
                                partial.string()};
  const std::size_t count = plan.deltas.size();
  for (std::size_t i = 0; i < count; ++i) {
    const AssetRecord& delta = plan.deltas[i];
    const fs::path file = setup.packages_dir / delta.file_name;
    const fs::path delta_partial = partial_of(file);
    if (auto got = setup.source.download_asset(delta, delta_partial, std::nullopt); !got) return got;
    if (auto verified = verify_downloaded_file(delta_partial, delta); !verified) return verified;
    if (auto moved = rename_file(delta_partial, file); !moved) return moved;
    progress.send(static_cast<std::int16_t>(i * 70 / count));
    args.push_back("--delta");
    args.push_back(file.string());
  }
  progress.send(70);

  auto ran = run_quietly(setup.updater_path, args);
  if (!ran) return std::unexpected(FrameworkError::io(ran.error()));
  if (!ran->success()) return std::unexpected(FrameworkError::io(Error("Process exited with non-zero status")));
  progress.send(100);
  return {};
}

FwStatus full_route(const UpdatePlan& plan, const fs::path& partial, ProgressSender progress,
                    const DownloadSetup& setup) {
  if (auto got = setup.source.download_asset(plan.target, partial, std::move(progress)); !got) return got;
  return verify_downloaded_file(partial, plan.target);
}

void append(std::vector<fs::path>& to, std::vector<fs::path> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

FwStatus verify_downloaded_file(const fs::path& path, const AssetRecord& asset) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(io_error("Cannot open " + path_text(path), errno));
  UniqueFd fd(raw);

  struct stat status {};
  if (::fstat(fd.get(), &status) != 0)
    return std::unexpected(io_error("Cannot read status of " + path_text(path), errno));
  const auto length = static_cast<std::uint64_t>(status.st_size);
  if (length != asset.size) return std::unexpected(FrameworkError::size_invalid(path_text(path), asset.size, length));

  // Only the digest that is compared is computed: the file is read once at the speed of one hash.
  const bool use_sha256 = !asset.sha256.empty();
  Digest digest(use_sha256 ? DigestKind::Sha256 : DigestKind::Sha1);
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  std::vector<std::byte> block(kBlockSize);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error("Cannot read " + path_text(path), errno));
    if (n == 0) break;
    digest.update(std::span<const std::byte>(block.data(), static_cast<std::size_t>(n)));
  }

  const std::string& expected = use_sha256 ? asset.sha256 : asset.sha1;
  const std::string actual = to_hex(digest.finish_raw(), HexCase::Upper);
  if (!hex_equal_ignoring_case(actual, expected)) {
    return std::unexpected(FrameworkError::checksum_invalid(path_text(path), expected, actual));
  }
  return {};
}

FwStatus download_plan(const UpdatePlan& plan, ProgressSender progress, const DownloadSetup& setup) {
  const fs::path& dir = setup.packages_dir;
  if (auto created = create_packages_dir(dir); !created) return created;
  auto lock = retry_file_operation([&] { return lock_package_dir(dir / ".tarnwick_lock"); }, setup.sleeper);
  if (!lock) return std::unexpected(FrameworkError::io(lock.error()));
  if (auto created = create_packages_dir(dir); !created) return created;

  const fs::path final_path = dir / plan.target.file_name;
  const fs::path partial = partial_of(final_path);
  if (status_readable(final_path)) return {};

  // Taken now, so that what this download writes is only removed when it is superseded later. The
  // directory is listed literally: its own name may contain characters that a pattern would expand.
  std::vector<fs::path> removals = list_files_with_suffix(dir, ".nupkg");
  append(removals, list_files_with_suffix(dir, ".partial"));

  bool rebuilt = false;
  if (plan.base && !plan.deltas.empty()) rebuilt = try_delta_route(plan, partial, progress, setup).has_value();
  if (!rebuilt) {
    if (auto fetched = full_route(plan, partial, std::move(progress), setup); !fetched) return fetched;
  }
  if (auto moved = rename_file(partial, final_path); !moved) return moved;

  append(removals, list_files_with_suffix(dir, "-delta.nupkg"));
  for (const auto& file : removals) {
    // A target whose name happens to end in "-delta.nupkg" must survive its own clean-up.
    if (file == final_path) continue;
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  return {};
}

}  // namespace kelvane::framework
