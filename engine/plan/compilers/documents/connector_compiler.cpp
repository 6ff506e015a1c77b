#include "engine/plan/compilers/documents/connector_compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/base/reach/value_guard.h"
#include "engine/base/text.h"
#include "engine/doc/doc_writer.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compilers/documents/input_settings.h"
#include "engine/plan/compilers/native_reach.h"
#include "engine/readers/http_options.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

Json declared_columns_json(const std::vector<Column>& declared) {
  if (declared.empty()) return Json(nullptr);
  std::string text;
  write_columns_json(declared, text);
  return Json::parse(text);
}

// A web page, as the HTML source tells one from a local file: "http://" or "https://" in any
// letter case.
bool html_web_location(std::string_view text) {
  auto starts = [&](std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

// The secrets an HTML page request carries: the auth token's header and the node's headers.
std::string html_request_credential(const Json& props, const std::vector<HttpHeaderPair>& headers) {
  const bool token = http_auth_header(props).has_value();
  if (token && !headers.empty()) return "authToken, headers";
  return token ? "authToken" : headers.empty() ? "" : "headers";
}

// Where the raw copies of the pages land: the destination with "{sha256}" and "{date}" filled
// per page (hexadecimal digits and a date, which leave no folder), so a destination that holds
// either is the folder before the first of them, and one that holds neither is one file.
void declare_raw_capture(const std::string& destination, const RemoteAccessOptions& remote) {
  if (destination.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return;
  const std::size_t filled = std::min(destination.find("{sha256}"), destination.find("{date}"));
  if (filled == std::string::npos) {
    declare_location(destination, ReachAccess::Write, ReachShape::File, "rawResponseDestination", remote,
                     LocationForms{.s3 = true});
    return;
  }
  const std::size_t slash = destination.rfind('/', filled);
  const std::string folder = slash == std::string::npos ? "." : destination.substr(0, slash == 0 ? 1 : slash);
  declare_location(folder, ReachAccess::Write, ReachShape::Folder, "rawResponseDestination", remote,
                   LocationForms{.s3 = true});
}

// "onError" as filled text (untrimmed), default "fail".
std::string document_on_error(const Json& props) {
  return prop_non_blank_text(props, "onError").value_or("fail");
}

}  // namespace

Result<Json> toml_yaml_source_settings(std::string_view component_id, std::string_view node_id,
                                       const Json& props) {
  auto path = prop_non_empty_text(props, "path");
  if (!path) return config_error(fmt::format("{}: path required", component_id));
  declare_local_path(*path, ReachAccess::Read, ReachShape::File, "path");
  return Json{{"node_id", std::string(node_id)}, {"path", *path}, {"toml", component_id != "src.yaml"}};
}

Result<Json> toml_yaml_sink_settings(std::string_view component_id, std::string_view relation,
                                     const Json& props) {
  auto path = prop_non_empty_text(props, "path");
  if (!path) return config_error(fmt::format("{}: path required", component_id));
  declare_local_path(*path, ReachAccess::Write, ReachShape::File, "path");
  return Json{{"relation", std::string(relation)}, {"path", *path}, {"toml", component_id == "snk.toml"}};
}

Result<Json> pdf_source_settings(std::string_view component_id, std::string_view node_id,
                                 const Json& props, const std::optional<std::string>& upstream,
                                 const std::vector<Column>& declared) {
  auto path = prop_non_empty_text(props, "path");
  if (!path && !upstream)
    return config_error(fmt::format(
        "{}: needs either a path (a .pdf file, or a folder of them) or an upstream relation naming "
        "the documents to read",
        component_id));
  std::uint64_t concurrency = prop_u64_lenient(props, "concurrency").value_or(1);
  if (concurrency == 0) concurrency = 1;
  const DocumentInputOptions input = document_input_options(props, upstream);
  // A .pdf file or a folder of them (declared whenever it is given, as every path field is);
  // the documents upstream rows name are reached with the node's access.
  if (path) declare_local_path(*path, ReachAccess::Read, ReachShape::Folder, "path");
  declare_s3_store(input.remote);
  return Json{{"node_id", std::string(node_id)},
              {"path", path.value_or("")},
              {"input", document_input_to_json(input)},
              {"onError", document_on_error(props)},
              {"columns", declared_columns_json(declared)},
              {"concurrency", concurrency},
              {"recursive", prop_bool(props, "recursive", false)}};
}

Result<Json> html_source_settings(std::string_view component_id, std::string_view node_id,
                                  const Json& props, const std::optional<std::string>& upstream,
                                  const std::vector<Column>& declared) {
  auto path = prop_non_empty_text(props, "path");
  if (!path && !upstream)
    return config_error(fmt::format(
        "{}: needs either a path (a file, or an http(s) URL) or an upstream relation naming the "
        "pages to read",
        component_id));
  auto row_selector = prop_trimmed_text(props, "rowSelector");
  if (!row_selector)
    return config_error(
        fmt::format("{}: rowSelector required (a CSS selector; every match is one row)", component_id));

  Json fields = Json::array();
  if (const Json* columns = find_prop(props, "columns"))
    for (const HtmlFieldSpec& f : html_fields(*columns))
      fields.push_back(Json{{"name", f.name},
                            {"selector", f.selector},
                            {"attr", f.attr ? Json(*f.attr) : Json(nullptr)}});

  const std::vector<HttpHeaderPair> node_headers = http_headers_option(props);
  Json headers = Json::array();
  for (const auto& [name, value] : node_headers) headers.push_back(Json::array({name, value}));
  if (auto auth = http_auth_header(props)) headers.push_back(Json::array({auth->first, auth->second}));
  const std::string credential = html_request_credential(props, node_headers);
  const DocumentInputOptions input = document_input_options(props, upstream);
  // The first page (a web page, with the node's headers, or a local file); the pages after it
  // are followed on its host only. Rows name their own pages, reached with the node's access.
  if (path) {
    if (html_web_location(*path)) declare_host(*path, "path", credential);
    else declare_local_path(*path, ReachAccess::Read, ReachShape::File, "path");
  }
  declare_s3_store(input.remote);
  const std::string raw_destination = prop_trimmed_text(props, "rawResponseDestination").value_or("");
  declare_raw_capture(raw_destination, input.remote);

  Json http = nullptr;
  if (auto o = http_overrides_option(props)) {
    if (o->proxy) declare_host(*o->proxy, "httpProxy", credential);
    auto opt_u64 = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
    auto opt_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    http = Json{{"readTimeoutSecs", opt_u64(o->read_timeout_secs)},
                {"connectTimeoutSecs", opt_u64(o->connect_timeout_secs)},
                {"proxy", opt_text(o->proxy)},
                {"userAgent", opt_text(o->user_agent)}};
  }

  std::uint64_t max_pages = value_as_u64(find_prop(props, "maxPages")).value_or(0);
  if (max_pages == 0) max_pages = 100;
  return Json{{"node_id", std::string(node_id)},
              {"path", path.value_or("")},
              {"input", document_input_to_json(input)},
              {"rowSelector", *row_selector},
              {"fields", std::move(fields)},
              {"headers", std::move(headers)},
              {"nextPageSelector", prop_trimmed_text(props, "nextPageSelector").value_or("")},
              {"nextPageAttribute", prop_trimmed_text(props, "nextPageAttribute").value_or("href")},
              {"maxPages", max_pages},
              {"rawResponseDestination", raw_destination},
              {"onError", document_on_error(props)},
              {"http", std::move(http)},
              {"columns", declared_columns_json(declared)}};
}

// ---- The stages ----

namespace {

using DocumentSourceFn = Result<Json> (*)(std::string_view component_id, std::string_view node_id,
                                          const Json& props, const std::optional<std::string>& upstream,
                                          const std::vector<Column>& declared);

struct DocumentSource {
  std::string_view id, kind;
  DocumentSourceFn settings;
};

// The YAML and TOML sources read one file: no upstream relation, no declared columns.
Result<Json> toml_yaml_source_record(std::string_view component_id, std::string_view node_id, const Json& props,
                                     const std::optional<std::string>&, const std::vector<Column>&) {
  return toml_yaml_source_settings(component_id, node_id, props);
}

constexpr DocumentSource kDocumentSources[] = {
    {"src.pdf", "run_pdf_source", pdf_source_settings},
    {"src.html", "run_html_source", html_source_settings},
    {"src.yaml", "run_toml_yaml_source", toml_yaml_source_record},
    {"src.toml", "run_toml_yaml_source", toml_yaml_source_record},
};

}  // namespace

Result<PlanStage> compile_document_source_stage(const NodeCompileArgs& args) {
  const DocumentSource* source = component_row(kDocumentSources, args.component_id);
  if (source == nullptr) return std::unexpected(not_in_build_error(args.component_id));
  TRY_ASSIGN(Json settings, source->settings(args.component_id, args.node.id, args.props,
                                             main_input_relation(args.inputs), declared_schema(args.node)));
  return native_stage(args.common, source->kind, std::move(settings));
}

Result<PlanStage> compile_toml_yaml_sink_stage(const NodeCompileArgs& args) {
  // The file is written from the rows by a writer that keeps their values (every digit, the
  // types the format has), or refuses a column it cannot hold.
  declare_value_guard(ValueGuard::CreatedFromRows);
  TRY_ASSIGN(const std::string main, required_main_input(args));
  TRY_ASSIGN(Json settings, toml_yaml_sink_settings(args.component_id, main, args.props));
  PlanStage stage = native_sink_stage(args.common, "run_toml_yaml_sink", std::move(settings), main);
  stage.sink->path = prop_non_empty_text(args.props, "path");
  return stage;
}

}  // namespace sorbel
