#include "engine/context/s3/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "engine/context/s3/client.h"

namespace sorbel {

namespace {

// One listing page is at most 1000 entries of a few hundred bytes; an answer far beyond that is
// not a listing, and holding it would only cost memory.
constexpr std::size_t kMaxListingPageBytes = 16 * 1024 * 1024;

// Strips every quote at either end, so "abc" in quotes becomes abc; quotes inside the text stay.
std::string trim_double_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// The whole text must be one number that fits: "12 ", "+5", an empty text and an overflowing value
// all give nullopt, while a leading minus sign is accepted.
std::optional<std::int64_t> decimal_i64(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The search resumes behind the inserted text, so a replacement is never itself replaced:
// "&amp;amp;" becomes "&amp;" in one pass. `from` must not be empty.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The five predefined entities in a fixed order, "&amp;" last, so that nothing is decoded twice.
std::string unescape_listing_key(std::string_view raw) {
  // For example "&amp;lt;" has no match until the last step and ends as "&lt;", the literal text
  // of the key. Numeric references such as "&#13;" are left as they are.
  std::string key(raw);
  replace_every(key, "&lt;", "<");
  replace_every(key, "&gt;", ">");
  replace_every(key, "&quot;", "\"");
  replace_every(key, "&apos;", "'");
  replace_every(key, "&amp;", "&");
  return key;
}

// Copies the text out, because the view from xml_between points into the page body, which is gone
// once the next page is requested.
std::optional<std::string> element_text(std::string_view piece, std::string_view open,
                                        std::string_view close) {
  auto text = xml_between(piece, open, close);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

Result<S3Url> parse_s3_url(std::string_view uri) {
  std::string_view rest;
  if (uri.starts_with("s3://")) rest = uri.substr(5);
  else if (uri.starts_with("s3a://")) rest = uri.substr(6);
  else return config_error(fmt::format("not an s3 uri: {}", uri));
  const std::size_t slash = rest.find('/');
  S3Url url;
  url.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) url.key = std::string(rest.substr(slash + 1));
  if (url.bucket.empty())
    return config_error(fmt::format("{} names no bucket - expected s3://bucket/key", uri));
  return url;
}

Result<S3ObjectEntry> s3_head_object_entry(const S3ClientConfig& config, std::string_view bucket,
                                           std::string_view key) {
  S3Request request;
  request.method = "HEAD";
  request.bucket = std::string(bucket);
  request.key = std::string(key);
  request.operation = "HEAD";
  TRY_ASSIGN(HttpResponse answer, s3_send(config, request));
  S3ObjectEntry entry;
  entry.key = std::string(key);
  // Each header is optional; one that is missing leaves its field absent and does not fail the
  // call.
  if (auto length = answer.header("content-length")) entry.size = decimal_i64(*length);
  if (auto etag = answer.header("etag")) entry.etag = trim_double_quotes(*etag);
  if (auto modified = answer.header("last-modified")) entry.last_modified = std::string(*modified);
  return entry;
}

Result<std::vector<S3ObjectEntry>> s3_list_objects(const S3ClientConfig& config,
                                                   std::string_view bucket,
                                                   std::string_view prefix, std::uint64_t limit) {
  std::vector<S3ObjectEntry> entries;
  std::optional<std::string> token;
  std::optional<std::string> repeated_guard;
  while (true) {
    const std::uint64_t wanted = limit > entries.size() ? limit - entries.size() : 0;
    // With a limit of 2500 and no folder markers, the pages ask for 1000, 1000 and 500 entries.
    const std::uint64_t page_size = std::min<std::uint64_t>(std::max<std::uint64_t>(wanted, 1), 1000);
    std::vector<std::pair<std::string, std::string>> params{{"list-type", "2"},
                                                            {"max-keys", std::to_string(page_size)}};
    if (!prefix.empty()) params.emplace_back("prefix", std::string(prefix));
    if (token) params.emplace_back("continuation-token", *token);
    // The signature covers the query in sorted order, and s3_send expects it already sorted and
    // encoded. Slashes in values are encoded too, so the prefix a/b is sent as a%2Fb.
    std::sort(params.begin(), params.end());
    std::string query;
    for (const auto& [name, value] : params) {
      if (!query.empty()) query += '&';
      query += fmt::format("{}={}", aws_uri_encode(name, false), aws_uri_encode(value, false));
    }

    S3Request request;
    request.method = "GET";
    request.bucket = std::string(bucket);
    request.key = "";
    request.query = std::move(query);
    request.operation = "LIST";
    std::string body;
    request.body_sink = [&body](std::string_view chunk) {
      // Checked before appending, so the body never grows past the cap; returning false stops the
      // transfer.
      if (body.size() + chunk.size() > kMaxListingPageBytes) return false;
      body.append(chunk);
      return true;
    };
    // The error texts name the prefix where the object operations name the key.
    auto answer = s3_send(config, request);
    if (!answer) {
      // The request has an empty key, so its error begins "s3 LIST b/: ". With the prefix logs/
      // that start is rewritten to "s3 LIST b/logs/: " and the rest of the message is kept.
      std::string message = answer.error().message();
      const std::string bucket_slash = fmt::format("s3 LIST {}/: ", bucket);
      if (message.starts_with(bucket_slash) && !prefix.empty())
        message = fmt::format("s3 LIST {}/{}: {}", bucket, prefix, message.substr(bucket_slash.size()));
      return query_error(std::move(message));
    }

    std::string_view rest = body;
    std::size_t at = rest.find("<Contents>");
    while (at != std::string_view::npos) {
      // Skips the 10 characters of the tag itself. Each piece then runs up to the next opening
      // tag, or to the end of the page for the last entry.
      rest.remove_prefix(at + 10);
      const std::size_t next = rest.find("<Contents>");
      const std::string_view piece = rest.substr(0, next);
      // Set before the checks below, so that `continue` moves on to the next entry instead of
      // repeating this one.
      at = next;
      const std::string key = unescape_listing_key(xml_between(piece, "<Key>", "</Key>").value_or(""));
      if (key.empty() || key.ends_with('/')) continue;
      S3ObjectEntry entry;
      entry.key = key;
      if (auto size = xml_between(piece, "<Size>", "</Size>")) entry.size = decimal_i64(*size);
      if (auto etag = element_text(piece, "<ETag>", "</ETag>")) {
        // In XML the quotes may arrive as entities or as plain characters; this removes the first
        // form and the trim removes the second.
        replace_every(*etag, "&quot;", "");
        entry.etag = trim_double_quotes(*etag);
      }
      entry.last_modified = element_text(piece, "<LastModified>", "</LastModified>");
      entries.push_back(std::move(entry));
      if (entries.size() >= limit) return entries;
    }

    // Another page is requested only when this one says exactly "true" and also supplies a token;
    // otherwise the entries collected so far are the result.
    const bool truncated = xml_between(body, "<IsTruncated>", "</IsTruncated>").value_or("") == "true";
    auto next = element_text(body, "<NextContinuationToken>", "</NextContinuationToken>");
    if (!truncated || !next) return entries;
    // A store that hands back the token it was given would be asked the same page for ever.
    if (token && *token == *next)
      return query_error(fmt::format("s3 list {}/{}: the store repeated its continuation token", bucket, prefix));
    token = std::move(next);
  }
}

}  // namespace sorbel
