#include "update_bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <random>

#include "platform/base64.h"
#include "platform/digest.h"
#include "platform/ed25519.h"
#include "platform/zip_writer.h"
#include "src/source/content_tree.h"
#include "support/dev_key.h"
#include "support/zip_builder.h"

extern char** environ;

namespace kelvane::test {
namespace fs = std::filesystem;

namespace {

// Each char keeps only the low byte of a 64-bit draw. The same size and seed always give the same
// bytes, so a release's filler is reproducible from run to run.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// The installed tw.version and the packaged nuspec both use this text and differ only in the
// version.
std::string manifest(const std::string& version) {
  return "<?xml version=\"1.0\"?><package><metadata><id>Game</id><version>" + version +
         "</version><mainExe>Game</mainExe></metadata></package>";
}

// On failure this records a nonfatal test failure and returns an empty string, so the release gets
// an empty envelope. The signature covers the raw payload bytes, and both the payload and the
// signature are base64-encoded into the JSON.
std::string sign_with_dev_seed(const std::string& payload) {
  const auto seed_file = dev_seed_file();
  if (!seed_file) {
    ADD_FAILURE() << "this build embeds a deployer's key; the reliability suite signs with the development seed";
    return {};
  }
  const std::string seed = read_file(*seed_file);
  if (seed.size() != kEd25519SeedBytes) {
    ADD_FAILURE() << "development seed has " << seed.size() << " bytes";
    return {};
  }
  std::array<unsigned char, kEd25519SeedBytes> bytes{};
  std::copy(seed.begin(), seed.end(), bytes.begin());
  Ed25519SigningKey key(bytes);
  // The seed array is erased once the key has been built from it.
  wipe_secret(bytes.data(), bytes.size());
  const auto signature = key.sign(payload);
  return "{\"payload\":\"" + base64_encode(payload) + "\",\"signature\":\"" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size())) + "\"}";
}

std::string hex_digest(DigestKind kind, const std::string& data) {
  Digest digest(kind);
  digest.update(data);
  return to_hex(digest.finish_raw());
}

}  // namespace

// The assignment inside the call stores the filler in the release and hands the same bytes to the
// zip.
Release make_release(std::size_t filler_bytes) {
  Release release;
  release.file_name = "Game-1.1.0-full.nupkg";
  ZipBuilder zip;
  zip.file("Game.nuspec", manifest("1.1.0"), ZipCompression::Deflate)
      .file("lib/app/Game", "#!/bin/sh\nexit 0\n", ZipCompression::Deflate)
      .unix_mode(0100755)
      .file("lib/app/data.bin", release.filler = random_bytes(filler_bytes, 7));
  release.package = zip.bytes();

  TempDir scratch;
  // compute_content_tree takes a path, so the bytes are written into a scratch folder only to be
  // digested.
  const auto tree = compute_content_tree(zip.write(scratch / release.file_name));
  if (!tree) {
    ADD_FAILURE() << tree.error().render();
    // The release returned here has its package bytes but no envelope.
    return release;
  }
  const std::string commit(40, 'c');
  // Both hashes and the size are taken over release.package, the exact bytes a test serves. The
  // commit value fills both the required backend commit and the 1.1.0 source commit, so the two
  // agree.
  const std::string feed =
      std::string("{\"Assets\":[{\"PackageId\":\"Game\",\"Version\":\"1.1.0\",\"Type\":\"Full\",\"FileName\":\"") +
      release.file_name + "\",\"SHA1\":\"" + hex_digest(DigestKind::Sha1, release.package) + "\",\"SHA256\":\"" +
      hex_digest(DigestKind::Sha256, release.package) + "\",\"Size\":" + std::to_string(release.package.size()) +
      ",\"NotesMarkdown\":\"\"}],\"Protocol\":1,\"Platform\":\"mac\",\"MinimumClientVersion\":\"1.0.0\","
      "\"RequiredBackendCommit\":\"" +
      commit + "\",\"SourceCommits\":{\"1.1.0\":\"" + commit + "\"},\"ContentTrees\":{\"" + release.file_name +
      "\":\"" + tree->digest + "\"}}";
  release.envelope = sign_with_dev_seed(feed);
  return release;
}

// HOME gets a folder of its own inside the bundle. The cache folder that cache_dir names is not
// created here.
UpdateBundle::UpdateBundle() {
  const fs::path contents = dir_ / "Game.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  fs::create_directories(dir_ / "home");
  fs::copy_file(KELVANE_UPDATER_EXE, updater());
  fs::copy_file(KELVANE_FAKE_NATIVE_UPDATER, contents / "MacOS" / "VuvavaVoz");
  write_file(contents / "Resources" / "tw.version", manifest("1.0.0"));
}

fs::path UpdateBundle::updater() const { return dir_ / "Game.app" / "Contents" / "MacOS" / "kelvane-updater"; }

fs::path UpdateBundle::installer_args() const { return dir_ / "Game.app" / "Contents" / "MacOS" / "VuvavaVoz.args"; }

std::vector<std::string> UpdateBundle::environment(const std::string& source) const {
  return {"HOME=" + (dir_ / "home").string(), "KELVANE_UPDATE_CACHE=" + cache_dir().string(),
          "KELVANE_UPDATE_SOURCE=" + source};
}

RunResult UpdateBundle::run(const std::vector<std::string>& args, const std::string& source) const {
  return run_program(updater(), args, environment(source));
}

// Builds the child environment by hand. Any inherited entry whose name matches an override is
// dropped, then the overrides are appended, so each variable appears once. For example, an
// inherited HOME=/x is replaced by HOME=<bundle>/home. An entry without '=' counts as wholly a
// name.
pid_t UpdateBundle::start(const std::vector<std::string>& args, const std::string& source) const {
  const auto overrides = environment(source);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides) replaced |= o.substr(0, o.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  const std::string program = updater().string();
  // argv[0] is the program path. The pointers refer into program, args and env, which all outlive
  // the spawn call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error go to /dev/null, so the caller learns only the exit status
  // through the pid.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno. On failure the result is -1,
  // which callers must not pass to waitpid because it would reap any child.
  if (rc != 0) ADD_FAILURE() << "cannot start the updater: error " << rc;
  return rc == 0 ? pid : -1;
}

// The message is inserted verbatim, so a comparison only holds for messages that need no JSON
// escaping.
std::string error_line(const std::string& message) { return "{\"event\":\"error\",\"message\":\"" + message + "\"}"; }

// One trailing newline is dropped first, so "a\nb\n" gives "b" and not "". Text without a newline
// comes back whole, and empty text gives "".
std::string last_line(const std::string& out) {
  std::string text = out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const auto cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

}  // namespace kelvane::test
