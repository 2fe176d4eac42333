/*
 * Tests the gate that turns a signed envelope into a verified feed, and the readers it relies on.
 * Payloads are signed with a fixed test key; test_config trusts that key's public half, so a
 * signed feed fails only through what a case changes. The refusal table follows the order in which
 * the gate checks: key and Base64 decoding, signature length, public-key validity, the signature
 * itself, feed parsing, then protocol, platform, versions, commits, per-asset metadata and
 * checksum maps. The remaining tests cover file-name limits, checks across several assets,
 * single-bit tampering, both envelope forms, and how read_feed matches keys.
 */
#include "src/trust/feed.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/base64.h"
#include "platform/ed25519.h"

namespace kelvane {
namespace {

using nlohmann::json;

// RFC 8032 TEST 1 seed: the test release key.
constexpr unsigned char kSeed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                     0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                     0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

const Ed25519SigningKey& test_key() {
  // A function-local static, so the key is derived from kSeed once and shared by every test.
  static const Ed25519SigningKey key{std::span<const unsigned char, 32>(kSeed)};
  return key;
}

std::string text_of(std::span<const unsigned char> bytes) {
  // Reinterprets the bytes as characters without conversion, so base64_encode and string
  // comparisons see the raw bytes.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

UpdaterConfig test_config() {
  // Trusts exactly the test key, so any envelope made by sign verifies under this configuration.
  return UpdaterConfig{"https://updates.example/updates", base64_encode(text_of(test_key().public_key())), 1};
}

Envelope sign(const std::string& payload) {
  // Signs the raw payload text, not its Base64 form; both halves of the envelope are then
  // Base64-encoded.
  return Envelope{base64_encode(payload), base64_encode(text_of(test_key().sign(payload)))};
}

// Commits are 40 characters and SHA-256 digests 64. The refusal cases show that 39 or 41
// characters are refused, and so is a 63-character digest.
const std::string kCommit = std::string(40, 'a');
const std::string kSha = std::string(64, 'b');

json full_asset() {
  // Type "Full" makes the gate require a ContentTrees entry keyed by FileName, and Version
  // requires a SourceCommits entry. NotesHtml is left out, and the acceptance test shows it reads
  // as an empty string.
  return {{"PackageId", "Game"}, {"Version", "1.2.0"}, {"Type", "Full"}, {"FileName", "Game-1.2.0-full.nupkg"},
          {"SHA1", "x"},         {"SHA256", kSha},     {"Size", 10},     {"NotesMarkdown", ""}};
}

json valid_feed() {
  // The smallest feed the gate accepts: one full asset, with both maps holding exactly the entries
  // that asset needs.
  return {{"Assets", json::array({full_asset()})},
          {"Protocol", 1},
          {"Platform", "mac"},
          {"MinimumClientVersion", "1.0.0"},
          {"RequiredBackendCommit", kCommit},
          {"SourceCommits", {{"1.2.0", kCommit}}},
          {"ContentTrees", {{"Game-1.2.0-full.nupkg", kSha}}}};
}

std::string verify_error(const Envelope& envelope, const UpdaterConfig& config = test_config()) {
  auto feed = verify_feed(envelope, config);
  // Collapses success to "verified" so cases compare one string.
  return feed ? "verified" : feed.error().render();
}

TEST(VerifyFeed, AcceptsASignedFeedAndReturnsItsContent) {
  auto feed = verify_feed(sign(valid_feed().dump()), test_config());
  ASSERT_TRUE(feed.has_value()) << feed.error().render();
  ASSERT_EQ(feed->assets.size(), 1u);
  // Fields follow AssetRecord's declaration order, ending with the two notes.
  EXPECT_EQ(feed->assets[0], (AssetRecord{"Game", "1.2.0", "Full", "Game-1.2.0-full.nupkg", "x", kSha, 10, "", ""}));
  EXPECT_EQ(feed->protocol, 1u);
  EXPECT_EQ(feed->platform, "mac");
  EXPECT_EQ(feed->minimum_client_version, "1.0.0");
  EXPECT_EQ(feed->required_backend_commit, kCommit);
  EXPECT_EQ(feed->source_commits.at("1.2.0"), kCommit);
  EXPECT_EQ(feed->content_trees.at("Game-1.2.0-full.nupkg"), kSha);
}

// One case per message of the gate, each a small feed signed with the test key (or an envelope or
// configuration spoiled in one place), listed in the order the gate checks.
TEST(VerifyFeed, EveryRefusalHasItsMessage) {
  // Serves both as a trusted key and, once decoded, as the first 32 bytes of a forged signature
  // whose other 32 bytes are zero.
  const std::string identity_key = "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const Envelope good = sign(valid_feed().dump());
  // The raw 64 signature bytes, used to build the 63- and 65-byte cases.
  const std::string signature_bytes = *base64_decode(good.signature);
  // Changes a valid feed and then signs it, so the signature holds and the refusal comes from the
  // content alone.
  auto feed_with = [](const std::function<void(json&)>& change) {
    json feed = valid_feed();
    change(feed);
    return sign(feed.dump());
  };
  auto asset_with = [&](const std::function<void(json&)>& change) {
    // Applies a change to the first and only asset.
    return feed_with([&](json& f) { change(f["Assets"][0]); });
  };
  auto config_with_key = [](std::string key) {
    UpdaterConfig config = test_config();
    config.public_key = std::move(key);
    return config;
  };
  const struct {
    std::string what;
    Envelope envelope;
    UpdaterConfig config;
    std::string error;
  } cases[] = {
      {"key not Base64", good, config_with_key("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
       "invalid Base64 encoding"},
      {"key of 31 bytes", good, config_with_key(base64_encode(std::string(31, '\1'))), "Invalid public key"},
      {"key of 33 bytes", good, config_with_key(base64_encode(std::string(33, '\1'))), "Invalid public key"},
      {"payload with line break",
       {good.payload.substr(0, 8) + "\n" + good.payload.substr(8), good.signature},
       test_config(),
       "invalid Base64 encoding"},
      {"signature URL-safe",
       {good.payload, base64_encode(std::string(64, '\xff')).replace(0, 1, "_")},
       test_config(),
       "invalid Base64 encoding"},
      {"signature of 63 bytes",
       {good.payload, base64_encode(signature_bytes.substr(0, 63))},
       test_config(),
       "invalid Ed25519 signature length"},
      {"signature of 65 bytes",
       {good.payload, base64_encode(signature_bytes + "x")},
       test_config(),
       "invalid Ed25519 signature length"},
      {"key not a point", good, config_with_key("7f///////////////////////////////////////38="),
       "invalid Ed25519 public key: y coordinate is not below 2^255-19"},
      {"key with x = 0 and sign bit", good, config_with_key("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="),
       "invalid Ed25519 public key: x is zero but its sign bit is set"},
      {"other valid key (RFC 8032 TEST 2)", good, config_with_key("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw="),
       "Untrusted update feed: signature verification failed"},
      {"small-order key with a forged signature",
       {good.payload, base64_encode(*base64_decode(identity_key) + std::string(32, '\0'))},
       config_with_key(identity_key),
       "Untrusted update feed: signature verification failed"},
      {"payload re-encoded with the same content",
       {base64_encode(valid_feed().dump(1)), good.signature},
       test_config(),
       "Untrusted update feed: signature verification failed"},
      {"payload not a feed", feed_with([](json& f) { f.erase("ContentTrees"); }), test_config(),
       "invalid JSON: missing key \"ContentTrees\""},
      {"protocol 2 before platform", feed_with([](json& f) { f["Protocol"] = 2, f["Platform"] = "win"; }),
       test_config(), "This update requires a newer client protocol"},
      {"platform in capitals", feed_with([](json& f) { f["Platform"] = "MAC"; }), test_config(),
       "Update feed belongs to another platform"},
      {"platform longer", feed_with([](json& f) { f["Platform"] = "macos"; }), test_config(),
       "Update feed belongs to another platform"},
      {"minimum client version", feed_with([](json& f) { f["MinimumClientVersion"] = "1.0"; }), test_config(),
       "Invalid semantic version '1.0': expected exactly three version numbers (major.minor.patch)"},
      {"backend commit of 39", feed_with([](json& f) { f["RequiredBackendCommit"] = std::string(39, 'a'); }),
       test_config(), "Invalid required backend commit"},
      {"backend commit not hex", feed_with([](json& f) { f["RequiredBackendCommit"] = std::string(39, 'a') + "g"; }),
       test_config(), "Invalid required backend commit"},
      {"asset version", asset_with([](json& a) { a["Version"] = "v1.2.0"; }), test_config(),
       "Invalid semantic version 'v1.2.0': major version number 'v1' is not a number"},
      {"file name with capital extension", asset_with([](json& a) { a["FileName"] = "Game.NUPKG"; }), test_config(),
       "Invalid package metadata"},
      {"asset without size", asset_with([](json& a) { a.erase("Size"); }), test_config(), "Invalid package metadata"},
      {"asset sha256 of 63", asset_with([](json& a) { a["SHA256"] = std::string(63, 'b'); }), test_config(),
       "Invalid package metadata"},
      {"full asset without content tree", feed_with([](json& f) { f["ContentTrees"] = json::object(); }), test_config(),
       "Missing package content checksum"},
      {"content tree not hex",
       feed_with([](json& f) { f["ContentTrees"]["Game-1.2.0-full.nupkg"] = std::string(64, 'z'); }), test_config(),
       "Invalid content checksum"},
      {"no source commit", feed_with([](json& f) {
         // Keys are matched exactly, so "1.2.0-rc" does not stand in for the asset's version
         // "1.2.0".
         f["SourceCommits"] = {{"1.2.0-rc", kCommit}};
       }),
       test_config(), "Missing source commit"},
      {"source commit of 41", feed_with([](json& f) { f["SourceCommits"]["1.2.0"] = kCommit + "a"; }), test_config(),
       "Invalid source commit"},
  };
  // The case name is streamed on failure to identify it.
  for (const auto& c : cases) EXPECT_EQ(verify_error(c.envelope, c.config), c.error) << c.what;
}

TEST(VerifyFeed, FileNameRules) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {std::string(194, 'a') + ".nupkg", true},   // 200 bytes
      {std::string(195, 'a') + ".nupkg", false},  // 201 bytes
      {"A-z_0.9.nupkg", true},
      {".nupkg", true},
      {"nupkg", false},
      {"", false},
      {"Game 1.nupkg", false},
      {"dir/Game.nupkg", false},
      {"..\\Game.nupkg", false},
      {"Gam\xC3\xA9.nupkg", false},
      {"Game.nupkg.zip", false},
  };
  for (const auto& c : cases) {
    const auto envelope = [&] {
      json feed = valid_feed();
      feed["Assets"][0]["FileName"] = c.name;
      // The content tree is re-keyed to the new name, so only the name rule can make the case
      // fail.
      feed["ContentTrees"] = {{c.name, kSha}};
      return sign(feed.dump(-1, ' ', false, json::error_handler_t::ignore));
    }();
    EXPECT_EQ(verify_error(envelope), c.valid ? "verified" : "Invalid package metadata") << c.name;
  }
}

TEST(VerifyFeed, ChecksFollowTheAssetsAndTheirTypes) {
  json feed = valid_feed();
  // A delta and a "full" in other letter case need no content checksum; hexadecimal in any case; an
  // empty asset list needs neither map to mention anything.
  json delta = full_asset();
  // A delta needs no content-tree entry, and its digest may be uppercase hexadecimal.
  delta["Type"] = "Delta", delta["FileName"] = "Game-1.2.0-delta.nupkg", delta["SHA256"] = std::string(64, 'F');
  json lower = full_asset();
  // Type is compared case-sensitively, so "full" is not treated as a full package and passes
  // without a content-tree entry.
  lower["Type"] = "full", lower["FileName"] = "Game-1.2.0-other.nupkg";
  feed["Assets"] = json::array({full_asset(), delta, lower});
  // Mixed-case hexadecimal is accepted in a source commit.
  feed["SourceCommits"]["1.2.0"] = "aBcDeF" + std::string(34, '0');
  // Protocol 0 is accepted.
  feed["Protocol"] = 0;
  EXPECT_EQ(verify_error(sign(feed.dump())), "verified");

  // With no assets, empty maps are enough.
  feed["Assets"] = json::array();
  feed["SourceCommits"] = json::object();
  feed["ContentTrees"] = json::object();
  EXPECT_EQ(verify_error(sign(feed.dump())), "verified");

  // The first failing asset decides the message.
  json bad_size = full_asset(), bad_commit = full_asset();
  bad_size["Size"] = 0;
  bad_commit["Version"] = "9.9.9";
  feed = valid_feed();
  feed["Assets"] = json::array({full_asset(), bad_commit, bad_size});
  // bad_commit lacks a source commit and bad_size has size 0. The message is bad_commit's, so each
  // asset is checked fully before the next one, rather than checking metadata across all assets
  // first.
  EXPECT_EQ(verify_error(sign(feed.dump())), "Missing source commit");
}

TEST(VerifyFeed, AnySingleByteFlipInPayloadOrSignatureIsRefused) {
  // A payload with no assets, so the signature is the only thing left to fail.
  const std::string payload = R"({"Assets":[],"Protocol":1,"Platform":"mac","MinimumClientVersion":"1.0.0",)"
                              R"("RequiredBackendCommit":")" +
                              kCommit + R"(","SourceCommits":{},"ContentTrees":{}})";
  const std::string signature = text_of(test_key().sign(payload));
  ASSERT_EQ(verify_error({base64_encode(payload), base64_encode(signature)}), "verified");
  for (std::size_t i = 0; i < payload.size(); ++i) {
    std::string changed = payload;
    // XOR with 0x01 flips the lowest bit, changing each byte by exactly one bit.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_EQ(verify_error({base64_encode(changed), base64_encode(signature)}),
              "Untrusted update feed: signature verification failed")
        << "payload byte " << i;
  }
  for (std::size_t i = 0; i < signature.size(); ++i) {
    std::string changed = signature;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_EQ(verify_error({base64_encode(payload), base64_encode(changed)}),
              "Untrusted update feed: signature verification failed")
        << "signature byte " << i;
  }
}

TEST(Envelope, WritesCompactAndReadsBothForms) {
  const Envelope envelope{"cGF5bG9hZA==", "c2ln"};
  // Writes the compact object form with payload first.
  EXPECT_EQ(write_envelope(envelope), R"({"payload":"cGF5bG9hZA==","signature":"c2ln"})");
  EXPECT_EQ(write_envelope({"a\"b\\c\x01\n", "\xC3\xA9"}),
            "{\"payload\":\"a\\\"b\\\\c\\u0001\\n\",\"signature\":\"\xC3\xA9\"}");
  EXPECT_EQ(read_envelope(write_envelope(envelope)), envelope);
  // Reading also accepts a two-element array in the order payload, signature, with surrounding
  // whitespace; the object form may have any key order and extra keys.
  EXPECT_EQ(read_envelope(" [\"cGF5bG9hZA==\",\"c2ln\"]\n"), envelope);
  EXPECT_EQ(read_envelope(R"({"signature":"c2ln","extra":[1],"payload":"cGF5bG9hZA=="})"), envelope);
}

TEST(Envelope, ReaderRefusals) {
  const struct {
    std::string text, error;
  } cases[] = {
      {R"({"payload":"a","signature":"b","payload":"c"})", "invalid JSON: duplicate key \"payload\""},
      {R"({"payload":"a"})", "invalid JSON: missing key \"signature\""},
      {R"({"payload":"a","signature":1})", "invalid JSON at signature: expected a string, found the integer 1"},
      {R"(["a"])", "invalid JSON: expected an array of 2 elements, found 1"},
      {R"(["a","b","c"])", "invalid JSON: expected an array of 2 elements, found 3"},
      {R"(["a",null])", "invalid JSON at [1]: expected a string, found null"},
      {R"({"payload":"a","signature":"b"}x)",
       "invalid JSON: parse error at line 1, column 32: syntax error while parsing value - invalid literal; last "
       "read: '\"b\"}x'; expected end of input"},
  };
  for (const auto& c : cases) {
    auto envelope = read_envelope(c.text);
    ASSERT_FALSE(envelope.has_value()) << c.text;
    EXPECT_EQ(envelope.error().render(), c.error) << c.text;
  }
}

TEST(ReadFeed, ArrayFormAndAssetKeyRules) {
  // The array form holds the seven feed fields in a fixed order. Asset keys match ignoring case;
  // when several spellings appear, the one that sorts last byte-wise wins. Duplicate keys inside
  // SourceCommits keep the later value. read_feed does not check commit format, so "c" passes.
  const std::string array_form = R"([[{"version":"1.2.0","FILENAME":"a.nupkg","FileName":"b.nupkg","size":3,)"
                                 R"("Size":4,"type":"Full","Unknown":[]}],0,"mac","1.0.0","c",{"k":"1","k":"2"},{}])";
  auto feed = read_feed(array_form);
  ASSERT_TRUE(feed.has_value()) << feed.error().render();
  ASSERT_EQ(feed->assets.size(), 1u);
  EXPECT_EQ(feed->assets[0].version, "1.2.0");
  // 'i' (0x69) sorts after 'I' (0x49).
  EXPECT_EQ(feed->assets[0].file_name, "b.nupkg");  // "FileName" sorts after "FILENAME"
  // 'S' (0x53) sorts before 's' (0x73), so "size" wins with 3.
  EXPECT_EQ(feed->assets[0].size, 3u);              // "size" sorts after "Size"
  EXPECT_EQ(feed->assets[0].type, "Full");
  EXPECT_EQ(feed->source_commits.at("k"), "2");
  EXPECT_EQ(feed->protocol, 0u);
}

TEST(ReadFeed, Refusals) {
  const std::string rest = R"("Protocol":1,"Platform":"mac","MinimumClientVersion":"1.0.0",)"
                           R"("RequiredBackendCommit":"c","SourceCommits":{},"ContentTrees":{})";
  const struct {
    std::string text, error;
  } cases[] = {
      {"{" + rest + "}", "invalid JSON: missing key \"Assets\""},
      {R"({"Assets":[],"assets":[],)" + rest + R"(,"Protocol":1})", "invalid JSON: duplicate key \"Protocol\""},
      {R"({"Assets":[], "Protocol":-1, "Platform":"mac", "MinimumClientVersion":"1.0.0",
           "RequiredBackendCommit":"c","SourceCommits":{},"ContentTrees":{}})",
       "invalid JSON at Protocol: expected an integer from 0 to 4294967295, found the integer -1"},
      {R"({"Assets":[], "Protocol":"1", "Platform":"mac", "MinimumClientVersion":"1.0.0",
           "RequiredBackendCommit":"c","SourceCommits":{},"ContentTrees":{}})",
       "invalid JSON at Protocol: expected an integer from 0 to 4294967295, found a string"},
      {R"({"Assets":[[]],)" + rest + "}", "invalid JSON at Assets[0]: expected an object, found an array"},
      {R"({"Assets":[{"Size":-3}],)" + rest + "}",
       "invalid JSON at Assets[0].Size: expected a non-negative integer, found the integer -3"},
      {R"({"Assets":[{"Size":1.5}],)" + rest + "}",
       "invalid JSON at Assets[0].Size: expected a non-negative integer, found the number 1.5"},
      {R"({"Assets":[{"notesHTML":null}],)" + rest + "}",
       "invalid JSON at Assets[0].notesHTML: expected a string, found null"},
      {R"({"Assets":[],"SourceCommits":{"1.0.0":5},)" + rest.substr(0, rest.find(",\"SourceCommits")) +
           R"(,"ContentTrees":{}})",
       "invalid JSON at SourceCommits.1.0.0: expected a string, found the integer 5"},
      {R"([[],1,"mac","1.0.0","c",{}])", "invalid JSON: expected an array of 7 elements, found 6"},
  };
  for (const auto& c : cases) {
    auto feed = read_feed(c.text);
    ASSERT_FALSE(feed.has_value()) << c.text;
    EXPECT_EQ(feed.error().render(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace kelvane
