/*
 * Turns a query over the audit log into printable text: a padded table, a JSON document, or a
 * sentence when there is nothing to list. run_audit_query comes first; its AuditAnswer feeds the
 * two plain-text functions, while audit_page_json needs just the page inside it. Table fields pass
 * through an escaping helper before their width is measured, so the padding matches what is shown.
 * No state is kept between calls.
 */
#include "engine/records/audit_report.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// Keeps one long name from widening the column for every row.
constexpr std::size_t kAuditWhoColumnMax = 40;

// The first 19 characters of an RFC 3339 time ("2025-03-04T05:06:07"), unless that would cut a
// character in two, with its "T" shown as a space.
std::string audit_time_column(std::string_view at) {
  // Byte 19 is looked at only when the text is longer than 19 bytes. "2025-03-04T05:06:07+00:00"
  // becomes "2025-03-04 05:06:07"; a shorter text is kept whole.
  std::string shown(at.size() >= 19 && (at.size() == 19 || !utf8_continuation(
                                                               static_cast<unsigned char>(at[19])))
                        ? at.substr(0, 19)
                        : at);
  std::replace(shown.begin(), shown.end(), 'T', ' ');
  return shown;
}

// Any entry field can come from outside (a console user's name, a target path), so control
// characters are shown as escapes: a terminal never receives them to act on.
std::string audit_shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, the bytes of a multi-byte character are negative and would compare
    // below 0x20 and be escaped. Byte 0x1B comes out as the four characters \x1b.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(ch);
  }
  return out;
}

// `text` (control characters escaped) followed by spaces up to `width` characters; longer texts
// stay whole.
void append_audit_padded(std::string& out, std::string_view raw, std::size_t width) {
  // Escaped before counting, since one control byte grows to four characters.
  const std::string text = audit_shown(raw);
  out += text;
  const std::size_t chars = utf8_count(text);
  if (chars < width) out.append(width - chars, ' ');
}

std::string audit_table(const AuditPage& page) {
  std::size_t who_width = 0;
  for (const AuditEntry& e : page.entries)
    who_width = std::max(who_width, e.actor.size() + e.role.size() + 3);
  // The 3 added above covers " (" and ")": "ana" with "admin" needs 3 + 5 + 3 = 11. Longer texts
  // than the cap push their own row's later columns right.
  who_width = std::min(who_width, kAuditWhoColumnMax);
  std::string out;
  for (const AuditEntry& e : page.entries) {
    append_audit_padded(out, audit_time_column(e.at), 20);
    out += ' ';
    append_audit_padded(out, fmt::format("{} ({})", e.actor, e.role), who_width);
    out += ' ';
    append_audit_padded(out, e.outcome, 16);
    out += ' ';
    append_audit_padded(out, e.action, 22);
    out += ' ';
    out += audit_shown(e.target);
    out += '\n';
  }
  return out;
}

}  // namespace

std::expected<void, std::string> check_audit_outcome_filter(std::string_view value) {
  const std::string lowered = ascii_lower(value);
  // Comparing with audit_outcome_name keeps the filter and the log on one spelling; "Denied"
  // passes, an empty value is refused.
  for (AuditOutcome outcome :
       {AuditOutcome::Allowed, AuditOutcome::Denied, AuditOutcome::Unauthenticated})
    if (lowered == audit_outcome_name(outcome)) return {};
  return std::unexpected(
      fmt::format("unknown outcome '{}': expected allowed, denied or unauthenticated", value));
}

std::expected<AuditAnswer, std::string> run_audit_query(const std::filesystem::path& workspace,
                                                        const AuditFilter& filter) {
  auto page = read_audit_entries(workspace, filter);
  if (!page) return std::unexpected(page.error());
  AuditAnswer answer;
  answer.page = std::move(*page);
  answer.log = audit_log_path(workspace);
  std::error_code ec;
  // With ec passed, a lookup that fails gives false instead of throwing.
  answer.log_exists = std::filesystem::exists(answer.log, ec);
  return answer;
}

std::string audit_page_json(const AuditPage& page) {
  Json entries = Json::array();
  for (const AuditEntry& e : page.entries) entries.push_back(audit_entry_to_value(e));
  Json doc = Json::object();
  doc["entries"] = std::move(entries);
  doc["unreadable"] = page.unreadable;
  doc["more"] = page.more;
  return json_to_pretty(doc) + "\n";
}

std::string audit_answer_text(const AuditAnswer& answer) {
  if (answer.page.entries.empty()) {
    if (answer.log_exists) return fmt::format("Nothing in {} matches.\n", answer.log.string());
    return fmt::format(
        "No {} yet. The console writes one the first time somebody signs in or is refused.\n",
        answer.log.string());
  }
  std::string out = audit_table(answer.page);
  if (answer.page.more) out += "\nOlder entries exist. Raise --limit to see further back.\n";
  return out;
}

std::string audit_unreadable_note(const AuditAnswer& answer) {
  // With no entries shown the result is empty even if the unreadable count is above zero.
  if (answer.page.entries.empty() || answer.page.unreadable == 0) return {};
  return fmt::format("\n{} line(s) could not be read and were skipped.\n", answer.page.unreadable);
}

}  // namespace sorbel
