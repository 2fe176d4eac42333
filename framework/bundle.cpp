/*
 * Reads package manifests: read_xml drives a ManifestReader, which keeps a stack of open element
 * names and sends each piece of text to the field named by the innermost one, and parse_manifest
 * then checks what was collected. read_package_manifest opens a package (with retries), finds its
 * first ".nuspec" entry, reads it within a size bound, checks UTF-8 and parses it.
 * list_local_full_packages applies that to every "-full.nupkg" file of a directory, and
 * latest_local_full_package keeps the greatest version among them.
 */
#include "framework/bundle.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "platform/xml_reader.h"
#include "platform/zip_archive.h"

namespace kelvane::framework {
namespace {

// A manifest entry larger than this is not a manifest; refusing it keeps a damaged or hostile package
// from making the listing allocate without bound.
constexpr std::uint64_t kMaxManifestSize = 64ull << 20;

constexpr std::string_view kManifestSuffix = ".nuspec";

// Maps an element's local name to the manifest field it fills; both spellings "shortcutAmuid" and
// "shortcutAumid" fill the same field, and any other name gives nullptr so its text is dropped.
std::string* text_field(PackageManifest& m, std::string_view name) {
  if (name == "id") return &m.id;
  if (name == "title") return &m.title;
  if (name == "authors") return &m.authors;
  if (name == "description") return &m.description;
  if (name == "machineArchitecture") return &m.machine_architecture;
  if (name == "runtimeDependencies") return &m.runtime_dependencies;
  if (name == "mainExe") return &m.main_exe;
  if (name == "os") return &m.os;
  if (name == "osMinVersion") return &m.os_min_version;
  if (name == "channel") return &m.channel;
  if (name == "shortcutLocations") return &m.shortcut_locations;
  if (name == "shortcutAmuid" || name == "shortcutAumid") return &m.shortcut_amuid;
  if (name == "releaseNotes") return &m.release_notes;
  if (name == "releaseNotesHtml") return &m.release_notes_html;
  if (name == "splashProgressColor") return &m.splash_progress_color;
  return nullptr;
}

// An XmlHandler whose callbacks all return true to keep reading; only a version that fails to
// parse makes take return false, which ends the reading early.
class ManifestReader final : public XmlHandler {
 public:
  bool start_element(std::string_view local_name) override {
    // Pushed on every start and popped on every end without matching names; the empty check keeps
    // an unbalanced end tag from popping an empty stack.
    open_.emplace_back(local_name);
    return true;
  }
  bool end_element(std::string_view) override {
    if (!open_.empty()) open_.pop_back();
    return true;
  }
  bool text(std::string_view piece) override { return take(piece); }
  bool cdata(std::string_view piece) override { return take(piece); }

  PackageManifest manifest;
  // Set only when a version text fails to parse; parse_manifest reports it ahead of the id and
  // version checks.
  std::optional<Error> version_error;

 private:
  // Only the innermost element decides: an "id" nested anywhere overwrites the package id.
  bool take(std::string_view piece) {
    if (open_.empty()) return true;
    const std::string& name = open_.back();
    // "version" is handled here because text_field has no entry for it; a later valid piece
    // replaces an earlier parsed version.
    if (name == "version") {
      auto version = parse_version(piece);
      if (!version) {
        version_error = version.error();
        return false;
      }
      manifest.version = std::move(*version);
      return true;
    }
    if (std::string* field = text_field(manifest, name)) field->assign(piece);
    return true;
  }

  std::vector<std::string> open_;
};

// Returns the errno of a failed open as an Io error with the path as context, the form
// retry_file_operation receives.
FwResult<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FrameworkError::io(system_error(errno).context(path.string())));
  return UniqueFd(fd);
}

}  // namespace

FwResult<PackageManifest> parse_manifest(std::string_view xml) {
  ManifestReader reader;
  // A malformed document simply ends the reading; the checks below decide on what was read.
  (void)read_xml(xml, reader);
  // A bad version wins over a missing id, even when the id element came first.
  if (reader.version_error) return std::unexpected(FrameworkError::semver(*reader.version_error));

  PackageManifest& m = reader.manifest;
  if (m.id.empty()) return std::unexpected(FrameworkError::invalid_package("Missing required manifest property: id"));
  // A default Version counts as missing, so a manifest that says 0.0.0 fails here too.
  if (m.version == Version{})
    return std::unexpected(FrameworkError::invalid_package("Missing required manifest property: version"));
  if (m.title.empty()) m.title = m.id;
  return std::move(m);
}

FwResult<PackageManifest> read_package_manifest(const std::filesystem::path& package, const Sleeper& sleeper) {
  auto fd = retry_file_operation([&] { return open_for_reading(package); }, sleeper);
  if (!fd) return std::unexpected(fd.error());
  auto archive = ZipArchive::open(std::move(*fd));
  if (!archive) return std::unexpected(FrameworkError::zip(archive.error()));

  std::optional<std::uint64_t> manifest_index;
  // The search stops at the first match; an entry that cannot be read before it fails the whole
  // call rather than being skipped.
  for (std::uint64_t i = 0; i < archive->entry_count() && !manifest_index; ++i) {
    auto entry = archive->entry(i);
    if (!entry) return std::unexpected(FrameworkError::zip(entry.error()));
    if (entry->name.ends_with(kManifestSuffix)) manifest_index = i;
  }
  if (!manifest_index) return std::unexpected(FrameworkError::invalid_package("No .nuspec manifest found"));

  auto text = archive->read_entry(*manifest_index, kMaxManifestSize);
  if (!text) return std::unexpected(FrameworkError::zip(text.error()));
  // Checked before parsing and reported as Io, not Zip or InvalidPackage.
  if (!is_valid_utf8(*text))
    return std::unexpected(FrameworkError::io(Error("The package manifest is not valid UTF-8")));
  return parse_manifest(*text);
}

std::vector<LocalPackage> list_local_full_packages(const std::filesystem::path& packages_dir, const Sleeper& sleeper) {
  std::vector<LocalPackage> packages;
  for (auto& path : list_files_with_suffix(packages_dir, "-full.nupkg")) {
    auto manifest = read_package_manifest(path, sleeper);
    if (!manifest) continue;  // not a usable package: skipped silently
    packages.push_back(LocalPackage{std::move(path), std::move(*manifest)});
  }
  return packages;
}

std::optional<LocalPackage> latest_local_full_package(const std::filesystem::path& packages_dir,
                                                      const Sleeper& sleeper) {
  auto packages = list_local_full_packages(packages_dir, sleeper);
  // Packages are moved into latest; the moved-from elements of the local vector are never read
  // again.
  std::optional<LocalPackage> latest;
  for (auto& package : packages) {
    // ">=" so that among equal versions the one listed last (greatest file name) wins.
    if (!latest || package.manifest.version >= latest->manifest.version) latest = std::move(package);
  }
  return latest;
}

}  // namespace kelvane::framework
