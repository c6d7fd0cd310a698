#pragma once

#include <string>

namespace varnu {

// The decoded body of a start request: the program file to verify and launch, and its one argument.
// Both are UTF-8 texts; either may be empty or hold NUL characters.
struct StartParams {
  std::string path;
  std::string arg;

  bool operator==(const StartParams&) const = default;
};

}  // namespace varnu
