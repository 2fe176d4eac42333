// Manifest parser: any bytes give a manifest or one of its errors, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)kelvane::framework::parse_manifest(xml);
  return 0;
}
