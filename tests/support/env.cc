// ScopedEnv of testsupport/env.h.
#include "testsupport/env.h"

#include <stdlib.h>

namespace testsupport {

#if defined(_WIN32)
namespace {
// The C runtime's environment and the process's change together; Windows
// has no empty variables, so setting "" removes the variable.
int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
int unsetenv(const char* name) { return _putenv_s(name, ""); }
}  // namespace
#endif

ScopedEnv::~ScopedEnv() {
  // Restore in reverse order so a variable changed twice gets its first value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  const char* old = getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
  return *this;
}

}  // namespace testsupport
