#include "engine/plan/compilers/documents/xml_compiler.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/base/reach/value_guard.h"
#include "engine/base/text.h"
#include "engine/doc/doc_writer.h"
#include "engine/doc/node_props.h"
#include "engine/context/remote/sftp_url.h"
#include "engine/plan/compilers/documents/input_settings.h"
#include "engine/plan/compilers/native_reach.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

Json xml_text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A key file larger than this is not a key; the stage goes on without one.
constexpr std::streamsize kMaxKeyFileBytes = 1 << 20;

std::optional<std::string> read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(kMaxKeyFileBytes) + 1, '\0');
  in.read(text.data(), kMaxKeyFileBytes + 1);
  if (in.bad() || in.gcount() > kMaxKeyFileBytes) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

Result<Json> xml_source_settings(std::string_view component_id, const PipelineNode& node, const Json& props,
                                 const std::optional<std::string>& upstream) {
  const std::string path = prop_non_empty_text(props, "path").value_or("");
  if (path.empty() && !upstream)
    return config_error(fmt::format("{}: needs either a path or an upstream relation naming the documents to read", component_id));
  std::string xsd_path;
  if (const Json* x = find_prop(props, "xsdPath"); x != nullptr && x->is_string()) xsd_path = x->get<std::string>();
  std::string policy = "warn";
  if (auto p = prop_non_blank_text(props, "xsdChangePolicy")) policy = *p;
  std::string on_error = "fail";
  if (auto e = prop_non_blank_text(props, "onError")) on_error = *e;
  std::uint64_t batch_rows = prop_u64_or_zero(props, "batchRows");
  if (batch_rows == 0) batch_rows = 250000;
  std::string row_path;
  if (auto r = prop_non_empty_text(props, "rowPath")) {
    row_path = *r;
  } else if (const Json* r2 = find_prop(props, "rootPath"); r2 != nullptr && r2->is_string()) {
    row_path = r2->get<std::string>();
  }
  std::optional<std::string> private_key = prop_non_empty_text(props, "privateKey");
  const char* key_source = "privateKey";
  if (auto key_path = prop_non_empty_text(props, "privateKeyPath")) {
    // Read now, while the plan is built; declared whenever it is named.
    declare_local_path(*key_path, ReachAccess::Read, ReachShape::File, "privateKeyPath");
    if (!private_key) {
      private_key = read_key_file(*key_path);
      key_source = "privateKeyPath";
    }
  }
  const DocumentInputOptions input = document_input_options(props, upstream);
  // The document the node names (whenever it is given): a web page fetched with nothing
  // secret, an SFTP file with the node's password or key, else a local file; the schema, local
  // or on the web (the schemas it includes are read inside its folder, or on its host). Rows
  // name their own documents, reached with the node's access.
  if (!path.empty()) {
    std::string credential = prop_non_empty_text(props, "password") ? "password" : "";
    if (private_key) credential += std::string(credential.empty() ? "" : ", ") + key_source;
    if (ascii_lower(path.substr(0, 7)) == "sftp://") {
      if (auto url = parse_sftp_url(path)) declare_host(fmt::format("sftp://{}:{}", url->host, url->port), "path", credential);
    } else {
      declare_location(path, ReachAccess::Read, ReachShape::File, "path", RemoteAccessOptions{}, LocationForms{.web = true});
    }
  }
  // The schema's location is trimmed, and only a lower-case scheme names a web address there.
  if (const std::string_view schema = trim_view(xsd_path); !schema.empty()) {
    if (schema.starts_with("http://") || schema.starts_with("https://")) declare_host(schema, "xsdPath");
    else declare_local_path(schema, ReachAccess::Read, ReachShape::File, "xsdPath");
  }
  declare_s3_store(input.remote);
  Json s = Json::object();
  s["node_id"] = node.id;
  s["path"] = path;
  s["row_path"] = row_path;
  s["input"] = document_input_to_json(input);
  s["on_error"] = on_error;
  s["xsd_path"] = xsd_path;
  s["xsd_change_policy"] = policy;
  s["batch_rows"] = batch_rows;
  s["password"] = xml_text_or_null(prop_non_empty_text(props, "password"));
  s["private_key"] = xml_text_or_null(private_key);
  s["key_passphrase"] = xml_text_or_null(prop_non_empty_text(props, "keyPassphrase"));
  s["host_fingerprint"] = xml_text_or_null(prop_non_empty_text(props, "hostFingerprint"));
  s["columns"] = node.data.schema ? serialize_column(*node.data.schema) : Json(nullptr);
  return s;
}

Result<Json> xml_sink_settings(std::string_view component_id, const Json& props, const std::string& relation) {
  auto path = prop_non_empty_text(props, "path");
  if (!path) return config_error(fmt::format("{}: path required", component_id));
  declare_local_path(*path, ReachAccess::Write, ReachShape::File, "path");
  Json s = Json::object();
  s["relation"] = relation;
  s["path"] = *path;
  s["root_element"] = prop_non_empty_text(props, "rootElement").value_or("root");
  s["row_element"] = prop_non_empty_text(props, "rowElement").value_or("row");
  return s;
}

Result<PlanStage> compile_xml_source_stage(const NodeCompileArgs& args) {
  TRY_ASSIGN(Json settings,
             xml_source_settings(args.component_id, args.node, args.props, main_input_relation(args.inputs)));
  return native_stage(args.common, kXmlSourceKind, std::move(settings));
}

Result<PlanStage> compile_xml_sink_stage(const NodeCompileArgs& args) {
  // The file is written from the rows by a writer that keeps their values (every digit, the
  // types the format has), or refuses a column it cannot hold.
  declare_value_guard(ValueGuard::CreatedFromRows);
  TRY_ASSIGN(const std::string main, required_main_input(args));
  TRY_ASSIGN(Json settings, xml_sink_settings(args.component_id, args.props, main));
  PlanStage stage = native_sink_stage(args.common, kXmlSinkKind, std::move(settings), main);
  stage.sink->path = prop_non_empty_text(args.props, "path");
  return stage;
}

}  // namespace sorbel
