/*
 * Talks to Azure Blob Storage over its REST interface: it reads connection strings, signs
 * requests, lists blobs and uploads them whole or in blocks. The operations fill an
 * AzureBlobRequest and hand it to azure_blob_send, which builds the URL, chooses between a SAS and
 * a Shared Key signature, and turns transport failures and statuses outside 2xx into errors. The
 * URL and the signature take their path from the same url_path, so what is signed is what is sent.
 * A block upload needs its blocks put first and then committed by azure_put_block_list. No state
 * is shared between calls.
 */
#include "engine/context/azure/blob_client.h"

#include <time.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/base/base64_text.h"
#include "engine/base/sha256.h"
#include "engine/base/text.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/utf8.h"
#include "engine/base/xml/entity.h"
#include "engine/base/sql/text.h"
#include "engine/base/xml/pull.h"
#include "engine/context/http/capped_answer.h"

namespace sorbel {

namespace {

// The REST version the client speaks: the oldest that every operation here takes with the
// empty Content-Length of a bodiless request, and one the local emulator serves.
constexpr std::string_view kServiceVersion = "2021-08-06";
// The most names one listing page asks for, the service's own limit.
constexpr std::uint64_t kMaxPageNames = 5000;
// The most bytes of a successful answer kept in memory (a listing page): a page of 5000
// names with their properties is a few MiB; a body sink (Get Blob) is not bound by it.
constexpr std::size_t kMaxAnswerBytes = std::size_t{32} << 20;

// "Tue, 04 Jun 2024 10:11:12 GMT": the date form of x-ms-date, independent of the locale.
std::string rfc1123_date(std::chrono::system_clock::time_point now) {
  // Fixed English names, because strftime would take them from the locale. The order follows
  // std::tm, where tm_wday 0 is Sunday and tm_mon 0 is January.
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900, so 124 prints as 2024; a day of 4 prints as "04".
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Finds the first header of that name in any letter case. An absent header gives an empty text,
// which is also what the string to sign needs in its place. The view points into `headers`.
std::string_view header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return v;
  return {};
}

// The URL path as sent: the endpoint's own path, then the container and the blob's segments.
std::string url_path(const AzureBlobConfig& config, const AzureBlobRequest& request) {
  std::string_view endpoint = config.endpoint;
  std::string path;
  if (const std::size_t scheme = endpoint.find("://"); scheme != std::string_view::npos) {
    // The search starts behind "://", so the slashes of the scheme are not taken for the start of
    // the path. An endpoint without a path leaves `path` empty.
    const std::size_t slash = endpoint.find('/', scheme + 3);
    if (slash != std::string_view::npos) path = std::string(endpoint.substr(slash));
  }
  while (path.ends_with('/')) path.pop_back();
  if (!request.container.empty()) path += "/" + percent_encode(request.container);
  if (!request.blob.empty()) {
    std::string_view rest = request.blob;
    // Segments are encoded one at a time so that "/" stays a separator and is not escaped. Empty
    // segments survive: "a//b" becomes "/a//b" and "a/" becomes "/a/", which are different blob
    // names from "a/b" and "a".
    while (true) {
      const std::size_t slash = rest.find('/');
      path += "/" + percent_encode(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return path.empty() ? std::string("/") : path;
}

// Parameters keep the order of the request here, while the signature sorts its own copy of the
// unencoded values.
std::string encoded_query(const AzureBlobRequest& request) {
  std::string out;
  for (const auto& [name, value] : request.query) {
    if (!out.empty()) out += '&';
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

// Names for error messages, left unencoded. azure_list_blobs searches for this text, so a change
// of form has to be made there too.
std::string shown_target(const AzureBlobRequest& request) {
  return request.blob.empty() ? request.container : fmt::format("{}/{}", request.container, request.blob);
}

// The text a failed answer says: the service's Message, else its Code, else the first 200
// characters of the body (or the x-ms-error-code header of a bodiless answer).
std::string answer_detail(const HttpResponse& answer) {
  std::string_view body = answer.body;
  for (std::string_view tag : {"Message", "Code"}) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    const std::size_t start = body.find(open);
    if (start == std::string_view::npos) continue;
    // An element without its closing tag is passed over, and the next tag name is tried.
    const std::size_t end = body.find(close, start);
    if (end == std::string_view::npos) continue;
    // For "<Message>Hi</Message>" start is 0, the opening tag has 9 characters and end is 11, so
    // 11 - 0 - 9 = 2 characters are taken.
    std::string text(trim_view(body.substr(start + open.size(), end - start - open.size())));
    // The service ends its Message with a request id and time stamp on later lines.
    if (const std::size_t line = text.find('\n'); line != std::string::npos) text.resize(line);
    return std::string(trim_view(text));
  }
  // The header comes before the raw body, so a body without either element is quoted only when the
  // header is missing too.
  if (auto code = answer.header("x-ms-error-code")) return std::string(*code);
  // A body that is not UTF-8 gives an empty detail, and azure_blob_send then leaves out the ": "
  // after the status.
  return is_valid_utf8(body) ? std::string(trim_view(utf8_prefix(body, 200))) : std::string();
}

// One page of a listing: its blobs and the marker of the next page (empty after the last).
struct ListingPage {
  std::vector<AzureBlobEntry> entries;
  std::string next_marker;
};

// Walks the XML events with a stack of open element names. Character data gathers in `text` and is
// used when its element closes. A reader error fails the whole page, so no partial page is
// returned.
std::expected<ListingPage, std::string> parse_listing(std::string_view xml) {
  XmlPullReader reader(xml);
  ListingPage page;
  std::vector<std::string> path;
  std::string text;
  AzureBlobEntry current;
  while (true) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    switch (event->kind) {
      case XmlEventKind::StartTag:
        path.emplace_back(event->name);
        // Drops the white space between tags, so that an element's text holds nothing from before
        // its start.
        text.clear();
        // A fresh entry, so a blob without a usable length does not inherit the size of the one
        // before.
        if (event->name == "Blob") current = AzureBlobEntry{};
        break;
      // Not pushed, as it has no end tag to pop it. An empty <NextMarker/> therefore leaves
      // next_marker empty, which marks the last page.
      case XmlEventKind::EmptyTag:
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        // Appended, not assigned: a reference splits the text, so "a&amp;b" arrives in three
        // pieces and has to be joined to "a&b".
        text += event->text;
        break;
      case XmlEventKind::Reference:
        text += resolve_xml_entity(event->name);
        break;
      case XmlEventKind::EndTag: {
        // The closing element is still on top of the stack, so its parent is the entry below.
        // Checking the parent keeps a Name or Content-Length elsewhere in the listing from being
        // taken for a blob's.
        const std::string_view parent = path.size() >= 2 ? std::string_view(path[path.size() - 2]) : std::string_view();
        if (event->name == "Name" && parent == "Blob") {
          current.name = text;
        } else if (event->name == "Content-Length" && parent == "Properties") {
          std::uint64_t n = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
          // Accepted only when the digits fill the whole text; for "12x" the size stays as it was.
          if (ec == std::errc() && end == text.data() + text.size()) current.size = n;
        } else if (event->name == "Blob") {
          if (!current.name.empty()) page.entries.push_back(std::move(current));
        } else if (event->name == "NextMarker" && parent == "EnumerationResults") {
          page.next_marker = text;
        }
        if (!path.empty()) path.pop_back();
        text.clear();
        break;
      }
      case XmlEventKind::End:
        return page;
    }
  }
}

}  // namespace

std::string azure_blob_endpoint(std::string_view account, std::string_view suffix) {
  return fmt::format("https://{}.blob.{}", account, suffix);
}

// Reads the parts in any order: keys match in any letter case, unknown keys are ignored and a
// repeated key takes its last value. The endpoint is worked out after the loop, because the
// account, protocol and suffix may come in any order.
Result<AzureBlobConfig> parse_azure_connection_string(std::string_view text) {
  AzureBlobConfig config;
  std::string protocol = "https";
  std::string suffix(kAzurePublicEndpointSuffix);
  std::size_t part = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t semi = rest.find(';');
    std::string_view item = trim_view(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // Empty parts are counted as well, so in "a=1;;b" the faulty part is number 3. The message
    // gives this number instead of the text, which may hold a key.
    ++part;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return config_error(fmt::format("the storage connection string's part {} is not Key=Value", part));
    const std::string key = ascii_lower(trim_view(item.substr(0, eq)));
    // A value may hold "=" itself (base64 keys, SAS signatures).
    const std::string value(trim_view(item.substr(eq + 1)));
    // A SAS given as "?sv=1" is kept as "sv=1", because azure_blob_url writes the separator
    // itself.
    if (key == "accountname") config.account = value;
    else if (key == "accountkey") config.key = value;
    else if (key == "sharedaccesssignature") config.sas = value.starts_with('?') ? value.substr(1) : value;
    else if (key == "blobendpoint") config.endpoint = value;
    else if (key == "defaultendpointsprotocol") protocol = ascii_lower(value);
    else if (key == "endpointsuffix") suffix = value;
  }
  while (config.endpoint.ends_with('/')) config.endpoint.pop_back();
  // An explicit blob endpoint wins over one built from the account, and is accepted without an
  // account name. An endpoint of slashes alone has been stripped to nothing and counts as absent.
  if (config.endpoint.empty()) {
    if (config.account.empty())
      return config_error("the storage connection string has no account name or blob endpoint");
    // Any protocol other than "http" becomes https.
    config.endpoint = fmt::format("{}://{}.blob.{}", protocol == "http" ? "http" : "https", config.account, suffix);
  }
  return config;
}

std::string azure_blob_url(const AzureBlobConfig& config, const AzureBlobRequest& request) {
  std::string_view endpoint = config.endpoint;
  // The origin is cut before the endpoint's path, because url_path puts that path back in front of
  // the container.
  std::string origin(endpoint);
  if (const std::size_t scheme = endpoint.find("://"); scheme != std::string_view::npos) {
    const std::size_t slash = endpoint.find('/', scheme + 3);
    if (slash != std::string_view::npos) origin = std::string(endpoint.substr(0, slash));
  }
  std::string url = origin + url_path(config, request);
  std::string query = encoded_query(request);
  // The SAS is added as it stands: it is already encoded, and encoding it again would change its
  // signature. "comp=list" with "sv=1" gives "comp=list&sv=1".
  if (!config.sas.empty()) query += (query.empty() ? "" : "&") + config.sas;
  if (!query.empty()) url += "?" + query;
  return url;
}

// Returns the request's headers plus date, version and authorization. `content_length` has to be
// the length of the body sent, since it is part of the signed text.
Result<HeaderList> azure_shared_key_headers(std::chrono::system_clock::time_point now, const AzureBlobConfig& config,
                                            const AzureBlobRequest& request, std::uint64_t content_length) {
  // The HMAC key is the decoded bytes, not the base64 text.
  auto key = decode_base64(config.key);
  if (!key) return config_error("the storage account key is not base64");
  HeaderList headers = request.headers;
  headers.emplace_back("x-ms-date", rfc1123_date(now));
  headers.emplace_back("x-ms-version", std::string(kServiceVersion));

  // The date and version were added above, so they are signed with the caller's own x-ms- headers.
  // Names are lowered before sorting, as the service compares them in that form.
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [name, value] : headers) {
    const std::string lower = ascii_lower(name);
    if (lower.starts_with("x-ms-")) ms.emplace_back(lower, std::string(trim_view(value)));
  }
  std::sort(ms.begin(), ms.end());
  std::string canonical_headers;
  for (const auto& [name, value] : ms) canonical_headers += fmt::format("{}:{}\n", name, value);

  // The account name stands before the path even when the path already begins with it: account
  // "dev", endpoint path "/dev" and container "c" give "/dev/dev/c".
  std::string resource = fmt::format("/{}{}", config.account, url_path(config, request));
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [name, value] : request.query) params.emplace_back(ascii_lower(name), value);
  std::sort(params.begin(), params.end());
  // Sorting has put equal names side by side, so one pass joins their values: a=2 and a=1 become
  // the single line "a:1,2". The values are signed unencoded.
  for (std::size_t i = 0; i < params.size();) {
    std::string values = params[i].second;
    std::size_t j = i + 1;
    for (; j < params.size() && params[j].first == params[i].first; ++j) values += "," + params[j].second;
    resource += fmt::format("\n{}:{}", params[i].first, values);
    i = j;
  }

  // For a bodiless request the service expects an empty line here, not "0".
  const std::string length = content_length == 0 ? std::string() : std::to_string(content_length);
  // The order of the lines is fixed by the service, and an absent header still keeps its line. The
  // bare empty line after content-type is the place of Date, left blank because x-ms-date is sent
  // instead. canonical_headers ends in a newline, so the resource follows it directly.
  const std::string to_sign = fmt::format(
      "{}\n{}\n{}\n{}\n{}\n{}\n\n{}\n{}\n{}\n{}\n{}\n{}{}", request.method, header_value(headers, "content-encoding"),
      header_value(headers, "content-language"), length, header_value(headers, "content-md5"),
      header_value(headers, "content-type"), header_value(headers, "if-modified-since"),
      header_value(headers, "if-match"), header_value(headers, "if-none-match"),
      header_value(headers, "if-unmodified-since"), header_value(headers, "range"), canonical_headers, resource);
  const Sha256Digest mac = hmac_sha256(*key, to_sign);
  const std::string signature =
      encode_base64(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  headers.emplace_back("authorization", fmt::format("SharedKey {}:{}", config.account, signature));
  return headers;
}

// The one way out to the service for the operations below. Errors name the operation and its
// target; on success the status is within 200 to 299.
Result<HttpResponse> azure_blob_send(const AzureBlobConfig& config, const AzureBlobRequest& request) {
  HttpRequest http;
  http.method = request.method;
  http.url = azure_blob_url(config, request);
  // A SAS takes precedence over the account key. With neither, the request goes out without
  // authorization.
  if (!config.key.empty() && config.sas.empty()) {
    TRY_ASSIGN(http.headers,
               azure_shared_key_headers(std::chrono::system_clock::now(), config, request, request.body.size()));
  } else {
    http.headers = request.headers;
    http.headers.emplace_back("x-ms-version", std::string(kServiceVersion));
  }
  http.body = request.body;
  // The signature covers this account and path, so a redirect is not followed and ends as a status
  // error below.
  http.follow_redirects = false;
  http.stop = request.stop;
  std::expected<HttpResponse, HttpTransportError> answer;
  std::string failure;
  // A caller's sink takes the body piece by piece, so the memory cap applies only to the other
  // branch.
  if (request.body_sink) {
    http.body_sink = request.body_sink;
    answer = http_agent().send(http);
    if (!answer) failure = answer.error().message;
  } else {
    // An answer kept in memory is read up to a cap: a peer that sends more fails the request.
    CappedAnswer capped = send_with_body_cap(http_agent(), std::move(http), kMaxAnswerBytes);
    answer = std::move(capped.outcome);
    if (!answer) failure = capped.too_big ? capped.transport_text(kMaxAnswerBytes) : answer.error().message;
  }
  if (!answer) {
    // A stop requested by the caller stays a cancellation and is not reworded as a query error.
    if (answer.error().kind == HttpTransportError::Kind::Stopped) return cancelled_error();
    // The agent's message may name the address, whose query holds the SAS.
    if (!config.sas.empty()) replace_all(failure, config.sas, "***");
    return query_error(fmt::format("azure {} {}: {}", request.operation, shown_target(request), failure));
  }
  if (answer->status < 200 || answer->status > 299) {
    const std::string detail = answer_detail(*answer);
    return query_error(fmt::format("azure {} {}: HTTP {}{}{}", request.operation, shown_target(request),
                                   answer->status, detail.empty() ? "" : ": ", detail));
  }
  return std::move(*answer);
}

// Asks for page after page until `limit` names are held or the service gives no further marker. A
// limit of 0 returns an empty list without a request. A failure on a later page discards the names
// already read.
Result<std::vector<AzureBlobEntry>> azure_list_blobs(const AzureBlobConfig& config, std::string_view container,
                                                     std::string_view prefix, std::uint64_t limit) {
  std::vector<AzureBlobEntry> out;
  std::string marker;
  while (out.size() < limit) {
    AzureBlobRequest request;
    request.container = container;
    request.query = {{"restype", "container"}, {"comp", "list"}};
    if (!prefix.empty()) request.query.emplace_back("prefix", std::string(prefix));
    if (!marker.empty()) request.query.emplace_back("marker", marker);
    // Asks for no more than is still missing: with a limit of 12000 and full pages the requests
    // ask for 5000, 5000 and 2000.
    request.query.emplace_back("maxresults", std::to_string(std::min(kMaxPageNames, limit - out.size())));
    // The replacement in the error branch below looks for this exact word.
    request.operation = "ListBlobs";
    auto answer = azure_blob_send(config, request);
    if (!answer) {
      if (answer.error().kind() == ErrorKind::Cancelled) return std::unexpected(answer.error());
      // Named by the prefix listed, not the container alone.
      std::string message = answer.error().message();
      // With container "c" and prefix "logs/", "ListBlobs c:" becomes "ListBlobs c/logs/:".
      replace_all(message, fmt::format("ListBlobs {}:", container), fmt::format("ListBlobs {}/{}:", container, prefix));
      return query_error(std::move(message));
    }
    auto page = parse_listing(answer->body);
    if (!page)
      return query_error(fmt::format("azure ListBlobs {}/{}: the listing is not XML the service writes: {}", container,
                                     prefix, page.error()));
    for (AzureBlobEntry& entry : page->entries) {
      // Holds the limit even if a page brings more names than were asked for.
      if (out.size() >= limit) break;
      out.push_back(std::move(entry));
    }
    // The marker decides the end, not the number of entries: a page may be empty and still have a
    // successor.
    if (page->next_marker.empty()) break;
    marker = std::move(page->next_marker);
  }
  return out;
}

Result<void> azure_put_blob(const AzureBlobConfig& config, std::string_view container, std::string_view blob,
                            std::string_view body, std::string_view content_type) {
  AzureBlobRequest request;
  request.method = "PUT";
  request.container = container;
  request.blob = blob;
  // The service requires x-ms-blob-type when a blob is created. It begins with x-ms-, so the
  // signature covers it.
  request.headers = {{"content-type", content_type.empty() ? std::string("application/octet-stream")
                                                           : std::string(content_type)},
                     {"x-ms-blob-type", "BlockBlob"}};
  request.body = body;
  request.operation = "PutBlob";
  TRY(azure_blob_send(config, request));
  return {};
}

// The service wants block ids of equal length within a blob. Ten digits hold the largest 32-bit
// number, 4294967295, so 7 becomes "0000000007" before encoding and the ids come out equally long.
std::string azure_block_id(std::uint32_t number) { return encode_base64(fmt::format("{:010}", number)); }

// Uploads one block, which does not become part of the blob's content until azure_put_block_list
// names its id.
Result<void> azure_put_block(const AzureBlobConfig& config, std::string_view container, std::string_view blob,
                             std::string_view block_id, std::string_view bytes) {
  AzureBlobRequest request;
  request.method = "PUT";
  request.container = container;
  request.blob = blob;
  // The base64 id may hold "=", "+" or "/"; encoded_query escapes them in the URL, while the
  // signature uses the plain text.
  request.query = {{"comp", "block"}, {"blockid", std::string(block_id)}};
  request.headers = {{"content-type", "application/octet-stream"}};
  request.body = bytes;
  request.operation = "PutBlock";
  TRY(azure_blob_send(config, request));
  return {};
}

// Commits uploaded blocks as the blob's content, in the order of `block_ids`, whatever order they
// were uploaded in. Blocks left out of the list do not become part of the blob.
Result<void> azure_put_block_list(const AzureBlobConfig& config, std::string_view container, std::string_view blob,
                                  const std::vector<std::string>& block_ids, std::string_view content_type) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // Latest picks the most recently uploaded block of that id. Ids go in unescaped, which suits
  // base64, as it has no characters that XML reserves.
  for (const std::string& id : block_ids) body += fmt::format("<Latest>{}</Latest>", id);
  body += "</BlockList>";
  AzureBlobRequest request;
  request.method = "PUT";
  request.container = container;
  request.blob = blob;
  request.query = {{"comp", "blocklist"}};
  // content-type describes this XML body; the type stored with the blob travels in
  // x-ms-blob-content-type.
  request.headers = {{"content-type", "application/xml"},
                     {"x-ms-blob-content-type", content_type.empty() ? std::string("application/octet-stream")
                                                                     : std::string(content_type)}};
  request.body = body;
  request.operation = "PutBlockList";
  TRY(azure_blob_send(config, request));
  return {};
}

}  // namespace sorbel
