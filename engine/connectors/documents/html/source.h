#pragma once
// The HTML source (src.html): rows picked from pages by CSS selectors (column mode), or the rows
// of HTML tables (table mode), the pages named by a path or URL (optionally followed through
// "next page" links) or by the rows of an upstream relation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/documents/html/select.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/readers/http_options.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

class Spill;
struct EngineContext;

// The most a page may hold, fetched or read from a file.
inline constexpr std::size_t kHtmlMaxPageBytes = 10u << 20;

struct HtmlSourceSettings {
  std::string relation;
  std::string path;
  DocumentInputOptions input;
  std::string row_selector;
  std::vector<HtmlFieldSpec> columns;
  std::vector<HttpHeaderPair> headers;  // request headers, the authorisation header last
  std::string next_page_selector;
  std::string next_page_attribute = "href";
  std::uint64_t max_pages = 100;
  std::string raw_response_destination;
  std::string on_error = "fail";
  std::optional<HttpOverrides> http;
  std::optional<std::vector<Column>> declared_columns;
};

HtmlSourceSettings html_source_settings_from_json(const Json& settings, std::string_view relation);

// What the stage shares with every page it reads.
struct HtmlScrapeContext {
  const EngineContext& ctx;
  const HtmlSourceSettings& settings;
  bool upstream = false;
  std::uint64_t skipped = 0;
  const CssSelector* next_page = nullptr;
  std::optional<std::string> stop_reason;
  const CssSelector& rows;
  Spill& spill;
  std::uint64_t row_count = 0;
  std::vector<const CssSelector*> column_selectors;  // null: the row element itself
  std::filesystem::path spool_folder;                // where remote pages are spooled
};

// Reads one page, pushes its rows and returns the next page's URL (path mode, with a next-page
// selector that matches and a link that resolves to an http or https URL).
Result<std::optional<std::string>> scrape_html_pages(HtmlScrapeContext& context, const std::string& uri,
                                                     const std::optional<std::string>& sha256,
                                                     const Json& upstream_row);

// `link` resolved against `base` (a URL; a local path resolves nothing but absolute URLs); none
// when it does not resolve or the result is not an http or https URL.
std::optional<std::string> resolve_page_link(const std::string& base, const std::string& link);

// The executor of src.html. Summary "html: materialized {} rows into {}{}", or the incomplete
// marker with the reason and " html: the page walk stopped early, so these {} row(s) are not the
// whole result".
Result<std::string> run_html_source(const NativeCall& call);

}  // namespace sorbel
