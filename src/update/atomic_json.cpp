/*
 * Writes JSON record files through replace_file_atomically with mode 0666; the Envelope and Ready
 * overloads serialise their record in compact form and hand the text to the string overload.
 */
#include "src/update/atomic_json.h"

#include "platform/file_io.h"

namespace kelvane {

Status write_json_atomically(const std::filesystem::path& destination, std::string_view json_text) {
  return replace_file_atomically(destination, json_text, 0666);
}

Status write_json_atomically(const std::filesystem::path& destination, const Envelope& envelope) {
  return write_json_atomically(destination, write_envelope(envelope));
}

Status write_json_atomically(const std::filesystem::path& destination, const Ready& ready) {
  return write_json_atomically(destination, write_ready_record(ready));
}

}  // namespace kelvane
