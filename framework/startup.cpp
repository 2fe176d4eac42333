#include "framework/startup.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "framework/bundle.h"
#include "framework/manager.h"
#include "framework/release_source.h"
#include "platform/utf8.h"

namespace kelvane::framework {
namespace {

constexpr std::array<std::string_view, 4> kHookWords = {"--tarnapp-install", "--tarnapp-updated", "--tarnapp-obsolete",
                                                        "--tarnapp-uninstall"};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Set to text: the empty value counts, bytes that are not UTF-8 do not.
bool debugging() {
  const char* value = std::getenv("TARNWICK_DEBUG");
  return value != nullptr && is_valid_utf8(value);
}

// Keeps the installed release and the newest local one; the others only take space.
void prune_local_packages(const InstallLocator& installation, const Sleeper& sleeper) {
  const auto packages = list_local_full_packages(installation.packages_dir(), sleeper);
  const LocalPackage* latest = nullptr;
  for (const auto& package : packages) {
    // ">=" so that among equal versions the one listed last wins, as everywhere else.
    if (latest == nullptr || package.manifest.version >= latest->manifest.version) latest = &package;
  }
  for (const auto& package : packages) {
    const Version& version = package.manifest.version;
    if (version == installation.manifest.version || version == latest->manifest.version) continue;
    std::error_code ignored;
    std::filesystem::remove(package.path, ignored);
  }
}

}  // namespace

bool is_hook_invocation(std::span<const std::string> words) {
  if (words.size() < 2) return false;
  for (std::string_view hook : kHookWords) {
    if (equals_ignoring_ascii_case(words[0], hook)) return true;
  }
  return false;
}

StartupOutcome run_startup(std::span<const std::string> words, const InstallationLookup& lookup,
                           const Sleeper& sleeper) {
  const std::optional<InstallPaths> paths = lookup();

  // No application action is attached to any hook: answering it is ending at once with success.
  if (is_hook_invocation(words) && !debugging()) return StartupOutcome::HookHandled;

  auto coordinator = UpdateCoordinator::create(std::make_unique<NoneSource>(), std::nullopt, paths, sleeper);
  if (!coordinator) return StartupOutcome::Continue;

  // The markers carry no action of their own in this program; they only must not reach the game.
  ::unsetenv("TARNWICK_FIRSTRUN");
  ::unsetenv("TARNWICK_RESTART");

  prune_local_packages((*coordinator)->locator(), sleeper);
  return StartupOutcome::Continue;
}

}  // namespace kelvane::framework
