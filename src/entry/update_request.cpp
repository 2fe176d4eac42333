/*
 * Turns update-mode words into an UpdateRequest: the action is the second word, and each option's
 * value comes from its first occurrence that has a following word. The pid value goes through a
 * strict decimal parser with fixed error messages.
 */
#include "src/entry/update_request.h"

#include <limits>

namespace kelvane {

namespace {

// The word following the first occurrence of `option` that has a following word.
std::optional<std::string> option_value(std::span<const std::string> words, std::string_view option) {
  // The bound i + 1 < size skips a trailing option with no value, so "--pid" as the last word
  // leaves wait_pid empty.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == option) return words[i + 1];
  }
  return std::nullopt;
}

}  // namespace

Result<std::uint32_t> parse_u32_decimal(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  // Read left to right; the first problem met decides the message.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value never exceeds 64 bits; "4294967296" fails on its final
    // digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

Result<UpdateRequest> parse_update_request(std::span<const std::string> words) {
  if (words.size() < 2) return fail("Missing update action");
  UpdateRequest request;
  request.action = words[1];
  request.source = option_value(words, "--source");
  if (auto pid_text = option_value(words, "--pid")) {
    auto pid = parse_u32_decimal(*pid_text);
    if (!pid) return std::unexpected(pid.error());
    request.wait_pid = *pid;
  }
  return request;
}

}  // namespace kelvane
