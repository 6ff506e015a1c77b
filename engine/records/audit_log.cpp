/*
 * Appends audit entries to a workspace's log as JSON lines and reads the newest ones back through
 * a filter. Both writers fill an AuditEntry, encode it with serialize_audit_entry, create the
 * folder if needed and append the line; a failed step is printed and ends the call. Reading loads
 * the tail of the file, splits it into lines, then parses and filters them from last to first. The
 * file is what links the two directions, so the keys written and the keys parsed have to stay the
 * same.
 */
#include "engine/records/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/append_line.h"
#include "engine/base/program_label.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace {

// SORBEL_ACTOR / SORBEL_ACTOR_ROLE: the value exactly as set, or "-" when unset, not valid UTF-8
// or only white space.
std::string actor_variable(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not UTF-8 becomes "-" because serialize_audit_entry would otherwise fail and the
  // whole entry would be lost. The null test must come first: the others read the string.
  if (v == nullptr || !is_valid_utf8(v) || trim_unicode_space(v).empty()) return "-";
  return v;
}

// The line's text, or "-" for the console's entries without an identity.
std::string audit_role_text(const std::shared_ptr<const ConsoleIdentity>& identity) {
  return identity ? console_role_name(identity->role) : "-";
}

// One line of the file read as an entry: an object with the keys (others skipped, a key given
// twice refused) or an array of the values in field order. Nothing when the line is not one.
std::optional<AuditEntry> parse_audit_line(std::string_view line) {
  // The parser accepts a repeated key and keeps a single value, so a repeat has to be caught while
  // parsing; it can no longer be seen in the finished object.
  std::set<std::string> seen;
  bool duplicate = false;
  Json::parser_callback_t note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is a key of the outermost object; keys repeated inside a nested value do not count.
    if (event == Json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  Json value = Json::parse(line, note_keys, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  AuditEntry entry;
  // Same order as kKeys and as the array form. The loops below pair them by index, so a new
  // required field needs the same position in each.
  std::string* fields[] = {&entry.at,     &entry.actor,  &entry.role,
                           &entry.action, &entry.target, &entry.outcome};
  auto take_detail = [&](const Json& d) {
    if (d.is_null()) return true;
    if (!d.is_string()) return false;
    entry.detail = d.get<std::string>();
    return true;
  };
  if (value.is_object()) {
    static constexpr const char* kKeys[] = {"at", "actor", "role", "action", "target", "outcome"};
    for (std::size_t i = 0; i < 6; ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end() || !it->is_string()) return std::nullopt;
      *fields[i] = it->get<std::string>();
    }
    if (auto it = value.find("detail"); it != value.end() && !take_detail(*it)) return std::nullopt;
    return entry;
  }
  if (value.is_array()) {
    if (value.size() < 6 || value.size() > 7) return std::nullopt;
    for (std::size_t i = 0; i < 6; ++i) {
      if (!value[i].is_string()) return std::nullopt;
      *fields[i] = value[i].get<std::string>();
    }
    if (value.size() == 7 && !take_detail(value[6])) return std::nullopt;
    return entry;
  }
  return std::nullopt;
}

bool audit_entry_matches(const AuditEntry& entry, const AuditFilter& filter) {
  if (filter.actor && !iequals_ascii(entry.actor, *filter.actor)) return false;
  if (filter.outcome && !iequals_ascii(entry.outcome, *filter.outcome)) return false;
  // The added dot keeps the match at a family boundary: "admin" accepts "admin" and
  // "Admin.user.add" but not "administrator".
  if (filter.action && !iequals_ascii(entry.action, *filter.action) &&
      !ascii_lower(entry.action).starts_with(ascii_lower(*filter.action) + "."))
    return false;
  return true;
}

}  // namespace

// These words are stored in the log and are also what check_audit_outcome_filter accepts, so
// renaming one would make older lines unreachable by that filter.
const char* audit_outcome_name(AuditOutcome outcome) {
  switch (outcome) {
    case AuditOutcome::Allowed: return "allowed";
    case AuditOutcome::Denied: return "denied";
    case AuditOutcome::Unauthenticated: return "unauthenticated";
  }
  return "allowed";
}

std::filesystem::path audit_log_path(const std::filesystem::path& workspace) {
  return workspace / "logs" / "audit.ndjson";
}

Json audit_entry_to_value(const AuditEntry& entry) {
  Json value = Json::object();
  value["at"] = entry.at;
  value["actor"] = entry.actor;
  value["role"] = entry.role;
  value["action"] = entry.action;
  value["target"] = entry.target;
  value["outcome"] = entry.outcome;
  if (entry.detail) value["detail"] = *entry.detail;
  return value;
}

std::expected<std::string, std::string> serialize_audit_entry(const AuditEntry& entry) {
  const Json value = audit_entry_to_value(entry);
  // dump throws on a string that is not valid UTF-8; catching it here gives the writers an error
  // to print. Line breaks inside strings come out escaped, so the result stays one line.
  try {
    std::string out;
    out.reserve(128);
    out = value.dump();
    return out;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool record_audit_entry(const std::filesystem::path& workspace, std::string_view action,
                        std::string_view target, std::optional<std::string_view> detail) {
  // Filled by position in AuditEntry's member order; two swapped strings would still compile.
  AuditEntry entry{rfc3339_now(),        actor_variable("SORBEL_ACTOR"),
                   actor_variable("SORBEL_ACTOR_ROLE"), std::string(action),
                   std::string(target),  "allowed",
                   detail ? std::optional<std::string>(*detail) : std::nullopt};
  auto line = serialize_audit_entry(entry);
  if (!line) {
    std::fprintf(stderr, "sorbel: could not encode an audit entry: %s\n", line.error().c_str());
    return false;
  }
  std::filesystem::path path = audit_log_path(workspace);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // An existing folder makes create_directories return false with ec clear, so ec is tested and
  // not the result.
  if (ec) {
    std::fprintf(stderr, "sorbel: could not create %s: %s\n", path.parent_path().c_str(),
                 ec.message().c_str());
    return false;
  }
  if (auto appended = append_line_to_file(path, *line); !appended) {
    std::fprintf(stderr, "sorbel: could not write the audit log: %s\n", appended.error().c_str());
    return false;
  }
  return true;
}

// Takes the same steps as record_audit_entry but with the caller's outcome. It returns nothing, so
// a lost entry shows only on standard error.
void append_audit_entry(const std::filesystem::path& workspace,
                        const std::shared_ptr<const ConsoleIdentity>& identity,
                        std::string_view action, std::string_view target, AuditOutcome outcome,
                        std::optional<std::string_view> detail) {
  AuditEntry entry{rfc3339_now(),
                   identity ? identity->label : std::string("-"),
                   audit_role_text(identity),
                   std::string(action),
                   std::string(target),
                   audit_outcome_name(outcome),
                   detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt};
  auto line = serialize_audit_entry(entry);
  if (!line) {
    std::fprintf(stderr, "%s: could not encode an audit entry: %s\n", program_label().data(),
                 line.error().c_str());
    return;
  }
  std::filesystem::path path = audit_log_path(workspace);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    std::fprintf(stderr, "%s: could not write the audit log: %s\n", program_label().data(), ec.message().c_str());
    return;
  }
  if (auto appended = append_line_to_file(path, *line); !appended)
    std::fprintf(stderr, "%s: could not write the audit log: %s: %s\n", program_label().data(), path.c_str(),
                 appended.error().c_str());
}

std::expected<AuditPage, std::string> read_audit_entries(const std::filesystem::path& workspace,
                                                         const AuditFilter& filter) {
  std::filesystem::path path = audit_log_path(workspace);
  AuditPage page;
  // The file type is checked after opening, and without O_NONBLOCK opening a FIFO would wait for a
  // writer. O_NOCTTY keeps a terminal at this path from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return page;
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  struct stat st{};
  // Asked of the open descriptor, so type and size belong to the file being read even if the path
  // is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // A FIFO or device would block the reader or never end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", path.string()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // For a 5,000,000 byte file the read starts at 5,000,000 - 4,194,304 - 1 = 805,695. If that byte
  // is a line break, the first piece is empty and dropping it loses nothing; otherwise the piece
  // belongs to a line that began before the window.
  const bool windowed = size > kAuditReadWindowBytes;
  // One byte further back than the window, so that a line starting exactly at the window's
  // first byte is seen whole and survives the drop of the first (partial) line.
  std::uint64_t offset = windowed ? size - kAuditReadWindowBytes - 1 : 0;
  page.more = windowed;
  std::string bytes;
  bytes.resize(size - offset);
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so it continues from where it stopped. The total is
  // fixed beforehand, so lines appended during the read are left out.
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got,
                        static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes left over when the file ended early.
  bytes.resize(got);
  std::string text = utf8_lossy(bytes);

  // These are views into text, which must stay unchanged until the last loop has finished.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::size_t first = windowed && !lines.empty() ? 1 : 0;
  // Starts at the end for newest first; keeping i one above the index stops the unsigned count
  // from wrapping below zero.
  for (std::size_t i = lines.size(); i > first; --i) {
    std::string_view line = lines[i - 1];
    if (trim_unicode_space(line).empty()) continue;
    auto entry = parse_audit_line(line);
    if (!entry) {
      ++page.unreadable;
      continue;
    }
    if (!audit_entry_matches(*entry, filter)) continue;
    // Tested after the match, so this sets more only when a further matching entry exists: with
    // limit 2, the third match sets it and stops. Lines older than that are not parsed or counted
    // as unreadable.
    if (filter.limit != 0 && page.entries.size() >= filter.limit) {
      page.more = true;
      break;
    }
    page.entries.push_back(std::move(*entry));
  }
  return page;
}

}  // namespace sorbel
