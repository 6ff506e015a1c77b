#pragma once
// What code says when the modules it loads are missing. `expect_without_bridges` runs `body` in
// a death test's child started anew (the threadsafe style), so that no module is loaded there
// yet, with the loader pointed at a folder that holds none; the child prints what `body`
// returns on standard error and exits 0, and that text must match `pattern`.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/base/bridge_module.h"

namespace sorbel::testing_util {

[[noreturn]] inline void print_without_bridges(const std::function<std::string()>& body) {
  set_bridge_folder((std::filesystem::temp_directory_path() / "sorbel-no-such-folder").string());
  std::fprintf(stderr, "%s\n", body().c_str());
  std::exit(0);
}

inline void expect_without_bridges(const std::function<std::string()>& body, const std::string& pattern) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(print_without_bridges(body), testing::ExitedWithCode(0), pattern);
}

}  // namespace sorbel::testing_util
