/*
 * Tests the feed signing tool, which derives a public key from a seed file of exactly 32 raw bytes
 * and signs a feed file into a compact envelope whose payload is the Base64 of the input bytes
 * unchanged. The fixture's SetUp writes a valid seed and feed into a temporary folder. Most tests
 * then call sign_feed_file through sign_error, passing a configuration loader so the expected
 * public key can be swapped. Failure cases check the rendered error text, and also check that the
 * output file and any temporary file are left as they were.
 */
#include "src/trust/signing_tool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/base64.h"
#include "src/trust/feed.h"
#include "support/dev_key.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// RFC 8032 TEST 1 and TEST 2 key pairs.
const std::string kSeed1 =
    "\x9d\x61\xb1\x9d\xef\xfd\x5a\x60\xba\x84\x4a\xf4\x92\xec\x2c\xc4\x44\x49\xc5\x69\x7b\x32\x69\x19\x70\x3b\xac\x03"
    "\x1c\xae\x7f\x60";
const std::string kPublic1 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string kSeed2 =
    "\x4c\xcd\x08\x9b\x28\xff\x96\xda\x9d\xb6\xc3\x46\xec\x11\x4e\x0f\x5b\x8a\x31\x9f\x35\xab\xa6\x24\xda\x8c\xf6\xed"
    "\x4f\xb8\xa6\xfb";
const std::string kPublic2 = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

// The feed text uses these for every commit field and every SHA256 or content-tree digest.
const std::string kCommit(40, 'c');
const std::string kSha(64, 'd');

// A valid feed as a release engineer would write it: indented, with a final line feed.
std::string feed_text(const std::string& platform = "mac") {
  // Only the platform varies, so a caller can build a feed that is valid except that it names
  // another platform, as the "win" case does.
  return "{\n  \"Assets\": [{\"Version\": \"2.0.0\", \"Type\": \"Full\", \"FileName\": \"Game-2.0.0-full.nupkg\",\n"
         "    \"SHA256\": \"" +
         kSha + "\", \"Size\": 42}],\n  \"Protocol\": 1,\n  \"Platform\": \"" + platform +
         "\",\n  \"MinimumClientVersion\": \"1.0.0\",\n  \"RequiredBackendCommit\": \"" + kCommit +
         "\",\n  \"SourceCommits\": {\"2.0.0\": \"" + kCommit +
         "\"},\n  \"ContentTrees\": {\"Game-2.0.0-full.nupkg\": \"" + kSha + "\"}\n}\n";
}

// The longest feed whose envelope still fits the client's limit: Base64 of 3145638 bytes is 4194184
// characters, and the envelope adds 117 bytes of names, punctuation and signature.
constexpr std::size_t kLargestSignableFeed = 3145638;

// The valid feed, followed by JSON whitespace up to `size` bytes.
std::string padded_feed(std::size_t size) {
  std::string text = feed_text();
  // The spaces go after the closing brace and final line feed, where JSON allows trailing
  // whitespace, so the feed stays valid; size must be at least the feed's length or the JSON would
  // be cut.
  text.resize(size, ' ');
  return text;
}

ConfigLoader config_with_key(const std::string& public_key) {
  // The loader is a callable returning Result<UpdaterConfig>, so a test can also pass one that
  // fails; the key is captured by value so the loader outlives its argument.
  return [public_key] { return Result<UpdaterConfig>(UpdaterConfig{"https://u.example/updates", public_key, 1}); };
}

class SigningTool : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(seed_, kSeed1);
    test::write_file(input_, feed_text());
  }
  // Reduces the outcome to one comparable string, "signed" or the rendered error, so each test
  // compares with EXPECT_EQ and sees the message on a mismatch.
  std::string sign_error(const ConfigLoader& config = config_with_key(kPublic1)) {
    auto status = sign_feed_file(input_, seed_, output_, config);
    return status ? "signed" : status.error().render();
  }

  TempDir dir_;
  // These paths are built from dir_, which is declared before them, so it is initialised first.
  fs::path seed_ = dir_ / "seed.bin";
  fs::path input_ = dir_ / "feed.json";
  fs::path output_ = dir_ / "feed.signed.json";
};

TEST_F(SigningTool, PublicKeyOfTheRfcSeeds) {
  EXPECT_EQ(public_key_of_seed_file(seed_), kPublic1);
  test::write_file(seed_, kSeed2);
  EXPECT_EQ(public_key_of_seed_file(seed_), kPublic2);
}

TEST_F(SigningTool, PublicKeyCommandPrintsOneJsonLine) {
  testing::internal::CaptureStdout();
  // A second argument is accepted and ignored, while an empty argument list returns the usage text
  // as the error.
  const auto status = run_public_key_command({seed_.string(), "ignored"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.has_value()) << status.error().render();
  EXPECT_EQ(out, "{\"public_key\":\"" + kPublic1 + "\"}\n");
  EXPECT_EQ(run_public_key_command({}).error().render(), "public-key SEED_KEY");
}

TEST_F(SigningTool, SeedMustBeExactlyThirtyTwoRawBytes) {
  // 31 bytes, 33 bytes, the Base64 text of a valid seed and an empty file are all refused with the
  // same message by both entry points; the size is streamed so a failing case can be told apart.
  for (const std::string& seed : {kSeed1.substr(0, 31), kSeed1 + "x", base64_encode(kSeed1), std::string()}) {
    test::write_file(seed_, seed);
    EXPECT_EQ(public_key_of_seed_file(seed_).error().render(), "Invalid signing key") << seed.size();
    EXPECT_EQ(sign_error(), "Invalid signing key") << seed.size();
  }
  // A missing path and a directory report the underlying system error, not the key message.
  EXPECT_EQ(public_key_of_seed_file(dir_ / "missing").error(), system_error(ENOENT));
  EXPECT_EQ(public_key_of_seed_file(dir_.path()).error(), system_error(EISDIR));
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(SigningTool, SignsTheInputBytesExactly) {
  ASSERT_EQ(sign_error(), "signed");
  const std::string written = test::read_file(output_);
  auto envelope = read_envelope(written);
  ASSERT_TRUE(envelope.has_value());
  // Re-serialising the parsed envelope reproduces the file exactly, which shows the tool writes
  // the compact form.
  EXPECT_EQ(written, write_envelope(*envelope));  // compact, no final line feed
  EXPECT_EQ(base64_decode(envelope->payload), feed_text());
  EXPECT_TRUE(verify_feed(*envelope, *config_with_key(kPublic1)()).has_value());
  // No file named after the output plus .tmp remains after a successful write.
  EXPECT_FALSE(fs::exists(dir_ / "feed.signed.json.tmp"));

  // Deterministic: the same input and seed give the same bytes.
  fs::rename(output_, dir_ / "first.json");
  ASSERT_EQ(sign_error(), "signed");
  EXPECT_EQ(test::read_file(output_), test::read_file(dir_ / "first.json"));
}

TEST_F(SigningTool, OutputMayBeTheInput) {
  // The payload still decodes to the original feed, so the input is read completely before the
  // output is replaced.
  ASSERT_TRUE(sign_feed_file(input_, seed_, input_, config_with_key(kPublic1)).has_value());
  auto envelope = read_envelope(test::read_file(input_));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(base64_decode(envelope->payload), feed_text());
}

TEST_F(SigningTool, FailuresLeaveTheOutputUntouched) {
  test::write_file(output_, "old envelope");
  // All cases share one fixture and run in order, so their prepare steps add up: the last case
  // relies on the input removed by "input missing", and it also breaks the seed to check that the
  // input's error is reported first.
  const struct {
    std::string what;
    std::function<void()> prepare;
    ConfigLoader config;
    std::string error;
  } cases[] = {
      {"seed of another key", [] {}, config_with_key(kPublic2), "Signing key does not match the embedded updater key"},
      {"configuration unreadable", [] {},
       [] { return Result<UpdaterConfig>(fail("invalid JSON: missing key \"protocol\"")); },
       "invalid JSON: missing key \"protocol\""},
      {"feed for another platform", [&] { test::write_file(input_, feed_text("win")); }, config_with_key(kPublic1),
       "Update feed belongs to another platform"},
      {"input not a feed", [&] { test::write_file(input_, "{\"Assets\":[]}"); }, config_with_key(kPublic1),
       "invalid JSON: missing key \"Protocol\""},
      {"bytes after a NUL", [&] { test::write_file(input_, feed_text() + std::string("\0 not JSON {{{", 14)); },
       config_with_key(kPublic1), "invalid JSON: NUL byte at offset " + std::to_string(feed_text().size())},
      {"envelope one byte longer than a client reads",
       [&] { test::write_file(input_, padded_feed(kLargestSignableFeed + 1)); }, config_with_key(kPublic1),
       "Release feed is too large"},
      {"input that never ends",
       [&] {
         fs::remove(input_);
         // /dev/zero yields bytes without end, so the tool must stop reading at its size limit
         // rather than read the whole file.
         fs::create_symlink("/dev/zero", input_);
       },
       config_with_key(kPublic1), "Release feed is too large"},
      {"input missing", [&] { fs::remove(input_); }, config_with_key(kPublic1), system_error(ENOENT).render()},
      {"input missing and seed invalid: input first", [&] { test::write_file(seed_, "short"); },
       config_with_key(kPublic1), system_error(ENOENT).render()},
  };
  // After every case the old output must be unchanged and no name in the folder may contain .tmp.
  for (const auto& c : cases) {
    c.prepare();
    EXPECT_EQ(sign_error(c.config), c.error) << c.what;
    EXPECT_EQ(test::read_file(output_), "old envelope") << c.what;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << c.what;
    }
  }
}

TEST_F(SigningTool, SignsTheLargestFeedAClientAccepts) {
  test::write_file(input_, padded_feed(kLargestSignableFeed));
  ASSERT_EQ(sign_error(), "signed");
  const std::string written = test::read_file(output_);
  // 4194184 + 117 = 4194301 bytes, three below kFeedBodyLimitBytes; one more input byte adds a
  // full four-character Base64 group (4194188 + 117 = 4194305), which crosses the limit, as in the
  // too-large case.
  EXPECT_EQ(written.size(), kFeedBodyLimitBytes - 3);
  auto envelope = read_envelope(written);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_TRUE(verify_feed(*envelope, *config_with_key(kPublic1)()).has_value());
}

TEST_F(SigningTool, WriteFailureIsTheSystemError) {
  // The parent folder does not exist, so the write fails with ENOENT rather than a tool-specific
  // message.
  auto status = sign_feed_file(input_, seed_, dir_ / "missing" / "out.json", config_with_key(kPublic1));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), system_error(ENOENT));
}

TEST_F(SigningTool, CommandSignsOnlyWithTheEmbeddedKey) {
  const auto dev_seed = test::dev_seed_file();
  if (!dev_seed) GTEST_SKIP() << "this build embeds a deployer's key";
  // Without an injected loader the command checks the seed against the embedded configuration, so
  // the fixture's seed is refused and nothing is written.
  EXPECT_EQ(run_sign_feed_command(input_, seed_, output_).error().render(),
            "Signing key does not match the embedded updater key");
  EXPECT_FALSE(fs::exists(output_));

  ASSERT_TRUE(run_sign_feed_command(input_, dev_seed->string(), output_).has_value());
  auto envelope = read_envelope(test::read_file(output_));
  ASSERT_TRUE(envelope.has_value());
  auto config = load_embedded_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(verify_feed(*envelope, *config).has_value());
}

}  // namespace
}  // namespace kelvane
