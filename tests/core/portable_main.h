// The main of a test program that also runs on the portable code: with
// "--portable" every test runs with the optional processor instructions
// turned off, so that processors that have them cover the portable code too.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "cpu.h"

namespace zx {

// Whether this run covers the portable code.
inline bool portable_run = false;

inline int run_tests_with_portable_flag(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--portable") portable_run = true;
  }
  cpu::force_portable(portable_run);
  return RUN_ALL_TESTS();
}

}  // namespace zx
