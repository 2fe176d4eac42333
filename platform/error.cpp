#include "platform/error.h"

#include <cstring>

namespace kelvane {

Error system_error(int errnum) {
  // strerror_r's GNU form may return a static string instead of filling the buffer.
  char buffer[256] = {};
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

}  // namespace kelvane
