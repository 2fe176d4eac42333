/*
 * Packs an application folder into a full package ZIP. The manifest is rendered first and names
 * the output file; the folder is then walked, sorted by relative path, and each folder, regular
 * file and symbolic link becomes an entry under "lib/app/" with its Unix type and permission bits
 * in the entry's external attributes. The manifest entry "ID.nuspec" is added before every other
 * entry. An item whose name is refused, that carries set-user-ID or set-group-ID bits, that is a
 * link leading out of the folder or that is of any other type stops packing with an error.
 */
#include "tools/release/pack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/utf8.h"
#include "platform/zip_writer.h"
#include "src/source/content_tree.h"
#include "tools/release/package_name.h"

namespace kelvane::release {

namespace {

constexpr std::string_view kAppPrefix = "lib/app/";

struct Item {
  std::string relative;  // path below the folder, "/"-separated
  std::filesystem::path path;
  // Filled by lstat, so a link is recorded as a link and never followed.
  struct stat status {};
};

Error fs_error(const std::string& what, const std::error_code& code) {
  return Error(what + ": " + code.message() + " (os error " + std::to_string(code.value()) + ")");
}

// The sort by relative path makes the entry order independent of the order in which the file
// system lists the folder.
Result<std::vector<Item>> collect(const std::filesystem::path& root) {
  std::error_code code;
  if (!std::filesystem::is_directory(root, code)) {
    return fail("Application folder " + root.string() + " does not exist or is not a folder");
  }
  std::vector<Item> items;
  // Without follow_directory_symlink the walk does not descend into a linked folder; the link
  // comes out as a single item.
  std::filesystem::recursive_directory_iterator it(root, code), end;
  if (code) return std::unexpected(fs_error("Cannot read " + root.string(), code));
  // An error while walking sets code, which is checked after the loop.
  for (; it != end; it.increment(code)) {
    Item item;
    item.path = it->path();
    item.relative = item.path.lexically_relative(root).generic_string();
    if (::lstat(item.path.c_str(), &item.status) != 0) {
      return std::unexpected(system_error(errno).context("Cannot read " + item.path.string()));
    }
    items.push_back(std::move(item));
  }
  if (code) return std::unexpected(fs_error("Cannot read " + root.string(), code));
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.relative < b.relative; });
  return items;
}

// A link is packed only when its target, read from the link's own folder, stays inside the application
// folder: an installer that follows it must not land anywhere else.
bool link_stays_inside(const std::string& relative, const std::filesystem::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  const auto resolved = (std::filesystem::path(relative).parent_path() / target).lexically_normal();
  const auto first = resolved.begin();
  return first == resolved.end() || *first != "..";
}

Result<std::string> entry_name(const Item& item) {
  // Folders get a trailing "/": folder "res" becomes "lib/app/res/", file "res/a.png" becomes
  // "lib/app/res/a.png".
  std::string name = std::string(kAppPrefix) + item.relative + (S_ISDIR(item.status.st_mode) ? "/" : "");
  if (!is_valid_utf8(item.relative) || is_unsafe_entry_name(name)) {
    return fail("Cannot pack " + item.path.string() + ": its name cannot be a package entry");
  }
  return name;
}

}  // namespace

Result<std::filesystem::path> pack_package(const PackRequest& request) {
  auto manifest = render_manifest(request.manifest);
  if (!manifest) return std::unexpected(manifest.error());
  auto file_name = package_file_name(manifest->manifest, PackageKind::Full);
  if (!file_name) return std::unexpected(file_name.error());
  auto items = collect(request.app_dir);
  if (!items) return std::unexpected(items.error());

  std::error_code code;
  std::filesystem::create_directories(request.output_dir, code);
  if (code) return std::unexpected(fs_error("Cannot create " + request.output_dir.string(), code));
  const std::filesystem::path output = request.output_dir / *file_name;
  auto writer = ZipWriter::create(output);
  if (!writer) return std::unexpected(writer.error());
  ZipEntryOptions options;
  options.host_system = kZipHostUnix;
  // The Unix mode sits in the upper 16 bits of the ZIP external attributes; the manifest entry is
  // a regular file with mode 0644.
  options.external_attributes = (S_IFREG | 0644u) << 16;
  if (auto added = writer->add_bytes(manifest->manifest.id + ".nuspec", manifest->xml, options); !added) {
    return std::unexpected(added.error());
  }
  for (const Item& item : *items) {
    auto name = entry_name(item);
    if (!name) return std::unexpected(name.error());
    const mode_t mode = item.status.st_mode;
    if ((mode & (S_ISUID | S_ISGID)) != 0) {
      return fail("Cannot pack " + item.path.string() + ": set-user-ID and set-group-ID bits are not allowed");
    }
    // Keeps the file type and permission bits; set-user-ID and set-group-ID were refused just
    // above, so only the sticky bit can remain among the special bits.
    options.external_attributes = static_cast<std::uint32_t>(mode & (S_IFMT | 07777)) << 16;
    Result<std::uint64_t> added;
    if (S_ISDIR(mode)) {
      options.external_attributes |= 0x10;  // the MS-DOS directory bit, as other tools set it
      added = writer->add_directory(*name, options);
    } else if (S_ISREG(mode)) {
      added = writer->add_file(*name, item.path, options);
    } else if (S_ISLNK(mode)) {
      // A link is stored as its target text, as ZIP tools do; the mode says it is a link.
      const auto target = std::filesystem::read_symlink(item.path, code);
      if (code) return std::unexpected(fs_error("Cannot read " + item.path.string(), code));
      if (!link_stays_inside(item.relative, target)) {
        return fail("Cannot pack " + item.path.string() + ": its link target " + target.string() +
                    " is outside the application folder");
      }
      added = writer->add_bytes(*name, target.string(), options);
    } else {
      return fail("Cannot pack " + item.path.string() + ": only folders, files and symbolic links can be packed");
    }
    if (!added) return std::unexpected(added.error());
  }
  // Progress is set only after all entries are added, right before finish.
  if (request.progress) writer->set_progress(request.progress);
  if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error());
  // The returned path is the output folder joined with the manifest-derived file name.
  return output;
}

}  // namespace kelvane::release
