#pragma once
// The one explicit way to accept a new fingerprint for an XSD schema URI: the request checked
// against what the contract store can hold (xsd_store.h), the store updated, and the change
// recorded in the workspace's audit log with the fingerprint it replaced. Lives here rather
// than beside the store because the audit log sits above the document connectors.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace sorbel {

struct XsdAcceptRequest {
  std::filesystem::path workspace;
  std::optional<std::string> uri;
  std::optional<std::string> fingerprint;  // the SHA-256 a failed run reported
  std::optional<std::string> reason;       // "no reason supplied" when absent
};

struct XsdAcceptance {
  std::string uri;
  std::optional<std::string> previous;  // the fingerprint the URI had, none when new
  std::string accepted;
  std::string reason;
  // Whether this acceptance's own audit line was written: an older log file existing says
  // nothing about it.
  bool audited = false;
  std::filesystem::path audit_log;
};

// Checks the request, in this order: "--uri is required" (absent or empty), xsd_uri_refusal's
// texts, "--fingerprint must be a 64-character SHA-256 hex digest", "--reason may not contain
// newlines" (CR or LF); then stores the fingerprint (update_xsd_contract's error in its display
// form) and appends "xsd.contract.accept" on the URI with "{previous or 'none'} -> {accepted};
// reason: {reason}" to the audit log. A failed audit write does not undo the acceptance: it
// is reported in `audited` (and printed by the audit writer).
std::expected<XsdAcceptance, std::string> accept_xsd_contract(const XsdAcceptRequest& request);

// {"uri", "previous" (null when none), "accepted", "reason"} indented by two spaces, and a
// line break.
std::string xsd_acceptance_json(const XsdAcceptance& acceptance);
// For standard output: "{uri}: accepted {fingerprint}" and, when audited, "Recorded the
// acceptance in {log}"; each line ends in a line break.
std::string xsd_acceptance_text(const XsdAcceptance& acceptance);
// For standard error, only when the audit line could not be written: the warning that the
// change is in the store and NOT in the audit trail, ending in a line break.
std::optional<std::string> xsd_acceptance_warning(const XsdAcceptance& acceptance);

}  // namespace sorbel
