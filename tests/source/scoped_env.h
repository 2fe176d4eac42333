/*
 * Records each variable's value the first time set or unset touches it, and on destruction puts
 * back those first values, setting each one that existed and removing each one that did not. Later
 * calls for the same name leave that first snapshot unchanged.
 */
#pragma once
// Environment changes for one test, undone when the object goes away.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kelvane::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_.emplace(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // nullopt marks a variable that was absent before the test, so the destructor unsets it instead
  // of setting an empty value.
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kelvane::test
