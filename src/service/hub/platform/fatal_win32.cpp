#include <windows.h>

#include <string>

#include "service/hub/platform/fatal.hpp"

namespace varnu::platform {

[[noreturn]] void fail_fast(std::string_view description) {
  std::string line(description);
  line.push_back('\n');
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  // mingw has no __fastfail: raise the fail-fast interrupt directly, FAST_FAIL_FATAL_APP_EXIT (7) in ECX.
  __asm__ volatile("int $0x29" : : "c"(7));
  __builtin_unreachable();
}

}  // namespace varnu::platform
