#pragma once
// The `xsd list` answers over the workspace's accepted XSD contracts (xsd_store.h), and the
// check that the named workspace is a folder before anything is read or written there.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/connectors/documents/xml/xsd_store.h"

namespace sorbel {

// "{workspace} is not a directory. Name the workspace with --workspace." unless the path names
// a folder (through links); none when it does.
std::optional<std::string> xsd_workspace_refusal(const std::filesystem::path& workspace);

// [{"uri", "fingerprint"}...] in store order, indented by two spaces, and a line break.
std::string xsd_contracts_json(const std::vector<XsdContract>& contracts);
// "{uri} {fingerprint}" per contract, or "no accepted XSD contracts under {store file}" when
// there is none; every line ends in a line break.
std::string xsd_contracts_text(const std::filesystem::path& workspace,
                               const std::vector<XsdContract>& contracts);

}  // namespace sorbel
