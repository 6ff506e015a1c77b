// `audit`: who did what through the management console, newest first, from the workspace's
// audit log.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/records/audit_log.h"
#include "runner/commands.h"
#include "runner/run_args.h"

namespace sorbel {

namespace {

constexpr std::string_view kAuditUsage =
    "sorbel-runner audit - who did what through the management console\n"
    "\n"
    "USAGE:\n"
    "    sorbel-runner audit [--workspace <dir>] [--actor <name>]\n"
    "                        [--outcome allowed|denied|unauthenticated]\n"
    "                        [--action <name>] [--limit <n>] [--json]\n"
    "\n"
    "Reads <workspace>/logs/audit.ndjson, newest first. Default limit 50;\n"
    "--limit 0 shows everything the read reaches.\n"
    "\n"
    "--action takes a whole name (schedule.write) or a prefix (schedule).\n"
    "\n"
    "Refusals are in here as well as successes, so\n"
    "    sorbel-runner audit --outcome denied\n"
    "is the one that shows somebody reaching for what they do not have.\n";

// Applies only when --limit is absent. An explicit 0 is passed on as it is and means no limit, so
// 0 cannot double as "not given".
constexpr std::uint64_t kDefaultAuditLimit = 50;
// Keeps one very long actor name from widening the column for every row.
constexpr std::size_t kWhoColumnMax = 40;

struct AuditArgs {
  std::string workspace = ".";
  AuditFilter filter;
  bool json = false;
};


// Flags may come in any order, and a repeated one overwrites the earlier value. The first bad
// argument ends the parse with its message, so the caller gets either a full set of options or
// none.
std::expected<AuditArgs, std::string> parse_audit_args(std::span<const std::string> args) {
  AuditArgs parsed;
  parsed.filter.limit = kDefaultAuditLimit;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--workspace" || arg == "--actor" || arg == "--action" || arg == "--outcome" ||
        arg == "--limit") {
      auto value = next_flag_value(args, i);
      if (!value) return std::unexpected(value.error());
      if (arg == "--workspace") {
        parsed.workspace = *value;
      } else if (arg == "--actor") {
        parsed.filter.actor = *value;
      } else if (arg == "--action") {
        parsed.filter.action = *value;
      } else if (arg == "--outcome") {
        // Lowered for the comparison only, so "Denied" is accepted; the filter and the error
        // message get the text as it was typed.
        const std::string lowered = ascii_lower(*value);
        if (lowered != "allowed" && lowered != "denied" && lowered != "unauthenticated")
          return std::unexpected(fmt::format(
              "unknown outcome '{}': expected allowed, denied or unauthenticated", *value));
        parsed.filter.outcome = *value;
      } else {
        auto limit = parse_unsigned_decimal(*value);
        if (!limit) return std::unexpected(std::string("--limit needs a number"));
        parsed.filter.limit = *limit;
      }
    } else if (arg == "--json") {
      parsed.json = true;
    } else {
      return std::unexpected(fmt::format("unknown argument: {}", arg));
    }
  }
  return parsed;
}

// The first 19 characters of an RFC 3339 time ("2025-03-04T05:06:07"), unless that would cut a
// character in two, with its "T" shown as a space.
std::string audit_time_column(std::string_view at) {
  // The length is tested for exactly 19 before at[19] is looked at, as that byte does not exist in
  // a 19-byte text. "2025-03-04T05:06:07.123Z" gives "2025-03-04 05:06:07"; a shorter text is kept
  // whole.
  std::string shown(at.size() >= 19 && (at.size() == 19 || !utf8_continuation(
                                                               static_cast<unsigned char>(at[19])))
                        ? at.substr(0, 19)
                        : at);
  std::replace(shown.begin(), shown.end(), 'T', ' ');
  return shown;
}

// `text` followed by spaces up to `width` characters; longer texts stay whole.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  // Counts characters, not bytes, so that accented names line up. The comparison below also guards
  // the subtraction, which is unsigned and would wrap for a text longer than the column.
  const std::size_t chars = utf8_count(text);
  if (chars < width) out.append(width - chars, ' ');
}

// Needs two passes, since the width of the second column depends on all entries. The 3 stands for
// the space and the two brackets around the role: "ann" with role "admin" takes 3 + 5 + 3 = 11. A
// text beyond its width pushes only its own row to the right. The target comes last and unpadded,
// as its length has no bound.
std::string audit_table(const AuditPage& page) {
  std::size_t who_width = 0;
  for (const AuditEntry& e : page.entries)
    who_width = std::max(who_width, e.actor.size() + e.role.size() + 3);
  who_width = std::min(who_width, kWhoColumnMax);
  std::string out;
  for (const AuditEntry& e : page.entries) {
    append_padded(out, audit_time_column(e.at), 20);
    out += ' ';
    append_padded(out, fmt::format("{} ({})", e.actor, e.role), who_width);
    out += ' ';
    append_padded(out, e.outcome, 16);
    out += ' ';
    append_padded(out, e.action, 22);
    out += ' ';
    out += e.target;
    out += '\n';
  }
  return out;
}

std::string audit_page_json(const AuditPage& page) {
  Json entries = Json::array();
  for (const AuditEntry& e : page.entries) {
    Json entry = Json::object();
    entry["at"] = e.at;
    entry["actor"] = e.actor;
    entry["role"] = e.role;
    entry["action"] = e.action;
    entry["target"] = e.target;
    entry["outcome"] = e.outcome;
    // Left out when absent, not written as null, so readers have to test for the key.
    if (e.detail) entry["detail"] = *e.detail;
    entries.push_back(std::move(entry));
  }
  Json doc = Json::object();
  doc["entries"] = std::move(entries);
  // These two carry what the table output says in its closing notes, so that JSON output stays one
  // parseable document.
  doc["unreadable"] = page.unreadable;
  doc["more"] = page.more;
  return json_to_pretty(doc) + "\n";
}

// Writes by length, because a string_view need not end in a null byte.
void audit_print(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int run_audit_command(const Args& args) {
  std::span<const std::string> rest(args);
  // Drops the program name and the subcommand. The min matters for a shorter argument list: a
  // subspan that starts past the end is undefined.
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  // Help only as the first argument: anywhere else it is an unknown argument.
  if (!rest.empty() && (rest[0] == "-h" || rest[0] == "--help")) {
    audit_print(stdout, kAuditUsage);
    return 0;
  }
  auto parsed = parse_audit_args(rest);
  if (!parsed) {
    audit_print(stderr, fmt::format("sorbel-runner: {}\n", parsed.error()));
    return 2;
  }
  auto page = read_audit_entries(parsed->workspace, parsed->filter);
  if (!page) {
    audit_print(stderr, fmt::format("sorbel-runner: {}\n", page.error()));
    return 2;
  }
  // Comes before the empty check, so a search without matches still prints a document, with an
  // empty "entries" array, and not a sentence.
  if (parsed->json) {
    audit_print(stdout, audit_page_json(*page));
    return 0;
  }
  const std::filesystem::path log = audit_log_path(parsed->workspace);
  if (page->entries.empty()) {
    std::error_code ec;
    // Tells a filter that matched nothing from a log that was never written. With the error code
    // overload a failed lookup does not throw; it counts as no log.
    if (std::filesystem::exists(log, ec))
      audit_print(stdout, fmt::format("Nothing in {} matches.\n", log.string()));
    else
      audit_print(stdout, fmt::format("No {} yet. The console writes one the first time somebody "
                                    "signs in or is refused.\n",
                                    log.string()));
    return 0;
  }
  audit_print(stdout, audit_table(*page));
  if (page->more) audit_print(stdout, "\nOlder entries exist. Raise --limit to see further back.\n");
  // Goes to stderr so that a redirected table holds no such note. Skipped lines do not change the
  // exit code.
  if (page->unreadable != 0)
    audit_print(stderr, fmt::format("\n{} line(s) could not be read and were skipped.\n",
                                  page->unreadable));
  return 0;
}

}  // namespace sorbel
