// kelvane-devkey: produces the source file that embeds the updater's configuration document.
//
//   kelvane-devkey --config FILE --output CPP
//       Reads FILE with the updater's own configuration reader, requires its public key to be the padded
//       standard Base64 of 32 bytes, and embeds the document in its one fixed form.
//   kelvane-devkey --dev-seed SEED --base-url URL --output CPP
//       Development builds: uses the signing seed in SEED (raw 32 bytes), creating it readable only by
//       its owner when it does not exist yet (an existing seed is never replaced), and embeds a document
//       with URL, the seed's public key and protocol 1.
//
// CPP is rewritten only when its content changes, so a rebuild does not recompile the updater.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base64.h"
#include "platform/ed25519.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/file_sync.h"
#include "platform/unique_fd.h"
#include "src/trust/config.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

Error with_path(const fs::path& path, const Error& error) { return Error(path.string(), error); }

// Writes `path` through a temporary file and a rename, so an interrupted build never leaves half a file.
Status write_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
  if (auto written = replace_file_atomically(path, content, mode); !written) {
    return std::unexpected(with_path(path, written.error()));
  }
  return {};
}

// Makes a fresh seed at `path` unless one is there already. The seed is written to a private temporary
// file and linked into place, which fails rather than replaces when another build got there first.
Status create_seed_if_missing(const fs::path& path) {
  if (::access(path.c_str(), F_OK) == 0) return {};
  const fs::path temporary = path.string() + ".tmp" + std::to_string(::getpid());
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(with_path(temporary, system_error(errno)));
  SecretBytes<kEd25519SeedBytes> seed;
  randombytes_buf(seed.data(), seed.size());
  Status result = write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  if (result) result = sync_file(fd.get());
  fd.reset();
  if (!result) {
    result = std::unexpected(with_path(temporary, result.error()));
  } else if (::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    result = std::unexpected(with_path(path, system_error(errno)));
  }
  ::unlink(temporary.c_str());
  return result;
}

Result<std::string> dev_public_key(const fs::path& seed_path) {
  if (auto created = create_seed_if_missing(seed_path); !created) return std::unexpected(created.error());
  // One byte more than a seed, to tell a longer file from a seed.
  SecretBytes<kEd25519SeedBytes + 1> buffer;
  auto size = read_file_into(seed_path, buffer.span());
  if (!size) return std::unexpected(with_path(seed_path, size.error()));
  if (*size != kEd25519SeedBytes) {
    return std::unexpected(Error(seed_path.string() + ": not a 32-byte signing seed; remove it to make a new one"));
  }
  const Ed25519SigningKey key(std::span<const unsigned char, kEd25519SeedBytes>(buffer.data(), kEd25519SeedBytes));
  const Ed25519PublicKey& public_key = key.public_key();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
}

Result<UpdaterConfig> deployer_config(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(with_path(path, text.error()));
  auto config = parse_config_document(*text);
  if (!config) return std::unexpected(with_path(path, config.error()));
  const auto key = base64_decode(config->public_key);
  if (!key || key->size() != kEd25519PublicKeyBytes) {
    return std::unexpected(
        Error(path.string() + ": \"public_key\" is not the padded standard Base64 of a 32-byte Ed25519 key"));
  }
  return config;
}

std::string embedding_source(std::string_view document) {
  // A raw string needs a delimiter that does not occur in the document.
  std::string delimiter = "cfg";
  for (int n = 0; document.find(")" + delimiter + "\"") != std::string_view::npos; ++n) {
    delimiter = "cfg" + std::to_string(n);
  }
  return "// Generated at build time by kelvane-devkey; do not edit.\n"
         "#include <string_view>\n\n"
         "#include \"src/trust/config.h\"\n\n"
         "namespace kelvane {\n\n"
         "std::string_view embedded_config_document() {\n"
         "  return R\"" +
         delimiter + "(" + std::string(document) + ")" + delimiter +
         "\";\n"
         "}\n\n"
         "}  // namespace kelvane\n";
}

Status write_if_changed(const fs::path& path, const std::string& content) {
  if (const auto existing = read_whole_file(path); existing && *existing == content) return {};
  return write_file_atomically(path, content, 0644);
}

int usage() {
  std::fputs(
      "usage: kelvane-devkey --config FILE --output CPP\n"
      "       kelvane-devkey --dev-seed SEED --base-url URL --output CPP\n",
      stderr);
  return 2;
}

int run(const std::vector<std::string>& args) {
  std::string config_file;
  std::string seed_file;
  std::string base_url;
  std::string output;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--config") {
      config_file = args[i + 1];
    } else if (args[i] == "--dev-seed") {
      seed_file = args[i + 1];
    } else if (args[i] == "--base-url") {
      base_url = args[i + 1];
    } else if (args[i] == "--output") {
      output = args[i + 1];
    } else {
      return usage();
    }
  }
  const bool deployer = !config_file.empty() && seed_file.empty() && base_url.empty();
  const bool development = config_file.empty() && !seed_file.empty() && !base_url.empty();
  if (args.size() % 2 != 0 || output.empty() || deployer == development) return usage();

  Result<UpdaterConfig> config = std::unexpected(Error("no configuration"));
  if (deployer) {
    config = deployer_config(config_file);
  } else {
    auto public_key = dev_public_key(seed_file);
    if (public_key) {
      config = UpdaterConfig{base_url, *public_key, 1};
    } else {
      config = std::unexpected(public_key.error());
    }
  }
  Result<std::string> document = config ? render_config_document(*config) : std::unexpected(config.error());
  // The embedded text must read back to the same configuration under the reader the updater runs.
  if (document) {
    const auto reread = parse_config_document(*document);
    if (!reread || reread->base_url != config->base_url || reread->public_key != config->public_key ||
        reread->protocol != config->protocol) {
      document = std::unexpected(Error("the written configuration document does not read back the same"));
    }
  }
  Status status = document ? write_if_changed(output, embedding_source(*document)) : std::unexpected(document.error());
  if (!status) {
    // A refused document must not leave an earlier one behind for the build to compile in.
    std::error_code ignored;
    fs::remove(output, ignored);
    std::fprintf(stderr, "kelvane-devkey: %s\n", status.error().render().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("kelvane-devkey: libsodium cannot start\n", stderr);
    return 1;
  }
  return kelvane::run(std::vector<std::string>(argv + 1, argv + argc));
}
