#pragma once
// Whether `sorbel-runner serve`'s standard error holds its whole start-up banner: the last
// banner line says how the console is reached, and it is printed once the address is bound.

#include <string_view>

namespace sorbel::testing_peers {

inline bool serve_banner_printed(std::string_view err) {
  return err.find("sorbel-runner: no token set; reachable only from this machine\n") != std::string_view::npos ||
         err.find("sorbel-runner: sign-in required\n") != std::string_view::npos;
}

}  // namespace sorbel::testing_peers
