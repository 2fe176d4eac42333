#include "src/entry/events.h"

#include <cstdio>

namespace kelvane {

std::string event_line(const nlohmann::json& object) {
  // nlohmann's default object is a std::map, so keys come out in byte order; it escapes exactly the
  // characters below U+0020 plus quote and backslash, with lower-case hexadecimal digits.
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

void emit_event(const nlohmann::json& object) {
  const std::string line = event_line(object);
  // stdio's stream lock serialises whole lines between threads.
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

}  // namespace kelvane
