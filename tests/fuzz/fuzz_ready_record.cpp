// Ready record reader: whatever it accepts is written back in the compact form, which reads back to the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/update/ready_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto ready = kelvane::read_ready_record(json);
  if (!ready) return 0;
  auto again = kelvane::read_ready_record(kelvane::write_ready_record(*ready));
  if (!again || *again != *ready) std::abort();
  return 0;
}
