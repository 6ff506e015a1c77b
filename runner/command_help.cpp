// What every subcommand does with "--help" and "-h": its usage on standard output, exit 0.

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "runner/commands.h"

namespace sorbel {

bool asks_for_help(const Args& args) {
  return std::any_of(args.begin() + std::min<std::size_t>(2, args.size()), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

int print_usage(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  if (!usage.ends_with('\n')) std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace sorbel
