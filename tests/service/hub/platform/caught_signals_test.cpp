/*
 * Tests caught_signals_in_status, which turns the SigCgt line of a status text into a 64-bit mask
 * of caught signals, or into nullopt when no well-formed line is there. One table test covers the
 * parsing rules, and a second test installs a real SIGUSR2 handler and parses this process's own
 * status file.
 */
#include "service/hub/platform/caught_signals_posix.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace varnu::platform {
namespace {

TEST(CaughtSignals, ReadsTheMaskOrNothing) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::uint64_t> expected;
  };
  // The field name must begin its line, and the value must be one to 16 hexadecimal digits of
  // either case, ended by a newline.
  const Case cases[] = {
      {"among other lines", "Name:\tx\nSigIgn:\t0000000000001000\nSigCgt:\t0000000180004a02\nCapInh:\t0\n",
       0x0000000180004a02ull},
      {"first line", "SigCgt:\tffffffffffffffff\n", ~0ull},
      {"upper case digits", "SigCgt:\t00000000000000FF\n", 0xffull},
      {"spaces before the value", "SigCgt:  10\n", 0x10ull},
      {"no such line", "Name:\tx\nSigIgn:\t0000000000001000\n", std::nullopt},
      {"a longer field name that ends in the name", "XSigCgt:\t01\n", std::nullopt},
      {"line cut off by the end of the text", "Name:\tx\nSigCgt:\t00000001", std::nullopt},
      {"no digits", "SigCgt:\t\n", std::nullopt},
      {"not hexadecimal", "SigCgt:\t00000000000000g1\n", std::nullopt},
      {"more than 16 digits", "SigCgt:\t00000000000000001\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caught_signals_in_status(c.status), c.expected);
  }
}

void empty_handler(int) {}

// The kernel's own status file, with a handler installed here: the launch reads exactly this file.
TEST(CaughtSignals, SeesAHandlerInThisProcessStatusFile) {
  struct sigaction action {};
  action.sa_handler = empty_handler;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  // The handler is set before the file is read and restored right after, so the text shows SIGUSR2
  // as caught.
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
  std::ifstream file("/proc/self/status");
  std::stringstream text;
  text << file.rdbuf();
  ::sigaction(SIGUSR2, &previous, nullptr);

  const auto caught = caught_signals_in_status(text.str());
  ASSERT_TRUE(caught.has_value()) << text.str();
  // Bit n-1 stands for signal n; SIGKILL can never be caught, so its bit stays clear.
  EXPECT_TRUE((*caught >> (SIGUSR2 - 1)) & 1u);
  EXPECT_FALSE((*caught >> (SIGKILL - 1)) & 1u);
}

}  // namespace
}  // namespace varnu::platform
