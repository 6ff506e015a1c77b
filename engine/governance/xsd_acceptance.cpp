/*
 * Checks a request, replaces the fingerprint in the contract store, then records the change in the
 * audit log. The resulting XsdAcceptance carries all that the three rendering functions need, so
 * they read neither the store nor the log. A caller that shows the text should also show the
 * warning, since the text says nothing about a failed audit write.
 */
#include "engine/governance/xsd_acceptance.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/connectors/documents/xml/xsd_store.h"
#include "engine/records/audit_log.h"

namespace sorbel {

std::expected<XsdAcceptance, std::string> accept_xsd_contract(const XsdAcceptRequest& request) {
  if (!request.uri || request.uri->empty()) return std::unexpected(std::string("--uri is required"));
  if (auto refusal = xsd_uri_refusal(*request.uri)) return std::unexpected(std::move(*refusal));
  // All checks come before the store is touched, so a refused request leaves both the contract and
  // the audit log unchanged.
  if (!request.fingerprint || !is_xsd_fingerprint(*request.fingerprint))
    return std::unexpected(std::string("--fingerprint must be a 64-character SHA-256 hex digest"));
  std::string reason = request.reason.value_or("no reason supplied");
  // The reason becomes part of the audit line, so it has to stay on one line itself.
  if (reason.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(std::string("--reason may not contain newlines"));

  // Two layers: the outer one tells whether the update worked, the inner optional holds the
  // replaced fingerprint and is empty for a new URI.
  auto previous = update_xsd_contract(request.workspace, *request.uri, *request.fingerprint);
  if (!previous) return std::unexpected(previous.error().display());
  XsdAcceptance acceptance;
  acceptance.uri = *request.uri;
  acceptance.previous = std::move(*previous);
  acceptance.accepted = *request.fingerprint;
  acceptance.reason = std::move(reason);
  acceptance.audit_log = audit_log_path(request.workspace);
  // Runs after the update because the entry names the replaced fingerprint, which only the update
  // returns.
  acceptance.audited = record_audit_entry(
      request.workspace, "xsd.contract.accept", acceptance.uri,
      fmt::format("{} -> {}; reason: {}", acceptance.previous.value_or("none"), acceptance.accepted,
                  acceptance.reason));
  return acceptance;
}

std::string xsd_acceptance_json(const XsdAcceptance& acceptance) {
  Json doc = Json::object();
  doc["uri"] = acceptance.uri;
  doc["previous"] = acceptance.previous ? Json(*acceptance.previous) : Json(nullptr);
  doc["accepted"] = acceptance.accepted;
  doc["reason"] = acceptance.reason;
  return json_to_pretty(doc) + "\n";
}

std::string xsd_acceptance_text(const XsdAcceptance& acceptance) {
  std::string out = fmt::format("{}: accepted {}\n", acceptance.uri, acceptance.accepted);
  if (acceptance.audited)
    out += fmt::format("Recorded the acceptance in {}\n", acceptance.audit_log.string());
  return out;
}

std::optional<std::string> xsd_acceptance_warning(const XsdAcceptance& acceptance) {
  if (acceptance.audited) return std::nullopt;
  return fmt::format(
      "warning: the contract was accepted, but nothing could be written to the audit log at {}. "
      "The change is in the store and is NOT in the audit trail.\n",
      acceptance.audit_log.string());
}

}  // namespace sorbel
