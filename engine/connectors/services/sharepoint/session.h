#pragma once
// The client under the SharePoint stages: a signed-in session with one on-premises SharePoint
// site over its REST interface ("{site}/_api/..."), Windows authentication (NTLM with NTLMv2
// responses, engine/connectors/services/sharepoint/ntlm.h), JSON answers (and the Atom XML some
// servers give instead), the request digest that write requests carry, and the helpers the
// stages build paths, formats and staging names with.
//
// Every request signs in afresh when the server asks for it: the request as it is, then, on a
// 401, the negotiate and authenticate legs on the connection the session's own agent keeps
// open. Nothing is retried beyond those legs. The password never appears in a message, and URLs
// in messages carry no user information.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/context/http/agent.h"
#include "engine/error.h"

namespace sorbel {

// The request digest of the site and when it was fetched.
struct SharePointDigest {
  std::string value;
  std::chrono::steady_clock::time_point fetched;
  std::uint64_t lifetime_secs = 1800;
};

// One stage's signed-in access to one site. Built by sharepoint_check_settings; used by one
// thread at a time.
struct SharePointSession {
  std::string site_url;   // trimmed, no trailing "/"
  std::string user_name;  // trimmed, as entered ("DOMAIN\user" or "user@domain"); for messages
  std::string user;       // after the first "\" (the whole name without one)
  std::string domain;     // before the first "\" (empty without one)
  std::string password;   // as given
  // The site's origin ("https://host:443"), which every URL the session follows must share.
  std::string origin;
  // An agent of the session's own, so that the connection a sign-in succeeded on serves the
  // session's later requests and no other stage's.
  HttpAgent agent;
  std::optional<SharePointDigest> digest;
};

using SharePointHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest JSON or XML answer read (a list page, the digest, an upload's reply).
inline constexpr std::size_t kSharePointMaxAnswerBytes = 64u << 20;

// Checks the node's site settings and builds the session (no request is made). Errors
// (Config): "sharepoint: siteUrl must be an http(s) URL, like https://sharepoint.example.com/
// sites/team, not {quoted}"; "sharepoint: siteUrl must not carry a user name or password: put
// them in username and password"; "sharepoint: username required (DOMAIN\user or user@domain)".
Result<SharePointSession> sharepoint_check_settings(std::string_view site_url, std::string_view user_name,
                                                    std::string_view password);

// "{site}/_api/{path}", the path as given.
std::string sharepoint_api_url(const SharePointSession& session, std::string_view path);

// A list title, file or folder path for use inside an OData string literal in a URL path
// ('...'): every "'" doubled, then percent-encoded keeping also ' ( ) / ! * , ; = : @.
std::string sharepoint_quote_path(std::string_view name);

// The origin ("scheme://host:port", scheme and host lower case, the port written out) of an
// absolute http(s) URL; none for anything else, a URL with user information included.
std::optional<std::string> sharepoint_url_origin(std::string_view url);

// Sends one request, signing in with NTLM when the server answers 401 (the legs above), and
// returns the final answer when its status is 2xx. `download`, when set, receives the body of
// that answer piece by piece (returning false stops the transfer); otherwise the body is kept,
// up to kSharePointMaxAnswerBytes. Errors (Query unless said): "sharepoint: {method} {url}:
// {transport error}" (Cancelled when the run's stop ended it); "sharepoint: the server refused
// the sign-in for {user name} (HTTP 401). Check the user name (DOMAIN\user or user@domain) and
// the password"; "sharepoint: {method} {url} answered HTTP {status}: {OData message, else the
// first 300 characters of the body}" for any other status outside 2xx (a redirect the agent did
// not follow included); "sharepoint: {url} asked for a sign-in this node does not do (it offered
// [...]); only Windows authentication (NTLM) is supported"; "sharepoint: {url} did not answer
// the NTLM negotiate with a challenge; a proxy or load balancer that does not keep the
// connection open breaks Windows sign-in"; "sharepoint: NTLM challenge is not base64: {}";
// "sharepoint: NTLM challenge: {}"; "sharepoint: expected an NTLM challenge, got message type
// {}"; "sharepoint: NTLM negotiate message: {}"; "sharepoint: NTLM authenticate message: {}";
// "sharepoint: {method} {url}: the answer is larger than {n} bytes".
Result<HttpResponse> sharepoint_ntlm_sign_in(SharePointSession& session, std::string_view method,
                                             const std::string& url, const SharePointHeaders& headers,
                                             std::string_view body,
                                             const std::function<bool(std::string_view)>& download = {});

// The JSON an answer's body stands for: JSON null for an empty or blank body; an XML answer
// (a content type naming xml) read as OData Atom (sharepoint_xml_json); otherwise the body
// parsed as JSON. Errors: "sharepoint: {url} answered something that is not JSON: {}",
// "sharepoint: {url} answered XML that does not read: {}".
Result<Json> sharepoint_answer_json(const HttpResponse& response, std::string_view url);

// sharepoint_ntlm_sign_in with "Accept: application/json;odata=nometadata" before `headers`,
// the answer read by sharepoint_answer_json.
Result<Json> sharepoint_request(SharePointSession& session, std::string_view method, const std::string& url,
                                const SharePointHeaders& headers, std::string_view body);

// Whether a cached digest may still be sent at `now`: fewer seconds have passed since it was
// fetched than its lifetime less 60.
bool sharepoint_digest_fresh(const SharePointDigest& digest, std::chrono::steady_clock::time_point now);

// The request digest for X-RequestDigest: the cached one while fresh, else a POST to
// "contextinfo" (its FormDigestValue; FormDigestTimeoutSeconds as its lifetime when a whole
// non-negative number, else 1800), cached in the session. Error: "sharepoint: {url} gave no
// FormDigestValue", and the request's own.
Result<std::string> sharepoint_form_digest(SharePointSession& session);

// The format word ("csv", "tsv", "parquet", "json", "xlsx") of a file: `format` (trimmed,
// leading dots removed, lower case) when not empty, else the file name's extension. Error
// (Config): "sharepoint: cannot tell how to read or write {quoted name} (format {quoted
// candidate}); set format to csv, tsv, parquet, json or xlsx".
Result<std::string> sharepoint_file_format(std::string_view file_name, const std::optional<std::string>& format);

// A fresh staging path in `folder` (the run's private folder) for a file of the stage named
// `name`: "sorbel-sharepoint-{pid}-{counter}-{name with every character but ASCII letters and
// digits as _}-{random}.{extension}". The counter is process-wide; the random part keeps the
// name unpredictable. Nothing is created. Error (Other) when the random source fails.
Result<std::filesystem::path> sharepoint_temp_path(const std::filesystem::path& folder, std::string_view name,
                                                   std::string_view extension);

}  // namespace sorbel
