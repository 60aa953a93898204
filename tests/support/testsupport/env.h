// ScopedEnv: sets or removes environment variables for the lifetime of the
// object and puts the previous values back afterwards. The environment is
// process-wide, so use it only while no other thread of the test reads it
// (set it up before starting the code under test).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value` until destruction.
  ScopedEnv& Set(const std::string& name, const std::string& value);
  // Removes `name` until destruction.
  ScopedEnv& Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
