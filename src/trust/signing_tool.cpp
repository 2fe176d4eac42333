#include "src/trust/signing_tool.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/base64.h"
#include "platform/ed25519.h"
#include "platform/file_io.h"
#include "src/entry/events.h"
#include "src/trust/feed.h"
#include "src/update/atomic_json.h"

namespace kelvane {
namespace {

std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads the seed file and derives its signing key. The file is read straight into wiped memory one
// byte larger than a seed, so a longer file is recognised without its content landing anywhere else.
Status with_signing_key(const std::filesystem::path& seed_file,
                        const std::function<Status(const Ed25519SigningKey&)>& use) {
  SecretBytes<kEd25519SeedBytes + 1> seed;
  auto length = read_file_into(seed_file, seed.span());
  if (!length) return std::unexpected(length.error());
  if (*length != kEd25519SeedBytes) return fail("Invalid signing key");
  const Ed25519SigningKey key(seed.span().first<kEd25519SeedBytes>());
  return use(key);
}

}  // namespace

Result<std::string> public_key_of_seed_file(const std::filesystem::path& seed_file) {
  std::string text;
  auto status = with_signing_key(seed_file, [&](const Ed25519SigningKey& key) {
    text = base64_encode(as_text(key.public_key()));
    return Status{};
  });
  if (!status) return std::unexpected(status.error());
  return text;
}

Status run_public_key_command(const std::vector<std::string>& args) {
  if (args.empty()) return fail("public-key SEED_KEY");
  auto text = public_key_of_seed_file(args.front());
  if (!text) return std::unexpected(text.error());
  emit_event(nlohmann::json{{"public_key", *text}});
  return {};
}

Status sign_feed_file(const std::filesystem::path& input, const std::filesystem::path& seed_file,
                      const std::filesystem::path& output, const ConfigLoader& load_config) {
  // The whole input is in memory before anything is written, so OUTPUT may be INPUT. Reading stops
  // one byte past what a client could accept, which is enough to refuse it.
  auto feed_bytes = read_file_prefix(input, kFeedBodyLimitBytes + 1);
  if (!feed_bytes) return std::unexpected(feed_bytes.error());

  std::optional<Envelope> envelope;
  auto signed_ok = with_signing_key(seed_file, [&](const Ed25519SigningKey& key) -> Status {
    auto config = load_config();
    if (!config) return std::unexpected(config.error());
    if (base64_encode(as_text(key.public_key())) != config->public_key) {
      return fail("Signing key does not match the embedded updater key");
    }
    // Publish nothing a client would refuse to download.
    if (auto size = check_signed_feed_size(feed_bytes->size()); !size) return size;
    const Ed25519Signature signature = key.sign(*feed_bytes);
    envelope = Envelope{base64_encode(*feed_bytes), base64_encode(as_text(signature))};
    // Publish nothing this build would refuse to install from.
    if (auto feed = verify_feed(*envelope, *config); !feed) return std::unexpected(feed.error());
    return {};
  });
  if (!signed_ok) return signed_ok;
  return write_json_atomically(output, *envelope);
}

Status run_sign_feed_command(const std::string& input, const std::string& seed_file, const std::string& output) {
  return sign_feed_file(input, seed_file, output, load_embedded_config);
}

}  // namespace kelvane
