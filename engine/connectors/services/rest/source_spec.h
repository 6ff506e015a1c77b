#pragma once
// The settings record of the REST source stage (src.rest, the SaaS presets, OData, SOAP and the
// GraphQL sources), as the node compiler writes it into the stage's settings
// (engine/plan/compilers/services/service_connector_compiler.cpp) and the stage reads it back. Every text is the
// node's own; the record holds credentials (header values, the OAuth client secret, S3 keys) and
// is never put into a message or a log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/context/http/agent.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/readers/http_options.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

enum class RestPagingKind { None, Cursor, Offset, Page, Link, NextUrl };

// The words of the settings ("none", "cursor", "offset", "page", "link", "nextUrl").
std::string_view rest_paging_kind_name(RestPagingKind kind);

// How the next page of a chain is found. Only the fields of `kind` are used; pointers are JSON
// pointers beginning with "/".
struct RestPaging {
  RestPagingKind kind = RestPagingKind::None;
  std::string cursor_path;   // Cursor: where the next cursor sits in the answer
  std::string cursor_param;  // Cursor: the query parameter that carries it
  std::string offset_param = "offset";          // Offset
  std::optional<std::string> total_count_path;  // Offset: where the total count sits
  std::uint64_t page_size = 100;                // Offset: a shorter page is the last
  std::string page_param = "page";              // Page
  std::uint64_t start_page = 1;                 // Page
  std::string next_url_path = "/next";          // NextUrl: where the next page's URL sits
};

enum class RestParentErrorMode { Fail, Skip, Reject };

// The words of the settings ("fail", "skip", "reject").
std::string_view rest_parent_error_name(RestParentErrorMode mode);

struct RestSourceSpec {
  std::optional<HttpSettings> transport;  // the node's own proxy, user agent and time-outs
  std::string relation;                   // the node's relation; names the state and reject files
  std::optional<std::string> parent_relation;  // the upstream, only with a URL template
  std::optional<std::string> url_template;
  std::optional<std::string> parent_key_column;
  RemoteAccessOptions remote_access;  // the S3 settings for s3:// raw capture destinations
  std::optional<std::string> incremental_field;  // a member name, or a JSON pointer ("/...")
  std::string incremental_initial;
  RestParentErrorMode on_parent_error = RestParentErrorMode::Fail;
  std::string url;
  std::string method = "GET";
  std::vector<HttpHeaderPair> headers;
  std::optional<std::string> body;
  std::string response_path;  // a JSON pointer, or an XML element path; empty: the whole answer
  RestPaging paging;
  std::string raw_response_destination;  // trimmed; empty: no capture
  std::optional<OAuthClientSpec> oauth;
  std::optional<std::vector<Column>> columns;  // the node's declared schema
  std::uint64_t max_requests = 1000;
  std::uint64_t concurrency = 1;
  std::uint64_t max_pages = 100;
  bool checkpoint = false;
  bool xml_response = false;
  bool response_metadata = false;
};

// The record from the stage's settings; `relation` stands in for a missing "node_id". Defaults
// fill what is missing (a count of 0 reads as its default). Errors (Config): a settings value
// that is not an object, an unknown paging or parent-error word, a malformed column list.
Result<RestSourceSpec> rest_source_spec_of(const Json& settings, std::string_view relation);

}  // namespace sorbel
