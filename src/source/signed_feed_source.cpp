#include "src/source/signed_feed_source.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "src/source/package_download.h"
#include "src/trust/feed.h"

namespace kelvane {
namespace {

constexpr std::size_t kFirstReadBytes = 64 * 1024;

// The announced body length, as a first guess at the buffer to read it into; nothing when it is absent
// or not a plain decimal number. Only a hint: a gzip body decodes to more, and the limit still rules.
std::size_t announced_length(const HttpResponse& response) {
  const auto text = response.header("Content-Length");
  std::size_t length = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), length).ptr != text->data() + text->size()) {
    return 0;
  }
  return length;
}

// The body, stopping one byte past the limit so that a body of exactly the limit is told apart from a
// longer one without reading the rest. Read straight into the string, sized from the announced length,
// so a feed of any size is copied once.
Result<std::string> read_limited_body(HttpResponse& response) {
  constexpr std::size_t kCeiling = kFeedBodyLimitBytes + 1;
  std::string body(std::min(std::max(announced_length(response), kFirstReadBytes), kCeiling), '\0');
  std::size_t filled = 0;
  while (filled < kCeiling) {
    if (filled == body.size()) body.resize(std::min(body.size() * 2, kCeiling));
    auto n = response.read(std::as_writable_bytes(std::span(body).subspan(filled)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  if (filled > kFeedBodyLimitBytes) return fail("Release feed is too large");
  body.resize(filled);
  return body;
}

Result<Envelope> fetch_envelope(const std::string& url, const UpdateClientSettings& settings) {
  auto response = new_update_http_client(settings).get(url);
  if (!response) return std::unexpected(response.error());
  auto body = read_limited_body(*response);
  if (!body) return std::unexpected(body.error());
  return read_envelope(*body);
}

}  // namespace

SignedFeedSource::SignedFeedSource(std::string base_url, std::shared_ptr<const UpdaterConfig> config,
                                   SharedEnvelopeSlot slot, UpdateClientSettings client_settings)
    : base_url_(std::move(base_url)),
      config_(std::move(config)),
      slot_(std::move(slot)),
      client_settings_(std::move(client_settings)) {}

framework::FwResult<std::vector<framework::AssetRecord>> SignedFeedSource::fetch_release_feed(
    const std::string& channel, const framework::PackageManifest& /*installed*/,
    const std::string& /*staged_user_id*/) {
  const std::string url = base_url_ + "/releases." + channel + ".signed.json";
  auto envelope = fetch_envelope(url, client_settings_);
  if (!envelope) return std::unexpected(framework::FrameworkError::other(envelope.error().message()));
  auto feed = verify_feed(*envelope, *config_);
  if (!feed) return std::unexpected(framework::FrameworkError::other(feed.error().message()));
  slot_->store(std::move(*envelope));
  return std::move(feed->assets);
}

framework::FwStatus SignedFeedSource::download_asset(const framework::AssetRecord& asset,
                                                     const std::filesystem::path& destination,
                                                     std::optional<ProgressSender> progress) {
  auto done =
      download_package(base_url_ + "/" + asset.file_name, asset, destination, std::move(progress), client_settings_);
  if (!done) return std::unexpected(framework::FrameworkError::other(done.error().message()));
  return {};
}

}  // namespace kelvane
