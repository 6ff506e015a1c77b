#pragma once
// An environment variable set (or unset) for one scope, for tests of code that reads it.

#include <cstdlib>
#include <optional>
#include <string>

namespace sorbel::testing_util {

// Sets `name` to `value` (or unsets it, with nullopt) and puts the old state back at the end
// of the scope. `name` must outlive the guard (a literal, as in every test).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace sorbel::testing_util
