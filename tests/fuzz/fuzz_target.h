#pragma once
// One fuzz target: the inputs it starts from, the grammar tokens its mutations insert, and the
// check that runs one input through the code under test. The driver (fuzz_main.cpp) is shared
// by every target; a target only says what a right answer looks like.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel::fuzz {

// What a target tells the driver about the answers it saw, for the run's statistics.
class FuzzReport {
 public:
  virtual ~FuzzReport() = default;
  // The code under test answered an input with this error text (an expected refusal).
  virtual void error_text(std::string_view text) = 0;
};

struct FuzzTarget {
  std::string_view name;
  // Inputs besides the corpus files; the driver runs every seed unchanged first.
  std::vector<std::string> (*builtin_seeds)();
  // Fragments of the target's grammar that mutations insert, beside the common ones.
  std::span<const std::string_view> tokens;
  // Runs one input: nullopt when every checked property holds, otherwise what went wrong. A
  // crash or sanitizer report ends the process instead.
  std::optional<std::string> (*check)(std::string_view input, FuzzReport& report);
};

const FuzzTarget& doc_fuzz_target();
const FuzzTarget& placeholders_fuzz_target();
const FuzzTarget& sql_screen_fuzz_target();
const FuzzTarget& splitter_fuzz_target();
const FuzzTarget& sql_fill_fuzz_target();
const FuzzTarget& cron_fuzz_target();
const FuzzTarget& mcp_lines_fuzz_target();
const FuzzTarget& console_request_fuzz_target();
const FuzzTarget& editor_request_fuzz_target();
const FuzzTarget& secrecy_fuzz_target();

}  // namespace sorbel::fuzz
