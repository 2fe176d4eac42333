// Envelope reader, feed reader and verify_feed. Each input is read as a feed by the streaming reader and
// by the reference rules (they must agree), then tried twice more: as an envelope as published (which the
// signature check mostly stops), and as the payload of an envelope signed here with a fixed test seed
// whose public key the configuration carries, so that the feed reader and the feed rules see it. A feed
// that passes the gate must pass it again after the envelope is written and read back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/base64.h"
#include "platform/ed25519.h"
#include "src/trust/feed.h"
#include "tests/support/feed_reference.h"

namespace {

std::array<unsigned char, kelvane::kEd25519SeedBytes> test_seed() {
  std::array<unsigned char, kelvane::kEd25519SeedBytes> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(0x5A ^ i);
  return seed;
}

const kelvane::Ed25519SigningKey& signing_key() {
  static const kelvane::Ed25519SigningKey key(test_seed());
  return key;
}

std::string base64_of(std::span<const unsigned char> bytes) {
  return kelvane::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const kelvane::UpdaterConfig config{.base_url = "https://updates.example.com/updates",
                                             .public_key = base64_of(signing_key().public_key()),
                                             .protocol = 1};

  if (auto envelope = kelvane::read_envelope(bytes)) (void)kelvane::verify_feed(*envelope, config);

  // The streaming feed reader reads every text as the rules written as tree records do.
  namespace reference = kelvane::reference;
  if (reference::outcome(kelvane::read_feed(bytes)) != reference::outcome(reference::read_feed_from_tree(bytes))) {
    std::abort();
  }

  const kelvane::Envelope signed_envelope{kelvane::base64_encode(bytes), base64_of(signing_key().sign(bytes))};
  auto feed = kelvane::verify_feed(signed_envelope, config);
  if (!feed) return 0;
  auto reread = kelvane::read_envelope(kelvane::write_envelope(signed_envelope));
  if (!reread || *reread != signed_envelope || !kelvane::verify_feed(*reread, config)) std::abort();
  return 0;
}
