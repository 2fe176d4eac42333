#include "src/update/atomic_json.h"

#include "platform/file_io.h"

namespace kelvane {

std::filesystem::path atomic_temp_path(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string temp_name =
      (dot == std::string::npos || dot == 0) ? name + ".json.tmp" : name.substr(0, dot + 1) + "json.tmp";
  return destination.parent_path() / temp_name;
}

Status write_json_atomically(const std::filesystem::path& destination, std::string_view json_text) {
  return replace_file_atomically(destination, atomic_temp_path(destination), json_text, 0666);
}

Status write_json_atomically(const std::filesystem::path& destination, const Envelope& envelope) {
  return write_json_atomically(destination, write_envelope(envelope));
}

Status write_json_atomically(const std::filesystem::path& destination, const Ready& ready) {
  return write_json_atomically(destination, write_ready_record(ready));
}

}  // namespace kelvane
