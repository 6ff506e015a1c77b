#pragma once
// The workspace's audit log, <workspace>/logs/audit.ndjson: one compact JSON object per line,
// oldest first, only ever appended to. Two writers share the file and its line format: the
// engine's governed changes (`record_audit_entry`: actor and role from SORBEL_ACTOR and
// SORBEL_ACTOR_ROLE, outcome "allowed") and the console's gate, sign-in and claim routes
// (`append_audit_entry`). `read_audit_entries` reads the newest entries back for the `audit`
// command and the console.
//
// Writing never fails the operation being logged: a failure is printed on standard error
// ("sorbel: ..." from the engine's writer, "sorbel-runner: ..." from the console's) and
// swallowed. No lock is taken: each line goes out in one append-mode write, so concurrent
// writers interleave whole lines.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/records/forms/identity_forms.h"

namespace sorbel {

// One line of the log; the fields in the order the line writes them.
struct AuditEntry {
  std::string at;       // RFC 3339 UTC with +00:00; not checked when read
  std::string actor;    // "-" when there is none
  std::string role;     // "viewer", "operator", "admin", or "-"
  std::string action;   // dotted lower-case name, family first ("retention.prune")
  std::string target;
  std::string outcome;  // "allowed", "denied" or "unauthenticated"
  std::optional<std::string> detail;  // the key is left out when absent
  bool operator==(const AuditEntry&) const = default;
};

enum class AuditOutcome { Allowed, Denied, Unauthenticated };

// "allowed", "denied", "unauthenticated".
const char* audit_outcome_name(AuditOutcome outcome);

// Who a console request acts as: what the audit log records of a signed-in identity.
struct ConsoleIdentity {
  std::string label;
  ConsoleRole role = ConsoleRole::Viewer;
};

// <workspace>/logs/audit.ndjson; touches nothing.
std::filesystem::path audit_log_path(const std::filesystem::path& workspace);

// The entry as a JSON object, keys in field order, "detail" only when present: the log's line
// and the `audit --json` listing show an entry alike.
Json audit_entry_to_value(const AuditEntry& entry);

// The entry as one compact JSON object (audit_entry_to_value). The error is the JSON writer's
// (text that is not UTF-8).
std::expected<std::string, std::string> serialize_audit_entry(const AuditEntry& entry);

// The engine's writer, called after a governed change has succeeded. true when the line was
// appended; false after a failure, which has been printed.
bool record_audit_entry(const std::filesystem::path& workspace, std::string_view action,
                        std::string_view target, std::optional<std::string_view> detail = {});

// The console's writer: actor and role from the identity, "-" for both without one; a detail
// only when given (a run's parameters, masked by the caller).
void append_audit_entry(const std::filesystem::path& workspace,
                        const std::shared_ptr<const ConsoleIdentity>& identity,
                        std::string_view action, std::string_view target, AuditOutcome outcome,
                        std::optional<std::string_view> detail = std::nullopt);

struct AuditFilter {
  std::optional<std::string> actor;    // equal, ignoring ASCII case
  std::optional<std::string> outcome;  // equal, ignoring ASCII case
  std::optional<std::string> action;   // this action or its family ("admin" -> "admin.x.y")
  std::uint64_t limit = 0;             // 0: no limit
};

struct AuditPage {
  std::vector<AuditEntry> entries;  // newest first
  std::uint64_t unreadable = 0;     // lines in the read window that are not an entry
  bool more = false;  // older entries may exist: the file exceeds the window or the limit hit
};

// How much of the end of the file one read looks at.
inline constexpr std::uint64_t kAuditReadWindowBytes = 4 * 1024 * 1024;

// The newest matching entries within the last kAuditReadWindowBytes (plus one byte) of the file.
// A missing file is an empty page. Errors: "{path}: {reason}" when the file cannot be opened,
// the system's text when its size, a seek or the read fails.
std::expected<AuditPage, std::string> read_audit_entries(const std::filesystem::path& workspace,
                                                         const AuditFilter& filter);

}  // namespace sorbel
