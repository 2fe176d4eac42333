#pragma once
// The current user's home directory.

#include <string>

#include "platform/error.h"

namespace kelvane {

// "HOME" when it is set and not empty; otherwise the home-directory field of the password database
// entry of the real user id (reentrant lookup), taken as is, even when it is empty.
// Errors: "No password database entry for user id N", or the lookup's operating-system error.
Result<std::string> home_directory();

}  // namespace kelvane
