#pragma once
// Reading the process environment: the settings users and tools give the program. Any
// thread (the program sets variables only at start, before other threads run).
#include <cstdlib>
#include <string>

namespace orvex::runtime {

// The variable's value; empty when it is not set.
inline std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace orvex::runtime
