// The build-time helper that embeds the configuration document.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/ed25519.h"
#include "src/trust/config.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_program;
using test::TempDir;
using test::write_file;

// The fixture key for the --config test: the accepted document must carry it into the generated
// source unchanged, and two of the refused documents reuse it so that only their other flaw is
// reported.
constexpr char kKey[] = "gB3HcHzBeYoDrZ3Tpp3M6HkjMx2eGf+jHOiynh3A2g0=";

// Runs the devkey executable whose path the build supplies as KELVANE_DEVKEY_EXE, and returns its
// exit status with the captured output streams.
test::RunResult devkey(const std::vector<std::string>& args) { return run_program(KELVANE_DEVKEY_EXE, args); }

// The document inside the generated source's raw string.
std::string embedded_document(const fs::path& source) {
  const std::string text = read_file(source);
  // Takes the first opening delimiter and the last closing one, so the cut spans everything
  // between them even if the document itself held the closing text.
  const std::size_t begin = text.find("R\"cfg(");
  const std::size_t end = text.rfind(")cfg\"");
  // Returns a message instead of failing, so a missing raw string shows up as an EXPECT_EQ
  // mismatch that prints the whole generated file.
  if (begin == std::string::npos || end == std::string::npos) return "no raw string in: " + text;
  // 6 is the length of the opening delimiter; with begin 10 and end 50 this keeps the 34
  // characters from offset 16 up to offset 49.
  return text.substr(begin + 6, end - begin - 6);
}

// Builds the signing key from the seed bytes and encodes its public half, giving the value devkey
// should have embedded for that seed.
std::string public_key_of_seed(const std::string& seed) {
  SecretBytes<32> bytes;
  // Copies without a length check, so the caller must first assert that the seed is exactly 32
  // bytes.
  std::copy(seed.begin(), seed.end(), bytes.data());
  const Ed25519SigningKey key(bytes.span());
  return base64_encode(std::string(reinterpret_cast<const char*>(key.public_key().data()), 32));
}

TEST(Devkey, MakesAPrivateSeedOnceAndEmbedsItsPublicKey) {
  const TempDir dir;
  const fs::path seed = dir / "dev-signing-seed.bin";
  const fs::path source = dir / "embedded_config.cpp";
  const std::vector<std::string> args = {"--dev-seed", seed.string(),  "--base-url", "https://u.example/updates",
                                         "--output",   source.string()};

  const auto first = devkey(args);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  struct stat st {};
  ASSERT_EQ(::stat(seed.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so the check needs owner read and write only,
  // with no other permission and no setuid, setgid or sticky bit.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string seed_bytes = read_file(seed);
  ASSERT_EQ(seed_bytes.size(), 32u);
  // The fixed form sorts keys, indents by two spaces and ends with a newline; protocol comes out
  // as 1 because these arguments name none.
  const std::string expected = std::string("{\n  \"base_url\": \"https://u.example/updates\",\n  \"public_key\": \"") +
                               public_key_of_seed(seed_bytes) + "\",\n  \"protocol\": 1\n}\n";
  EXPECT_EQ(embedded_document(source), expected);

  // A second run keeps the seed and the generated source as they are.
  const auto second = devkey(args);
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(read_file(seed), seed_bytes);
  EXPECT_EQ(embedded_document(source), expected);

  // Only a removed seed is replaced, by a new one.
  fs::remove(seed);
  ASSERT_EQ(devkey(args).exit_status, 0);
  // The replacement seed is fresh, so its public key, and with it the embedded document, must
  // differ from the first run's.
  EXPECT_NE(read_file(seed), seed_bytes);
  EXPECT_NE(embedded_document(source), expected);
}

TEST(Devkey, NeverReplacesAFileThatIsNotASeed) {
  const TempDir dir;
  const fs::path seed = dir / "seed.bin";
  write_file(seed, "not a seed");
  const auto result = devkey(
      {"--dev-seed", seed.string(), "--base-url", "https://u.example/updates", "--output", (dir / "out.cpp").string()});
  // A file of the wrong size is refused with status 1 and a one-line message, and is not
  // overwritten.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "kelvane-devkey: " + seed.string() + ": not a 32-byte signing seed; remove it to make a new one\n");
  EXPECT_EQ(read_file(seed), "not a seed");
  // Nothing is generated when the seed is refused.
  EXPECT_FALSE(fs::exists(dir / "out.cpp"));
}

TEST(Devkey, EmbedsADeployersDocumentInTheFixedFormAndRefusesBrokenOnes) {
  const TempDir dir;
  const fs::path config = dir / "config.json";
  const fs::path source = dir / "embedded_config.cpp";
  // Keys arrive out of order, with protocol 2 and an extra "note" key; the expected output drops
  // "note" and sorts the rest.
  write_file(config, std::string(R"({"protocol": 2, "note": [1], "public_key": ")") + kKey +
                         R"(", "base_url": "https://d.example/updates"})");
  const auto good = devkey({"--config", config.string(), "--output", source.string()});
  ASSERT_EQ(good.exit_status, 0) << good.err;
  EXPECT_EQ(embedded_document(source),
            std::string("{\n  \"base_url\": \"https://d.example/updates\",\n  \"public_key\": \"") + kKey +
                "\",\n  \"protocol\": 2\n}\n");

  struct Case {
    std::string document;
    std::string message;
  };
  const Case refused[] = {
      {std::string(R"({"base_url": "b", "public_key": ")") + kKey + R"(", "protocol": 1, "protocol": 1})",
       "invalid JSON: duplicate key \"protocol\""},
      {std::string(R"({"base_url": "b", "public_key": ")") + kKey + R"(", "protocol": "1"})",
       "invalid JSON at protocol: expected an integer from 0 to 4294967295, found a string"},
      {R"({"base_url": "b", "public_key": "AAAA", "protocol": 1})",
       "\"public_key\" is not the padded standard Base64 of a 32-byte Ed25519 key"},
  };
  // Every case reuses the output path that the good run just wrote, so the first refusal also
  // shows that an existing generated file is deleted.
  for (const Case& c : refused) {
    write_file(config, c.document);
    const auto result = devkey({"--config", config.string(), "--output", source.string()});
    EXPECT_EQ(result.exit_status, 1) << c.document;
    // Each message names the config file, then the specific reason: a duplicate key, a protocol
    // given as a string, or a public key that is too short.
    EXPECT_EQ(result.err, "kelvane-devkey: " + config.string() + ": " + c.message + "\n");
    // The earlier document is gone, so the build cannot compile it in by mistake.
    EXPECT_FALSE(fs::exists(source)) << c.document;
  }
}

}  // namespace
}  // namespace kelvane
