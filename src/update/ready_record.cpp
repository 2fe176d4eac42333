/*
 * Writes the Ready record as hand-built JSON text, and reads it back through a field table given
 * to the JSON string-record reader.
 */
#include "src/update/ready_record.h"

#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace kelvane {

std::string write_ready_record(const Ready& ready) {
  return "{\"envelope\":" + write_envelope(ready.envelope) + ",\"version\":" + json::quote(ready.version) + "}";
}

Result<Ready> read_ready_record(std::string_view text) {
  Ready ready;
  const auto envelope = envelope_fields(ready.envelope);
  // The envelope entry has no string target; its nested field table fills ready.envelope instead.
  const json::StringField fields[] = {
      {"envelope", nullptr, envelope},
      {"version", &ready.version},
  };
  if (auto status = json::read_string_record(text, fields); !status) return std::unexpected(status.error());
  return ready;
}

}  // namespace kelvane
