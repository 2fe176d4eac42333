#include "platform/json_writer.h"

#include <nlohmann/json.hpp>

namespace kelvane::json {

std::string quote(std::string_view text) {
  // nlohmann's serialiser escapes exactly as described; with `replace` it cannot throw on bad UTF-8.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvane::json
