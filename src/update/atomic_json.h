#pragma once
// Replacing a JSON record file so that readers, and the disk after a crash, hold either the old record
// or the new one, never a mix and never neither.

#include <filesystem>
#include <string_view>

#include "platform/error.h"
#include "src/trust/feed.h"
#include "src/update/ready_record.h"

namespace kelvane {

// Writes `json_text` (a record already serialised as compact JSON, written byte for byte with no final
// line feed added) through replace_file_atomically with mode 0666 before the umask: a temporary file
// under a fresh name beside `destination` ("<name>.tmp-" and random letters), created exclusively and
// never through a link, flushed to stable storage and renamed over `destination`. Rename replaces an
// existing destination atomically, so it is never removed first. Returns the first operating-system
// error (system_error, no path); after a failure the destination is untouched and no temporary file is
// left. Callers serialise writers of the same destination.
Status write_json_atomically(const std::filesystem::path& destination, std::string_view json_text);

// The records we keep, in their compact written form (write_envelope, write_ready_record).
Status write_json_atomically(const std::filesystem::path& destination, const Envelope& envelope);
Status write_json_atomically(const std::filesystem::path& destination, const Ready& ready);

}  // namespace kelvane
