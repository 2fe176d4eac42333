/*
 * Tests reading and writing the updater configuration document, loading the configuration embedded
 * in the build, and choosing and checking the update source URL. Each table test flattens a result
 * into one string through outcome or an inline ternary, so a case lists its text and the single
 * string it must produce, success or error alike. The ResolveUpdateSource tests change
 * KELVANE_UPDATE_SOURCE through SourceVariable, which restores the earlier value when it goes out
 * of scope. Because of that, each case sees only its own environment and leaves the process as it
 * found it.
 */
#include "src/trust/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/base64.h"
#include "platform/ed25519.h"
#include "platform/file_io.h"
#include "support/dev_key.h"

namespace kelvane {
namespace {

// Used verbatim as public_key. Parsing passes it through untouched: the cases with "k" as the key
// parse too, so parsing does not decode or validate the key.
constexpr char kKey[] = "gB3HcHzBeYoDrZ3Tpp3M6HkjMx2eGf+jHOiynh3A2g0=";

std::string document(const std::string& protocol_value) {
  return std::string("{\n  \"base_url\": \"https://u.example/updates\",\n  \"public_key\": \"") + kKey +
         "\",\n  \"protocol\": " + protocol_value + "\n}\n";
}

// "base_url|public_key|protocol" or "error: <message>".
std::string outcome(const std::string& text) {
  const auto config = parse_config_document(text);
  // Only the error's rendered message is compared, behind an "error: " prefix that no successful
  // outcome can start with.
  if (!config) return "error: " + config.error().render();
  // std::to_string prints the whole unsigned range, so 4294967295 round-trips as written.
  return config->base_url + "|" + config->public_key + "|" + std::to_string(config->protocol);
}

TEST(ParseConfigDocument, AppliesTheReadingRules) {
  // The shared prefix of every accepted case; each case appends its expected protocol.
  const std::string ok = std::string("https://u.example/updates|") + kKey + "|";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Case order follows the reading rules: accepted values, type and range errors reported with the
  // key's path, missing or repeated keys (names compared case-sensitively, so "Base_url" counts as
  // missing), and anything after the single top-level object.
  const Case cases[] = {
      {document("1"), ok + "1"},
      {document("0"), ok + "0"},
      {document("4294967295"), ok + "4294967295"},
      // Any layout, other keys ignored whatever they hold, whitespace around the object.
      {" \n{\"protocol\":7,\"extra\":{\"a\":[1,{\"b\":null}]},\"public_key\":\"k\",\"base_url\":\"b\"}\r\n\t", "b|k|7"},
      // Types and ranges.
      {document("4294967296"),
       "error: invalid JSON at protocol: expected an integer from 0 to 4294967295, found the integer 4294967296"},
      {document("-1"),
       "error: invalid JSON at protocol: expected an integer from 0 to 4294967295, found the integer -1"},
      {document("1.0"),
       "error: invalid JSON at protocol: expected an integer from 0 to 4294967295, found the number 1.0"},
      {document("1e0"),
       "error: invalid JSON at protocol: expected an integer from 0 to 4294967295, found the number 1e0"},
      {document("\"1\""), "error: invalid JSON at protocol: expected an integer from 0 to 4294967295, found a string"},
      {R"({"base_url": 5, "public_key": "k", "protocol": 1})",
       "error: invalid JSON at base_url: expected a string, found the integer 5"},
      {R"({"base_url": "b", "public_key": null, "protocol": 1})",
       "error: invalid JSON at public_key: expected a string, found null"},
      // Required keys, repeated keys.
      {R"({"base_url": "b", "public_key": "k"})", "error: invalid JSON: missing key \"protocol\""},
      {R"({"Base_url": "b", "public_key": "k", "protocol": 1})", "error: invalid JSON: missing key \"base_url\""},
      {R"({"base_url": "b", "public_key": "k", "protocol": 1, "base_url": "b"})",
       "error: invalid JSON: duplicate key \"base_url\""},
      {R"({"base_url": "b", "protocol": 2, "public_key": "k", "protocol": 1})",
       "error: invalid JSON: duplicate key \"protocol\""},
      // Only whitespace after the object; one object only.
      {document("1") + "x",
       "error: invalid JSON: parse error at line 6, column 1: syntax error while parsing value - invalid literal; "
       "last read: '1<U+000A>}<U+000A>x'; expected end of input"},
      {document("1") + "{}",
       "error: invalid JSON: parse error at line 6, column 1: syntax error while parsing value - unexpected '{'; "
       "expected end of input"},
      {R"(["b", "k", 1])", "error: invalid JSON: expected an object, found an array"},
      {"",
       "error: invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  // Streaming the input as the failure message shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(RenderConfigDocument, WritesTheOneEmbeddedForm) {
  // The quote inside base_url checks that rendering escapes it.
  const UpdaterConfig config{"https://u.example/up\"dates", kKey, 3};
  const auto text = render_config_document(config);
  ASSERT_TRUE(text) << text.error().render();
  // The fixed form is two-space indent, keys in the order base_url, public_key, protocol, and a
  // trailing newline.
  EXPECT_EQ(*text, std::string("{\n  \"base_url\": \"https://u.example/up\\\"dates\",\n  \"public_key\": \"") + kKey +
                       "\",\n  \"protocol\": 3\n}\n");
  // Rendering and then parsing must give back the same three values.
  EXPECT_EQ(outcome(*text), std::string("https://u.example/up\"dates|") + kKey + "|3");
}

TEST(EmbeddedConfig, IsInTheFixedFormWithAThirtyTwoByteKey) {
  const auto config = load_embedded_config();
  ASSERT_TRUE(config) << config.error().render();
  const auto rendered = render_config_document(*config);
  ASSERT_TRUE(rendered);
  // The embedded text must equal its own re-rendering, so it is byte-for-byte the canonical form
  // and not merely equivalent JSON.
  EXPECT_EQ(embedded_config_document(), *rendered);
  const auto key = base64_decode(config->public_key);
  ASSERT_TRUE(key) << key.error().render();
  // A 32-byte key encodes to ceil(32/3)*4 = 44 Base64 characters with one '=' of padding; both
  // lengths are required.
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(config->public_key.size(), 44u);
}

TEST(EmbeddedConfig, DevelopmentBuildEmbedsThePublicHalfOfItsPrivateSeed) {
  const auto seed_file = test::dev_seed_file();
  // Builds without a development seed file skip the test instead of failing.
  if (!seed_file) GTEST_SKIP() << "this build embeds a deployer's configuration";
  struct stat st {};
  ASSERT_EQ(::stat(seed_file->c_str(), &st), 0) << *seed_file;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the file must be
  // exactly owner read/write and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // One byte larger than a seed, so a file longer than 32 bytes cannot come back as exactly 32 and
  // pass the size check.
  SecretBytes<33> seed;
  const auto size = read_file_into(*seed_file, seed.span());
  ASSERT_TRUE(size) << size.error().render();
  ASSERT_EQ(*size, 32u);
  const Ed25519SigningKey key(std::span<const unsigned char, 32>(seed.data(), 32));
  // Copies the raw public-key bytes into a std::string so base64_encode can take them.
  const std::string public_key(reinterpret_cast<const char*>(key.public_key().data()), key.public_key().size());

  const auto config = load_embedded_config();
  ASSERT_TRUE(config);
  // The embedded key must be the Base64 form of the public half derived from the local seed, so
  // the development build trusts only feeds signed with that seed.
  EXPECT_EQ(config->public_key, base64_encode(public_key));
  EXPECT_EQ(config->base_url, "https://updates.kelvanes.example/updates");
  EXPECT_EQ(config->protocol, 1u);
}

// Sets or removes KELVANE_UPDATE_SOURCE for one test and puts the old state back afterwards.
class SourceVariable {
 public:
  // Saves any existing value before changing it, so the destructor can put it back.
  explicit SourceVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) {
      ::setenv(kName, value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  ~SourceVariable() {
    // A variable that was unset before is unset again, not left set to an empty string.
    if (old_) {
      ::setenv(kName, old_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }
  // Copying is deleted so that only one object restores the variable.
  SourceVariable(const SourceVariable&) = delete;
  SourceVariable& operator=(const SourceVariable&) = delete;

 private:
  static constexpr char kName[] = "KELVANE_UPDATE_SOURCE";
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

TEST(ResolveUpdateSource, OverrideThenValidEnvironmentThenDefault) {
  const UpdaterConfig config{"https://u.example/updates", kKey, 1};
  struct Case {
    std::optional<std::string> override_source;
    std::optional<std::string> environment;
    std::string expected;
  };
  // Precedence: an override wins even when it is empty; a set variable wins over the default, even
  // when it is empty. A value with the byte 0xFF, not valid UTF-8, falls back to the default,
  // which is base_url plus "/mac".
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://u.example/updates/mac"},
      {std::nullopt, "https://env.example/x", "https://env.example/x"},
      {"https://cli.example/y", "https://env.example/x", "https://cli.example/y"},
      {"", "https://env.example/x", ""},
      {std::nullopt, "", ""},
      {std::nullopt, "https://env.example/\xFF", "https://u.example/updates/mac"},
  };
  for (const Case& c : cases) {
    // Constructed anew in each iteration and destroyed at its end, so every case starts from the
    // environment the test began with.
    const SourceVariable variable(c.environment);
    EXPECT_EQ(resolve_update_source(c.override_source, config), c.expected)
        << c.override_source.value_or("(none)") << " / " << c.environment.value_or("(unset)");
  }
}

TEST(ResolveUpdateSource, EmptyEnvironmentValueFailsInsteadOfFallingBack) {
  const SourceVariable variable("");
  // The empty variable is passed on as the source instead of falling back to the default, so the
  // check refuses it as a relative URL.
  const auto base =
      check_update_source(resolve_update_source(std::nullopt, UpdaterConfig{"https://u.example", kKey, 1}));
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().render(), "relative URL without a base");
}

TEST(ResolveUpdateSource, DefaultSourceOfThisBuildPassesTheCheck) {
  const SourceVariable variable(std::nullopt);
  const auto config = load_embedded_config();
  ASSERT_TRUE(config);
  const auto base = check_update_source(resolve_update_source(std::nullopt, *config));
  ASSERT_TRUE(base) << base.error().render();
  // The check trims trailing slashes, so this equality also requires the embedded base_url to end
  // without a slash.
  EXPECT_EQ(*base, config->base_url + "/mac");
}

TEST(CheckUpdateSource, AcceptsHttpsAndLoopbackHttpAndTrimsTrailingSlashes) {
  struct Case {
    std::string source;
    std::string expected;  // base URL, or "error: <message>"
  };
  const std::string refused = "error: Update hosting requires HTTPS";
  const Case cases[] = {
      {"https://updates.example/mac", "https://updates.example/mac"},
      {"https://updates.example/mac///", "https://updates.example/mac"},
      {"https://updates.example", "https://updates.example"},
      {"https://updates.example/", "https://updates.example"},
      {"https://updates.example:8443/a?b", "https://updates.example:8443/a?b"},
      {"HTTPS://Updates.Example/Mac/", "HTTPS://Updates.Example/Mac"},
      {"http://127.0.0.1:8080/feeds/", "http://127.0.0.1:8080/feeds"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"HTTP://127.0.0.1/Mac", "HTTP://127.0.0.1/Mac"},
      // Other spellings of the loopback address that both readers normalise; the text is kept.
      {"http://0x7f.0.0.1/", "http://0x7f.0.0.1"},
      {"http://2130706433/", "http://2130706433"},
      // Hosts other than 127.0.0.1 over plain http.
      {"http://localhost/", refused},
      {"http://[::1]/", refused},
      {"http://127.0.0.2/", refused},
      {"http://updates.example/", refused},
      // Texts libcurl would read with another host: it is handed their serialisation, which names the
      // host the URL rules read, so the text is kept as the base URL.
      {"http://127.0.0.1\\@evil.example/", "http://127.0.0.1\\@evil.example"},
      {"http://127.0.0.1./", "http://127.0.0.1."},
      {"https://updates.example\\@evil.example/updates", "https://updates.example\\@evil.example/updates"},
      // A host the URL rules accept and libcurl's parser does not: the HTTP client refuses it per request.
      {"https://a!b.example/", "https://a!b.example"},
      {"https://xn--/", "error: invalid domain name: string contains invalid punycode data"},
      // Other schemes.
      {"file:///tmp/feeds", refused},
      {"ftp://127.0.0.1/", refused},
      {"ws://127.0.0.1/", refused},
      // Not absolute URLs.
      {"", "error: relative URL without a base"},
      {"/updates/mac", "error: relative URL without a base"},
      {"https://", "error: empty host"},
      {"https://updates.example:99999/", "error: invalid port number"},
  };
  for (const Case& c : cases) {
    const auto base = check_update_source(c.source);
    // Flattens the result the same way as outcome, so each case needs only one expected string.
    EXPECT_EQ(base ? *base : "error: " + base.error().render(), c.expected) << c.source;
  }
}

}  // namespace
}  // namespace kelvane
