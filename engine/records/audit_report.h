#pragma once
// What the `audit` command shows of the workspace's audit log: the newest matching entries as a
// table or a JSON document, and the lines that say why nothing is shown.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/records/audit_log.h"

namespace sorbel {

// Refuses an outcome filter that is not one of the outcomes, compared ignoring ASCII case:
// "unknown outcome '{value}': expected allowed, denied or unauthenticated".
std::expected<void, std::string> check_audit_outcome_filter(std::string_view value);

struct AuditAnswer {
  AuditPage page;
  std::filesystem::path log;  // audit_log_path of the workspace
  bool log_exists = false;    // looked at after the read
};

// read_audit_entries with its errors, and whether the log file exists.
std::expected<AuditAnswer, std::string> run_audit_query(const std::filesystem::path& workspace,
                                                        const AuditFilter& filter);

// {"entries": [...], "unreadable", "more"}, each entry's keys in field order ("detail" only when
// present), indented by two spaces, then a line break.
std::string audit_page_json(const AuditPage& page);

// For standard output: a line per entry (time to the second with a space for its "T", "actor
// (role)" in a column as wide as the widest up to 40 characters, outcome, action, target),
// then "Older entries exist. ..." after a blank line when there are more. With no entries:
// "Nothing in {log} matches." when the log exists, else the line saying none has been written.
std::string audit_answer_text(const AuditAnswer& answer);

// For standard error after the text: "{n} line(s) could not be read and were skipped." after a
// blank line; empty when every line read. Only with entries shown.
std::string audit_unreadable_note(const AuditAnswer& answer);

}  // namespace sorbel
