/*
 * Turns the argument list of a headless run into one RunOptions value, walking it once from left
 * to right. The loop in parse_run_args handles the plain switches itself; for a flag with a value,
 * run_flag_takes_value recognises it, next_flag_value moves the index onto the value and
 * apply_run_flag stores it. A watermark type and its edit arrive as separate flags, so the type
 * waits in a local of parse_run_args that apply_run_flag fills and empties by reference. The first
 * refusal ends the parse and its text goes back to the caller.
 */
#include "runner/run_args.h"

#include <algorithm>
#include <charconv>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/context/process_env.h"

namespace sorbel {

namespace {

// Flags whose value is kept as given.
constexpr std::pair<std::string_view, std::optional<std::filesystem::path> RunOptions::*> kPathFlags[] = {
    {"--pipeline", &RunOptions::pipeline},
    {"--workspace", &RunOptions::workspace},
    {"--duckdb", &RunOptions::duckdb},
    {"--log-dir", &RunOptions::log_dir},
    {"--verify-manifest", &RunOptions::verify_manifest},
};
constexpr std::pair<std::string_view, std::optional<std::string> RunOptions::*> kTextFlags[] = {
    {"--name", &RunOptions::name},
    {"--target", &RunOptions::target},
};
// Resource-budget flags reach DuckDB and every child through the environment.
constexpr std::pair<std::string_view, const char*> kBudgetFlags[] = {
    {"--memory-limit", "SORBEL_MEMORY_LIMIT"},
    {"--threads", "SORBEL_THREADS"},
    {"--temp-dir", "SORBEL_TEMP_DIR"},
    {"--max-temp-size", "SORBEL_MAX_TEMP_DIR_SIZE"},
};

// Must agree with apply_run_flag. A flag accepted here without a table row or a branch there would
// swallow its value and change nothing.
bool run_flag_takes_value(std::string_view flag) {
  for (const auto& [name, member] : kPathFlags)
    if (flag == name) return true;
  for (const auto& [name, member] : kTextFlags)
    if (flag == name) return true;
  for (const auto& [name, variable] : kBudgetFlags)
    if (flag == name) return true;
  return one_of(flag, {"--watermark-type", "--set-watermark", "--set-snapshot",
                       "--clear-watermark", "--param"});
}

// Applies one flag that run_flag_takes_value accepts. `pending_type` is the SQL type the next
// --set-watermark takes.
std::expected<void, std::string> apply_run_flag(RunOptions& o, std::string_view flag,
                                                const std::string& v,
                                                std::optional<std::string>& pending_type) {
  const auto eq = v.find('=');
  if (flag == "--set-watermark") {
    if (eq == std::string::npos)
      return std::unexpected("--set-watermark expects node=value, got '" + v + "'");
    // The split is at the first '=', so "orders=a=b" sets node "orders" to "a=b".
    o.set_watermarks.push_back({v.substr(0, eq), v.substr(eq + 1), std::move(pending_type)});
    // Moving from an optional leaves it engaged, so without this reset the next --set-watermark
    // would receive an emptied type instead of none.
    pending_type.reset();
  } else if (flag == "--set-snapshot") {
    if (eq == std::string::npos)
      return std::unexpected("--set-snapshot expects node=id, got '" + v + "'");
    std::string raw = v.substr(eq + 1);
    std::string digits(trim_view(raw));
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole trimmed text has to be an unsigned 64-bit number: " 42 " gives 42, while "42x"
    // stops before the end, "-1" has no digits to read and a value above the 64-bit range sets ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return std::unexpected("--set-snapshot id must be a number, got '" + raw + "'");
    o.set_snapshots.push_back({v.substr(0, eq), id});
  } else if (flag == "--param") {
    // Spaces are trimmed from the name but kept in the value: "day = x" stores " x" under "day".
    std::string name = eq == std::string::npos ? std::string() : std::string(trim_view(v.substr(0, eq)));
    if (eq == std::string::npos || name.empty())
      return std::unexpected("--param takes NAME=VALUE, got '" + v + "'");
    if (o.params.contains(name)) return std::unexpected("--param " + name + " is given more than once");
    o.params.emplace(name, v.substr(eq + 1));
  } else if (flag == "--watermark-type") {
    pending_type = v;
  } else if (flag == "--clear-watermark") {
    o.clear_watermarks.push_back(v);
  }
  // These lookups run for every flag, but those handled by the branches above are in none of the
  // tables. A repeated path or text flag keeps its last value.
  for (const auto& [name, member] : kPathFlags)
    if (flag == name) o.*member = v;
  for (const auto& [name, member] : kTextFlags)
    if (flag == name) o.*member = v;
  for (const auto& [name, variable] : kBudgetFlags)
    if (flag == name) set_env_var(variable, v);
  return {};
}

}  // namespace

std::expected<std::string, std::string> next_flag_value(std::span<const std::string> args,
                                                        std::size_t& i) {
  const std::string& flag = args[i];
  if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
  ++i;
  return args[i];
}

std::expected<RunArgsParse, std::string> parse_run_args(std::span<const std::string> args) {
  RunArgsParse out;
  RunOptions& o = out.options;
  std::optional<std::string> pending_type;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Returns at once, so arguments after the help flag are not checked and a watermark type still
    // waiting is no error.
    if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    }
    if (a == "--version") {
      out.version = true;
      return out;
    }
    if (a == "--no-cache") {
      set_env_var("SORBEL_NO_CACHE", "1");
    } else if (a == "--list-watermarks") {
      o.list_watermarks = true;
    } else if (a == "--manifest") {
      o.write_manifest = true;
    } else if (a == "--progress") {
      o.progress = true;
    } else if (run_flag_takes_value(a)) {
      // Advances i onto the value, so the loop's own ++i then reaches the next flag. The reference
      // a was bound before that and still names the flag.
      auto v = next_flag_value(args, i);
      if (!v) return std::unexpected(v.error());
      if (auto applied = apply_run_flag(o, a, *v, pending_type); !applied)
        return std::unexpected(applied.error());
    } else if (o.pipeline || (!a.empty() && a.front() == '-')) {
      return std::unexpected("unknown argument: " + a);
    } else {
      o.pipeline = a;
    }
  }
  // A type written after its --set-watermark belongs to it: the flags may come in any order.
  if (pending_type) {
    // Searches from the back: after "--set-watermark a=1 --set-watermark b=2 --watermark-type
    // DATE", b gets DATE and a stays untyped.
    auto untyped = std::find_if(o.set_watermarks.rbegin(), o.set_watermarks.rend(),
                                [](const WatermarkEdit& e) { return !e.sql_type; });
    if (untyped == o.set_watermarks.rend())
      return std::unexpected("--watermark-type " + *pending_type + " has no --set-watermark to apply to");
    untyped->sql_type = std::move(pending_type);
  }
  return out;
}

}  // namespace sorbel
