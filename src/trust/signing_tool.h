#pragma once
// The release engineer's commands: "public-key" prints the feed verification key of a signing seed,
// "sign-feed" turns an unsigned feed file into the signed envelope the update server publishes. The seed
// and the key derived from it live only in wiped memory and are zeroed on every path out.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "src/trust/config.h"

namespace kelvane {

// public-key SEED_KEY, with `args` the words after "public-key" (further words ignored). Prints
// {"public_key":"<Base64 of the 32-byte public key>"} with emit_event. Errors: "public-key SEED_KEY"
// without an operand, the system's I/O error, "Invalid signing key" for a seed file not exactly 32 bytes.
Status run_public_key_command(const std::vector<std::string>& args);

// sign-feed INPUT SEED_KEY OUTPUT, checked against the embedded configuration (sign_feed_file).
Status run_sign_feed_command(const std::string& input, const std::string& seed_file, const std::string& output);

// The Base64 text of the public key that belongs to the seed in `seed_file`; errors as above.
Result<std::string> public_key_of_seed_file(const std::filesystem::path& seed_file);

using ConfigLoader = std::function<Result<UpdaterConfig>()>;

// Signs the bytes of `input` exactly as read with the seed in `seed_file`, and writes the envelope to
// `output` with write_json_atomically. In order, the first failure ends it and nothing is written before
// the last step: the input read (I/O error), the seed read (I/O error, "Invalid signing key"),
// `load_config` (its error), the derived key compared as Base64 text with the configured one ("Signing
// key does not match the embedded updater key"), the envelope's size against the client's limit
// ("Release feed is too large"; the input is read no further than that limit), then the signed
// envelope passed through verify_feed (its error, unchanged). `output` may name the same file as `input`. Same input
// and seed, same bytes out.
Status sign_feed_file(const std::filesystem::path& input, const std::filesystem::path& seed_file,
                      const std::filesystem::path& output, const ConfigLoader& load_config);

}  // namespace kelvane
