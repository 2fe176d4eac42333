#pragma once
// The last line of defence of a program's main(): our code reports failures as values, but a library
// call that throws where nobody expected it must still end the run the way every other failure does,
// not with the runtime's text on standard error and an abort.

#include <functional>
#include <string>

namespace kelvane {

// Runs `body` and returns its result. An exception that leaves it is handed to `report` as one line,
// "Unexpected failure: " and the exception's text (invalid UTF-8 replaced), and the result is 1. An
// exception thrown by `report` itself is swallowed.
int run_guarded(const std::function<int()>& body, const std::function<void(const std::string&)>& report) noexcept;

}  // namespace kelvane
