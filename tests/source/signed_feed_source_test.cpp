/*
 * Checks SignedFeedSource's release feed fetch against a local HTTP or HTTPS server: feeds are
 * built as JSON, signed with a fixed Ed25519 key and served as envelopes. The tests compare the
 * returned asset records, the error kind and message of each failure, and the shared envelope
 * slot, which takes a new envelope only after a successful fetch. One case also checks that the
 * staged user id never reaches the server.
 */
#include "src/source/signed_feed_source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/ed25519.h"
#include "support/temp_dir.h"
#include "test_ca.h"
#include "test_server.h"

namespace kelvane {
namespace {

using framework::AssetRecord;
using framework::FrameworkError;
using nlohmann::json;

// The size limit in bytes on the decoded feed body, 4 * 1024 * 1024.
constexpr std::size_t kLimit = 4194304;
// A fixed seed gives the same signing key on every run, so the public key placed in the config
// always matches the signatures.
constexpr unsigned char kSeed[32] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

std::string text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The function-local static builds the key once, on first use, and shares it across tests.
const Ed25519SigningKey& release_key() {
  static const Ed25519SigningKey key{std::span<const unsigned char, 32>(kSeed)};
  return key;
}

// Signs the raw payload text, then base64-encodes both the payload and the signature bytes.
Envelope sign(const std::string& payload) {
  return Envelope{base64_encode(payload), base64_encode(text_of(release_key().sign(payload)))};
}

const std::string kCommit(40, 'c');
const std::string kSha(64, 'd');

// Each version adds one asset entry, a source commit keyed by version and a content tree keyed by
// file name, all with the same placeholder hashes. The platform defaults to "mac", matching the
// route and the platform the fetches ask for.
json feed_with(const std::vector<std::string>& versions, const std::string& platform = "mac") {
  json assets = json::array();
  json commits = json::object();
  json trees = json::object();
  for (const auto& version : versions) {
    const std::string file = "App-" + version + "-full.nupkg";
    assets.push_back({{"PackageId", "App"},
                      {"Version", version},
                      {"Type", "Full"},
                      {"FileName", file},
                      {"SHA256", kSha},
                      {"Size", 42}});
    commits[version] = kCommit;
    trees[file] = kSha;
  }
  return {{"Assets", assets},
          {"Protocol", 1},
          {"Platform", platform},
          {"MinimumClientVersion", "1.0.0"},
          {"RequiredBackendCommit", kCommit},
          {"SourceCommits", commits},
          {"ContentTrees", trees}};
}

// Builds the record a fetch should return for one feed_with entry of this version, with the same
// file name, hash and size 42.
AssetRecord asset(const std::string& version) {
  return {"App", version, "Full", "App-" + version + "-full.nupkg", "", kSha, 42, "", ""};
}

// A feed server whose answer each test sets; the source under test reads "{server}/updates".
class FetchFeed : public ::testing::Test {
 protected:
  // The handler reads body_, encoding_ and status_ on each request, so a test can change the
  // answer with serve() between fetches without restarting the server.
  void SetUp() override {
    server_.http().Get("/updates/releases.mac.signed.json", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_;
      if (!encoding_.empty()) res.set_header("Content-Encoding", encoding_);
      res.set_content(body_, "application/octet-stream");
    });
    server_.start();
  }

  void serve(std::string body, std::string encoding = "", int status = 200) {
    body_ = std::move(body);
    encoding_ = std::move(encoding);
    status_ = status;
  }

  // Builds a new source for each fetch but reuses config_ and slot_, so what the slot holds
  // carries over from one fetch to the next.
  framework::FwResult<std::vector<AssetRecord>> fetch() {
    SignedFeedSource source(server_.base_url() + "/updates", config_, slot_);
    return source.fetch_release_feed("mac", framework::PackageManifest{}, "staged-user-0042");
  }

  // The public key comes from release_key, so envelopes made by sign() pass verification.
  std::shared_ptr<const UpdaterConfig> config_ = std::make_shared<const UpdaterConfig>(
      UpdaterConfig{"https://updates.example/updates", base64_encode(text_of(release_key().public_key())), 1});
  SharedEnvelopeSlot slot_ = make_envelope_slot();
  test::TestServer server_;
  std::string body_;
  std::string encoding_;
  int status_ = 200;
};

TEST_F(FetchFeed, ReturnsTheAssetsAndKeepsEachVerifiedEnvelope) {
  const Envelope first = sign(feed_with({"2.0.0", "1.5.0"}).dump());
  serve(write_envelope(first));
  auto assets = fetch();
  ASSERT_TRUE(assets) << assets.error().display();
  EXPECT_EQ(*assets, (std::vector<AssetRecord>{asset("2.0.0"), asset("1.5.0")}));
  EXPECT_EQ(slot_->copy(), first);

  const Envelope second = sign(feed_with({"2.1.0"}).dump());
  serve(write_envelope(second));
  assets = fetch();
  ASSERT_TRUE(assets) << assets.error().display();
  EXPECT_EQ(*assets, std::vector<AssetRecord>{asset("2.1.0")});
  EXPECT_EQ(slot_->copy(), second);

  // The staged user id stays on this machine.
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.target, "/updates/releases.mac.signed.json");
    // Checks every header value, not just the target path, for the staged user id.
    for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find("staged-user-0042"), std::string::npos);
  }
}

// The limit applies to the body after decoding: a small gzip body that decodes past it is too large.
TEST_F(FetchFeed, AcceptsAtMostFourMebibytesOfDecodedBody) {
  const std::string envelope = write_envelope(sign(feed_with({"2.0.0"}).dump()));
  struct Case {
    std::size_t size;
    bool gzip;
    bool accepted;
  };
  for (const auto& c : {Case{kLimit, false, true}, Case{kLimit + 1, false, false}, Case{kLimit, true, true},
                        Case{kLimit + 1, true, false}, Case{8 * kLimit, true, false}}) {
    // Pads the envelope with spaces to exactly c.size bytes. For example, the kLimit + 1 case
    // sends 4194305 bytes, one over the limit.
    std::string body = envelope + std::string(c.size - envelope.size(), ' ');
    if (c.gzip) {
      body = test::gzip(body);
      // The compressed body stays under 64 KiB in every case, even at 8 * kLimit decoded, so a
      // rejection can only come from the decoded size.
      ASSERT_LT(body.size(), 64u * 1024);
    }
    serve(body, c.gzip ? "gzip" : "");
    auto assets = fetch();
    if (c.accepted) {
      EXPECT_TRUE(assets) << c.size << (c.gzip ? " gzip: " : ": ") << assets.error().display();
    } else {
      ASSERT_FALSE(assets) << c.size;
      EXPECT_EQ(assets.error().kind(), FrameworkError::Kind::Other);
      EXPECT_EQ(assets.error().display(), "Release feed is too large");
    }
  }
}

// Every failure is an Other error with the failure's own message only, and the slot keeps the envelope
// of the last successful fetch.
TEST_F(FetchFeed, FailuresCarryTheirOwnMessageAndLeaveTheSlotAlone) {
  const Envelope kept = sign(feed_with({"1.0.0"}).dump());
  serve(write_envelope(kept));
  ASSERT_TRUE(fetch());

  // Pairs a signature made for one payload with a different signed payload, so the signature no
  // longer matches and the feed must be refused as untrusted.
  Envelope forged = sign(feed_with({"9.0.0"}).dump());
  forged.payload = sign(feed_with({"9.9.9"}).dump()).payload;
  const std::string not_json = "<html>maintenance</html>";
  struct Case {
    std::string body;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"", 404, "The requested URL returned error: 404"},
      {not_json, 200, read_envelope(not_json).error().message()},
      {write_envelope(sign(feed_with({"2.0.0"}, "win").dump())), 200, "Update feed belongs to another platform"},
      {write_envelope(forged), 200, "Untrusted update feed"},
  };
  for (const auto& c : cases) {
    serve(c.body, "", c.status);
    auto assets = fetch();
    ASSERT_FALSE(assets) << c.expected;
    EXPECT_EQ(assets.error().kind(), FrameworkError::Kind::Other);
    EXPECT_EQ(assets.error().display(), c.expected);
    // The slot still holds the envelope from the first successful fetch after each failure.
    EXPECT_EQ(slot_->copy(), kept);
  }
}

TEST(FetchFeedFromNowhere, AFirstFailedFetchLeavesTheSlotEmpty) {
  test::TestServer server;
  server.start();  // no routes: every path is a 404
  auto slot = make_envelope_slot();
  // A default config is enough here because the 404 stops the fetch before any signature check.
  SignedFeedSource source(server.base_url(), std::make_shared<const UpdaterConfig>(), slot);
  auto assets = source.fetch_release_feed("mac", framework::PackageManifest{}, "id");
  ASSERT_FALSE(assets);
  EXPECT_EQ(assets.error().display(), "The requested URL returned error: 404");
  EXPECT_EQ(slot->copy(), std::nullopt);
}

// A server whose certificate comes from a trusted root but names only other hosts is refused, and the
// slot keeps what it held.
TEST(FetchFeedOverTls, RefusesACertificateForAnotherHost) {
  test::TempDir dir;
  test::TestCertificateAuthority authority(dir.path(), "feeds");
  const Envelope kept = sign(feed_with({"1.0.0"}).dump());
  const auto config = std::make_shared<const UpdaterConfig>(
      UpdaterConfig{"https://updates.example/updates", base64_encode(text_of(release_key().public_key())), 1});
  auto slot = make_envelope_slot();
  // Pre-loading the slot lets each case show whether a fetch replaced it or left it alone.
  slot->store(kept);

  struct Case {
    test::TlsFiles certificate;
    std::string expected;  // "" for success
  };
  const Case cases[] = {
      {authority.issue("other", "IP:127.0.0.2,DNS:other.example"),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {authority.server_files(), ""},
  };
  const Envelope served = sign(feed_with({"2.0.0"}).dump());
  for (const Case& c : cases) {
    test::TestServer server(c.certificate);
    server.http().Get("/updates/releases.mac.signed.json", [&](const httplib::Request&, httplib::Response& res) {
      test::respond(res, 200, write_envelope(served));
    });
    server.start();
    // The root certificate's PEM text is passed to the source as a trust anchor for this server.
    SignedFeedSource source(server.base_url() + "/updates", config, slot, {authority.root_pem()});
    auto assets = source.fetch_release_feed("mac", framework::PackageManifest{}, "id");
    EXPECT_EQ(assets ? "" : assets.error().display(), c.expected);
    // Only the case with the valid certificate may replace the slot's envelope with the served
    // one.
    EXPECT_EQ(slot->copy(), c.expected.empty() ? served : kept);
  }
}

}  // namespace
}  // namespace kelvane
