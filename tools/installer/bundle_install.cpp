#include "tools/installer/bundle_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <vector>

#include "framework/bundle.h"
#include "platform/file_io.h"
#include "platform/file_sync.h"
#include "platform/unique_fd.h"
#include "platform/zip_archive.h"
#include "platform/zip_layout.h"
#include "src/source/content_tree.h"

namespace kelvane::installer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppTree = "lib/app";
constexpr std::uint64_t kMaxManifestSize = 1 << 20;
constexpr std::uint64_t kMaxLinkTarget = 4096;

// The name's segments without empty ones: "lib//app/x/" and "lib/app/x" are the same path.
std::vector<std::string> segments(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (end > start) parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
  return path;
}

struct PlannedEntry {
  std::uint64_t index;
  std::string name;
  std::vector<std::string> path;  // segments below lib/app
  std::uint64_t size;
  std::uint32_t mode;  // type and permission bits (0 when the package records none)
  std::string link_target;
};

bool is_link(std::uint32_t mode) { return (mode & S_IFMT) == S_IFLNK; }

// Refuses the package before anything is written: its layout (check_package_layout, shared with content
// verification and the release tool), links followed through the package's other links included.
// Returns the lib/app entries in central-directory order and the manifest entry's index.
Result<std::vector<PlannedEntry>> plan_install(const ZipArchive& archive, std::optional<std::uint64_t>& manifest) {
  if (auto layout = check_package_layout(archive); !layout) return std::unexpected(layout.error());
  std::vector<PlannedEntry> planned;
  for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
    auto entry = archive.entry(i);
    if (!entry) return std::unexpected(entry.error());
    if (!manifest && entry->name.size() >= 7 && entry->name.ends_with(".nuspec")) manifest = i;

    auto path = segments(entry->name);
    if (path.size() < 3 || path[0] != "lib" || path[1] != "app") continue;
    path.erase(path.begin(), path.begin() + 2);
    PlannedEntry plan{i, entry->name, path, entry->size, entry_mode(entry->external_attributes, entry->host_system),
                      {}};
    if (entry->is_directory()) {
      plan.mode = (plan.mode & 07777) | S_IFDIR;
    } else if (is_link(plan.mode)) {
      auto target = archive.read_entry(i, kMaxLinkTarget);
      if (!target) return std::unexpected(target.error().context(entry->name));
      plan.link_target = *target;
    }
    planned.push_back(std::move(plan));
  }
  if (!manifest) return fail("No .nuspec manifest found");
  return planned;
}

// The half-built bundle beside the old one, removed unless it was moved into place.
class StagingDir {
 public:
  static Result<StagingDir> create_beside(const fs::path& root) {
    std::string pattern = (root.parent_path() / ("." + root.filename().string() + ".install-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_error(errno).context(pattern));
    return StagingDir(pattern);
  }
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Status make_parents(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(system_error(ec.value()).context(path.parent_path().string()));
  return {};
}

Status write_file_entry(ZipArchive& archive, const PlannedEntry& plan, const fs::path& destination) {
  if (auto made = make_parents(destination); !made) return made;
  UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(system_error(errno).context(plan.name));
  auto reader = archive.open_entry(plan.index);
  if (!reader) return std::unexpected(reader.error().context(plan.name));
  std::array<std::byte, 64 * 1024> block;
  std::uint64_t written = 0;
  while (true) {
    auto n = reader->read(block);
    if (!n) return std::unexpected(n.error().context(plan.name));
    if (*n == 0) break;
    written += *n;
    if (written > plan.size) break;
    auto put = write_all(fd.get(), {reinterpret_cast<const char*>(block.data()), *n});
    if (!put) return std::unexpected(put.error().context(plan.name));
  }
  if (written != plan.size) return fail("Package entry size mismatch: " + plan.name);
  const mode_t permissions = (plan.mode & 0777) ? (plan.mode & 0777) : 0644;
  if (::fchmod(fd.get(), permissions) != 0) return std::unexpected(system_error(errno).context(plan.name));
  if (auto synced = sync_file(fd.get()); !synced) return std::unexpected(synced.error().context(plan.name));
  return {};
}

// Every folder's entries made durable, so that the swapped-in bundle is whole after a power loss too
// (the files themselves were flushed as they were written).
Status sync_tree(const fs::path& top) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_directory(ec)) continue;
    if (auto synced = sync_directory(it->path()); !synced) return std::unexpected(synced.error().context(it->path()));
  }
  if (ec) return std::unexpected(system_error(ec.value()).context(top.string()));
  return sync_directory(top);
}

// Writes the lib/app tree into `staging`. Folder permissions are set last so a read-only folder can
// still be filled.
Status build_tree(ZipArchive& archive, const std::vector<PlannedEntry>& planned, const fs::path& staging) {
  std::vector<std::pair<fs::path, mode_t>> folders;
  for (const auto& plan : planned) {
    if (plan.path.empty()) continue;  // lib/app itself
    const fs::path destination = staging / join(plan.path, plan.path.size());
    if ((plan.mode & S_IFMT) == S_IFDIR) {
      std::error_code ec;
      fs::create_directories(destination, ec);
      if (ec) return std::unexpected(system_error(ec.value()).context(plan.name));
      folders.emplace_back(destination, (plan.mode & 0777) ? (plan.mode & 0777) : 0755);
    } else if (is_link(plan.mode)) {
      if (auto made = make_parents(destination); !made) return made;
      if (::symlink(plan.link_target.c_str(), destination.c_str()) != 0)
        return std::unexpected(system_error(errno).context(plan.name));
    } else {
      if (auto written = write_file_entry(archive, plan, destination); !written) return written;
    }
  }
  // Before the folder permissions, which may forbid reading a folder.
  if (auto synced = sync_tree(staging); !synced) return synced;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (::chmod(it->first.c_str(), it->second) != 0) return std::unexpected(system_error(errno).context(it->first));
  }
  return {};
}

Status write_installed_manifest(const fs::path& staging, const std::string& manifest) {
  const fs::path path = staging / "Contents" / "Resources" / "tw.version";
  if (auto made = make_parents(path); !made) return made;
  // The package's own manifest describes what is installed, whatever the tree held under that name.
  std::error_code ignored;
  fs::remove(path, ignored);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(system_error(errno).context(path.string()));
  if (auto put = write_all(fd.get(), manifest); !put) return put;
  if (auto synced = sync_file(fd.get()); !synced) return synced;
  for (fs::path dir = path.parent_path(); dir != staging; dir = dir.parent_path()) {
    if (auto synced = sync_directory(dir); !synced) return std::unexpected(synced.error().context(dir.string()));
  }
  return sync_directory(staging);
}

// Exchanges the two folders in one step where the file system can; reports whether it did.
bool exchange(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#endif
}

// Puts `staging` at `root`; the old bundle, if any, ends up at the staging path.
Status swap_into_place(const fs::path& staging, const fs::path& root, bool fresh) {
  if (fresh) {
    if (::rename(staging.c_str(), root.c_str()) != 0)
      return std::unexpected(system_error(errno).context(root.string()));
  } else if (!exchange(staging, root)) {
    // No exchange on this file system: the old bundle steps aside first, so a crash between the two
    // renames leaves it complete beside the new one.
    const fs::path aside = staging.string() + ".old";
    if (::rename(root.c_str(), aside.c_str()) != 0) return std::unexpected(system_error(errno).context(root.string()));
    if (::rename(staging.c_str(), root.c_str()) != 0) {
      const int error = errno;
      ::rename(aside.c_str(), root.c_str());
      return std::unexpected(system_error(error).context(root.string()));
    }
    if (::rename(aside.c_str(), staging.c_str()) != 0) {
      std::error_code ignored;
      fs::remove_all(aside, ignored);
    }
  }
  // Done once the rename has happened; making the new name durable is all that is left, and a failure
  // there must not report the installed bundle as not installed.
  (void)sync_directory(root.parent_path());
  return {};
}

}  // namespace

Result<InstalledPackage> install_package(const fs::path& package, const fs::path& root_given) {
  auto archive = ZipArchive::open(package);
  if (!archive) return std::unexpected(archive.error());
  std::optional<std::uint64_t> manifest_index;
  auto planned = plan_install(*archive, manifest_index);
  if (!planned) return std::unexpected(planned.error());
  auto manifest_text = archive->read_entry(*manifest_index, kMaxManifestSize);
  if (!manifest_text) return std::unexpected(manifest_text.error());
  auto manifest = framework::parse_manifest(*manifest_text);
  if (!manifest) return std::unexpected(manifest.error().to_error());

  std::error_code ec;
  const bool fresh = !fs::exists(fs::symlink_status(root_given, ec));
  ec.clear();  // not found is the answer, not a failure
  const fs::path root = fresh ? root_given : fs::canonical(root_given, ec);
  if (ec) return std::unexpected(system_error(ec.value()).context(root_given.string()));
  if (fresh) {
    fs::create_directories(root.parent_path(), ec);
    if (ec) return std::unexpected(system_error(ec.value()).context(root.parent_path().string()));
  }

  auto staging = StagingDir::create_beside(root);
  if (!staging) return std::unexpected(staging.error());
  if (auto built = build_tree(*archive, *planned, staging->path()); !built) return std::unexpected(built.error());
  if (auto written = write_installed_manifest(staging->path(), *manifest_text); !written)
    return std::unexpected(written.error());
  struct stat old_root {};
  const mode_t root_mode = (!fresh && ::stat(root.c_str(), &old_root) == 0) ? (old_root.st_mode & 0777) : 0755;
  if (::chmod(staging->path().c_str(), root_mode) != 0) return std::unexpected(system_error(errno));

  if (auto swapped = swap_into_place(staging->path(), root, fresh); !swapped) return std::unexpected(swapped.error());
  // The staging path now holds the old bundle (or nothing): the guard removes it.
  return InstalledPackage{manifest->version.to_string(), fresh};
}

}  // namespace kelvane::installer
