#pragma once
// src.xml: XML documents into rows of the node's table, from the one document its path names
// (path mode) or from the documents its upstream rows name (documents mode), optionally typed
// by declared columns or by an XSD schema set checked against the workspace's accepted
// fingerprint of that set.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

struct XmlSourceSettings {
  std::string node_id;
  std::string path;
  std::string row_path;
  std::string xsd_path;
  std::string xsd_change_policy = "warn";
  // The upstream-document options; documents mode when they name an input relation.
  DocumentInputOptions input;
  std::string on_error = "fail";
  std::optional<std::vector<Column>> columns;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> key_passphrase;
  std::optional<std::string> host_fingerprint;
  std::uint64_t batch_rows = 250000;
};

// The settings record the plan carries (the inverse of xml_source_settings_to_json).
Result<XmlSourceSettings> xml_source_settings_from_json(const Json& settings);
Json xml_source_settings_to_json(const XmlSourceSettings& settings);

// The executor. Summary: "xml: materialized {} rows into {}{}{}".
Result<std::string> run_xml_source(const NativeCall& call);

}  // namespace sorbel
