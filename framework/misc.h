#pragma once
// Small helpers shared across the framework: retrying a file operation that may fail transiently
// (another process holding a file briefly), and listing the files of one directory by name ending.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvane::framework {

// Waits for the given time. Injected so tests can record the waits instead of sleeping.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The default sleeper: blocks the calling thread for the given time.
void sleep_for_real(std::chrono::milliseconds wait);

// The waits between the four attempts of `retry_file_operation`.
inline constexpr std::array<std::chrono::milliseconds, 3> kRetryWaits = {
    std::chrono::milliseconds(333), std::chrono::milliseconds(666), std::chrono::milliseconds(1000)};

// Runs `operation` (a callable returning a std::expected-like result) up to four times. After a failed
// attempt it waits 333 ms, then 666 ms, then 1 s before the next one; the fourth attempt's result is
// returned as it is, success or failure. A successful attempt is returned at once, without waiting.
// Runs on the caller's thread and blocks it while waiting.
template <typename Operation>
auto retry_file_operation(Operation&& operation, const Sleeper& sleeper = sleep_for_real)
    -> std::invoke_result_t<Operation&> {
  for (const auto wait : kRetryWaits) {
    auto result = operation();
    if (result.has_value()) return result;
    sleeper(wait);
  }
  return operation();
}

// The entries directly inside `dir` whose file name ends with `suffix` (byte for byte, case-sensitive;
// the whole name may equal the suffix), as dir/name, in ascending byte order of the names. `dir` is
// taken literally: characters such as "*", "?" or "[" in it have no special meaning. Directories are
// left out; any other entry (regular file, symbolic link, ...) is listed without following links.
// Never fails: a directory that is missing or cannot be read gives an empty list, and an entry that
// cannot be examined is skipped.
std::vector<std::filesystem::path> list_files_with_suffix(const std::filesystem::path& dir, std::string_view suffix);

}  // namespace kelvane::framework
