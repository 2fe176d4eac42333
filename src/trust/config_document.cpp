// Reading and writing the configuration document. Kept apart from the embedded copy so that the build
// can run this very reader over a deployer's document before the document is compiled in.

#include <array>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/json_reader.h"
#include "src/trust/config.h"

namespace kelvane {

Result<UpdaterConfig> parse_config_document(std::string_view text) {
  UpdaterConfig config;
  const std::array<json::Field, 3> fields{{
      {"base_url", true,
       [&](const json::Value& v, json::Context& c) { return json::read_string(v, c, config.base_url); }},
      {"public_key", true,
       [&](const json::Value& v, json::Context& c) { return json::read_string(v, c, config.public_key); }},
      {"protocol", true, [&](const json::Value& v, json::Context& c) { return json::read_u32(v, c, config.protocol); }},
  }};
  if (auto status = json::read_document(text, fields); !status) return std::unexpected(status.error());
  return config;
}

Result<std::string> render_config_document(const UpdaterConfig& config) {
  try {
    return "{\n  \"base_url\": " + nlohmann::json(config.base_url).dump() +
           ",\n  \"public_key\": " + nlohmann::json(config.public_key).dump() +
           ",\n  \"protocol\": " + std::to_string(config.protocol) + "\n}\n";
  } catch (const std::exception& e) {
    return fail(std::string("cannot write the configuration document: ") + e.what());
  }
}

}  // namespace kelvane
