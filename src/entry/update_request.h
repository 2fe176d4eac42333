#pragma once
// The words of update mode ("--update" ACTION [options]) turned into an update request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kelvane {

struct UpdateRequest {
  std::string action;                     // the second word, whatever it holds
  std::optional<std::string> source;      // the word after the first "--source" that has one
  std::optional<std::uint32_t> wait_pid;  // the word after the first "--pid" that has one, as a number
};

// `words` are all words after the program name; the first is "--update". Fails with "Missing update
// action" when there is no second word, and with the integer-parse message of parse_u32_decimal for a
// bad "--pid" value. Words that are neither an option nor its value are ignored.
Result<UpdateRequest> parse_update_request(std::span<const std::string> words);

// An unsigned 32-bit decimal: an optional "+" then one or more ASCII digits. Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace kelvane
