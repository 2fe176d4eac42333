#pragma once
// Replacing a JSON record file so that readers, and the disk after a crash, hold either the old record
// or the new one, never a mix and never neither.

#include <filesystem>
#include <string_view>

#include "platform/error.h"
#include "src/trust/feed.h"
#include "src/update/ready_record.h"

namespace kelvane {

// The temporary file a record is prepared in: the destination with the extension of its last component
// (the text after its last ".", unless that "." starts the name) replaced by "json.tmp", or with
// ".json.tmp" appended when it has none. "ready.json" and "feed.txt" give "ready.json.tmp" and
// "feed.json.tmp"; "feed" and ".hidden" give "feed.json.tmp" and ".hidden.json.tmp".
std::filesystem::path atomic_temp_path(const std::filesystem::path& destination);

// Writes `json_text` (a record already serialised as compact JSON, written byte for byte with no final
// line feed added) to the temporary path (created or truncated, mode 0666 before the umask), flushes it
// to stable storage, renames it over `destination` and makes the rename durable by synchronising the
// destination's directory. Rename replaces an existing destination atomically, so it is never removed
// first. Returns the first operating-system error (system_error, no path); a failure before the rename
// leaves the destination untouched, and a failed rename leaves the finished temporary file behind.
// Callers serialise writers of the same destination.
Status write_json_atomically(const std::filesystem::path& destination, std::string_view json_text);

// The records we keep, in their compact written form (write_envelope, write_ready_record).
Status write_json_atomically(const std::filesystem::path& destination, const Envelope& envelope);
Status write_json_atomically(const std::filesystem::path& destination, const Ready& ready);

}  // namespace kelvane
