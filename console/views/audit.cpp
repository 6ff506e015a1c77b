#include "console/views/audit.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "engine/base/text.h"
#include "engine/records/audit_log.h"

namespace sorbel {

namespace {

std::optional<std::string> audit_view_filter_value(const ConsoleRequest& request, const char* name) {
  auto it = request.query.find(name);
  if (it == request.query.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool audit_view_all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::uint64_t audit_view_limit(std::optional<std::string_view> text) {
  if (!text) return kAuditViewDefaultLimit;
  auto value = parse_unsigned_decimal(*text, std::numeric_limits<std::uint64_t>::max());
  if (!value) {
    // Digits past 2^64 - 1 still ask for more than the cap.
    std::string_view digits = text->starts_with('+') ? text->substr(1) : *text;
    return audit_view_all_digits(digits) ? kAuditViewMaxLimit : kAuditViewDefaultLimit;
  }
  if (*value == 0) return 1;
  return std::min(*value, kAuditViewMaxLimit);
}

ConsoleResponse audit_view(const ConsoleRequest& request, ConsoleServerState& state) {
  AuditFilter filter;
  filter.actor = audit_view_filter_value(request, "actor");
  filter.outcome = audit_view_filter_value(request, "outcome");
  filter.action = audit_view_filter_value(request, "action");
  std::optional<std::string_view> limit;
  if (auto it = request.query.find("limit"); it != request.query.end()) limit = it->second;
  filter.limit = audit_view_limit(limit);

  auto page = read_audit_entries(state.workspace, filter);
  if (!page) return answer_json_error("500 Internal Server Error", page.error());
  Json entries = Json::array();
  for (const AuditEntry& entry : page->entries) entries.push_back(audit_entry_to_value(entry));
  Json body = Json::object();
  body["entries"] = std::move(entries);
  body["unreadable"] = page->unreadable;
  body["more"] = page->more;
  return answer_json(body);
}

}  // namespace sorbel
