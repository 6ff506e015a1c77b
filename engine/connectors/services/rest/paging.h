#pragma once
// One request chain of the REST source: the first request for one upstream row (or for the
// whole node when no URL template is set), then every page the paging setting finds, until the
// answer shows that nothing remains, a request or an answer fails, or the page cap is reached.
// Each page is sent, checked, read (10 MiB at most), kept where the node asks, parsed (JSON or
// XML), cut to its records, stamped with metadata and the carried upstream key, and the next
// URL decided. Nothing is retried.
//
// Where the next page is:
// - cursor, offset and page paging append their parameter to the chain's first URL (the URL
//   template resolved for the upstream row, or the node's URL; for page paging before its page
//   parameter);
// - link and next-URL paging follow the link the answer gives, resolved against the URL that
//   gave the answer when it is relative; only http(s) links are followed.
// A page on another origin (scheme, host, port) than the chain's first URL is sent without the
// headers that may carry credentials (engine/context/http/agent.h, is_credential_header): a
// token meant for one API is never handed to a host that a response named. The agent still
// applies the workspace policy's host check to every page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/services/rest/source_spec.h"
#include "engine/context/http/agent.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// The largest answer body a page may have.
inline constexpr std::size_t kRestMaxBodyBytes = 10u * 1024 * 1024;

// What one chain is sent with: the run (its cancel flag), the working copy of the settings (the
// incremental mark substituted), the agent, and the request headers in order.
struct RestFetchContext {
  const EngineContext& ctx;
  const RestSourceSpec& spec;
  const HttpAgent& agent;
  const std::vector<HttpHeaderPair>& headers;
};

struct PageFetch {
  std::vector<Json> rows;   // in page order, and within a page in document order
  std::uint64_t pages = 0;  // pages fetched by the chain
};

// The URL for one upstream row: text outside braces is copied; each "{name}" becomes the row's
// value of column `name` (exact name) as text (a string unchanged, null empty, anything else its
// compact JSON), percent-encoded; a "{" with no "}" after it is copied with the rest.
// Errors (Query): "rest: a URL template needs an upstream row to resolve it" (the row is not an
// object); "rest: URL template refers to {name}, which is not a column of the upstream row
// (have: {columns in row order, joined by ", "})".
Result<std::string> resolve_url_template(std::string_view url_template, const Json& parent);

// The target of the first entry of a Link header whose rel holds the word "next" (any letter
// case), as written; none when there is no such entry.
std::optional<std::string> link_header_next(std::string_view header);

// `url` as messages and records show it: without its user information, and with the value of
// each query parameter whose name looks like a credential (api_key, access_token, ...) replaced
// by "***".
std::string rest_shown_url(std::string_view url);

// One page's records: as values, or (when the caller takes texts and the records need no
// change) as their JSON text, views into the answer valid during the sink's call. The text of a
// record is valid JSON as parse_json_text reads it, repeats no key, and may hold white space.
struct RestPage {
  std::vector<Json> rows;
  std::vector<std::string_view> texts;
};

// Receives each page as it is read (it may move the rows away); an error ends the chain with that
// error.
using RestPageSink = std::function<Result<void>(RestPage& page)>;

// Runs the chain for `parent` (JSON null when the node makes one request), handing every page to
// `on_page`, and returns the number of pages. With `texts`, JSON records that need neither
// metadata nor the parent key are handed over as text (RestPage::texts) rather than built as
// values. The cancel flag is read before every page.
// Errors: Cancelled; Query "REST HTTP transport to {url}: {error}" (policy refusals included),
// "REST HTTP {status} from {url}: {first 300 characters of the body}", "REST response read: {}"
// (a body past kRestMaxBodyBytes, or not UTF-8), "REST response not JSON: {}", "xml: parse {url}:
// {}", "rest: the next page's link {} ..." (not an http(s) URL), the page-cap error
// (max_pages_error "rest", with the rows of the chain so far), the URL template's errors, and the
// raw capture's errors unchanged. URLs in messages are shown by rest_shown_url.
Result<std::uint64_t> rest_fetch_pages_into(const RestFetchContext& fetch, const Json& parent,
                                            const RestPageSink& on_page, bool texts = false);

// rest_fetch_pages_into collecting every row; a failed chain gives its error and no rows.
Result<PageFetch> rest_fetch_pages(const RestFetchContext& fetch, const Json& parent);

}  // namespace sorbel
