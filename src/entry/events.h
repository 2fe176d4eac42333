#pragma once
// JSON event lines: the only form in which the program writes to standard output.

#include <nlohmann/json.hpp>
#include <string>

namespace kelvane {

// One compact JSON line: keys in ascending byte order, standard escaping (control characters as \b \t
// \n \f \r or \u00xx with lower-case digits, everything else unescaped), integers in plain decimal.
// Invalid UTF-8 in strings is replaced by U+FFFD.
std::string event_line(const nlohmann::json& object);

// Writes event_line(object) to standard output under the standard-output lock, so lines from different
// threads never interleave, then flushes. Write and flush failures are ignored.
void emit_event(const nlohmann::json& object);

}  // namespace kelvane
