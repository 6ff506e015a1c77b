/*
 * Compares the metadata of candidate objects with fingerprints remembered from earlier runs and
 * lands the differences as table rows. run_changed_source reads the saved state first, then asks
 * changed_candidates for entries, which picks an S3, SFTP or HTTP probe by the URI's prefix. Each
 * probe builds its entries through changed_entry_of, so fingerprints are formed the same way for
 * every protocol. The state piece is queued only after the table was written, so an earlier
 * failure leaves the remembered fingerprints as they were. The one state shared between runs in a
 * process is the counter behind unknown fingerprints.
 */
#include "engine/connectors/remote/changed_source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <map>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/context/http/agent.h"
#include "engine/context/s3/objects.h"
#include "engine/context/remote/sftp_client.h"
#include "engine/context/remote/sftp_url.h"
#include "engine/exec/artifact_record.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

// Put in front of the summary when a run emits no row. The control characters keep it apart from
// ordinary summary text. A hex escape takes in every hex digit that follows, so a word starting
// with a to f could not stand directly after \x01 here.
constexpr std::string_view kChangedUnchangedMarker = "\x01unchanged\x01";

// Atomic, so stages running on several threads of the process still draw different numbers.
std::atomic<std::uint64_t> g_unknown_fingerprints{0};

using SeenMap = std::map<std::string, std::string>;

// A missing key, a null and a value of another type all give nothing, while an empty string counts
// as set. That matters for the optional fields: an empty "user" still takes precedence over the
// user in the URI.
std::optional<std::string> changed_setting_text(const Json& settings, std::string_view key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "in/a.csv" gives "a.csv", text without a slash comes back whole, and "in/" gives an empty name.
std::string changed_last_segment(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Step 1 of a run: any problem on the way gives an empty map.
SeenMap parse_changed_seen(const std::optional<std::string>& text) {
  SeenMap seen;
  if (!text) return seen;
  // The last argument turns parse exceptions off; broken JSON comes back as a discarded value,
  // which the next line tests.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return seen;
  auto it = doc.find("seen");
  if (it == doc.end() || !it->is_object()) return seen;
  for (const auto& [uri, fingerprint] : it->items()) {
    // Returns a fresh map, not `seen`, because pairs before the bad one are already in it. With an
    // empty map every candidate is reported as "new".
    if (!fingerprint.is_string()) return {};
    seen[uri] = fingerprint.get<std::string>();
  }
  return seen;
}

bool changed_name_kept(const ChangedSourceSettings& s, std::string_view name) {
  return !s.suffix || name.ends_with(*s.suffix);
}

EngineError changed_needs_s3_credentials(std::string_view uri) {
  return EngineError::config(fmt::format(
      "changed: {} needs S3 credentials - pick a saved S3 connection on the node, or set its access "
      "key and secret key",
      uri));
}

ChangedEntry changed_entry_of(std::optional<std::int64_t> size, std::string uri, std::string name,
                      std::optional<std::string> modified_at, std::optional<std::string> etag) {
  // Positional initialisation: the values must follow the field order of ChangedEntry, with {}
  // holding the place of the fingerprint. The fingerprint is then computed from the entry's own
  // fields, since the arguments have been moved from.
  ChangedEntry e{size, std::move(uri), std::move(name), {}, std::move(modified_at), std::move(etag)};
  e.fingerprint = change_fingerprint(e.etag, e.modified_at, e.size);
  return e;
}

// Sizes beyond the signed 64-bit range are capped at its maximum instead of wrapping to a negative
// number, which fits the BIGINT size column.
std::optional<std::int64_t> changed_signed_size(const std::optional<std::uint64_t>& size) {
  if (!size) return std::nullopt;
  return *size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(*size);
}

// The number is kept as decimal text, whereas S3 and HTTP entries keep the text their server sent.
// Times are only tested for equality, so the formats need not agree between protocols.
std::optional<std::string> changed_mtime_text(const std::optional<std::uint32_t>& modified) {
  if (!modified) return std::nullopt;
  return std::to_string(*modified);
}

Result<std::vector<ChangedEntry>> changed_s3_listing(const ChangedSourceSettings& s) {
  if (!s.s3) return std::unexpected(changed_needs_s3_credentials(s.uri));
  TRY_ASSIGN(S3Url url, parse_s3_url(s.uri));
  std::uint64_t bound = s.maxEntries;
  // The suffix is tested here, after the listing, so a filtered listing asks for four times as
  // many objects: maxEntries 1000 gives a bound of 4000. The division guards the multiplication,
  // and a product that would overflow becomes the largest value.
  if (s.suffix) bound = bound > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : bound * 4;
  TRY_ASSIGN(std::vector<S3ObjectEntry> objects, s3_list_objects(*s.s3, url.bucket, url.key, bound));
  std::vector<ChangedEntry> entries;
  for (S3ObjectEntry& o : objects) {
    std::string name = changed_last_segment(o.key);
    // Tests the whole key, unlike the SFTP listing, which tests the file name alone. The suffix
    // "/x.csv" therefore matches the key "in/x.csv" here but would not match a file named "x.csv"
    // there.
    if (s.suffix && !o.key.ends_with(*s.suffix)) continue;
    entries.push_back(changed_entry_of(o.size, fmt::format("s3://{}/{}", url.bucket, o.key), std::move(name),
                               std::move(o.last_modified), std::move(o.etag)));
  }
  return entries;
}

Result<ChangedEntry> changed_s3_head(const ChangedSourceSettings& s) {
  if (!s.s3) return std::unexpected(changed_needs_s3_credentials(s.uri));
  TRY_ASSIGN(S3Url url, parse_s3_url(s.uri));
  // Without a key there is no single object to ask about, so this is refused before any request is
  // sent.
  if (url.key.empty())
    return config_error(fmt::format("changed: {} names a bucket but no object. Turn listing on to enumerate it.", s.uri));
  TRY_ASSIGN(S3ObjectEntry o, s3_head_object_entry(*s.s3, url.bucket, url.key));
  return changed_entry_of(o.size, s.uri, changed_last_segment(url.key), std::move(o.last_modified), std::move(o.etag));
}

SftpCredentials changed_sftp_credentials(const ChangedSourceSettings& s) {
  return SftpCredentials{s.password, s.privateKey, s.keyPassphrase, s.hostFingerprint};
}

Result<std::vector<ChangedEntry>> changed_sftp_listing(const ChangedSourceSettings& s) {
  TRY_ASSIGN(SftpUrl url, parse_sftp_url(s.uri));
  // A user in the settings wins over the one in the URI; with neither, the name is empty.
  const std::string user = s.user ? *s.user : url.user.value_or("");
  auto files = sftp_connect(url.path, changed_sftp_credentials(s), url.host, url.port, user, &sftp_list_files);
  if (!files) return query_error(fmt::format("changed/sftp: {}", files.error()));
  std::string base = fmt::format("sftp://{}{}{}{}", user.empty() ? "" : user + "@", url.host,
                                 url.port == 22 ? std::string() : fmt::format(":{}", url.port), url.path);
  while (base.ends_with('/')) base.pop_back();
  std::vector<ChangedEntry> entries;
  for (SftpListedFile& f : *files) {
    if (!changed_name_kept(s, f.name)) continue;
    std::string uri = fmt::format("{}/{}", base, f.name);
    entries.push_back(changed_entry_of(changed_signed_size(f.size), std::move(uri), f.name, changed_mtime_text(f.modified), std::nullopt));
  }
  return entries;
}

Result<ChangedEntry> changed_sftp_stat(const ChangedSourceSettings& s) {
  TRY_ASSIGN(SftpUrl url, parse_sftp_url(s.uri));
  const std::string user = s.user ? *s.user : url.user.value_or("");
  auto stat = sftp_connect(url.path, changed_sftp_credentials(s), url.host, url.port, user, &sftp_stat_path);
  if (!stat) return query_error(fmt::format("changed/sftp: {}", stat.error()));
  return changed_entry_of(changed_signed_size(stat->size), s.uri, changed_last_segment(url.path), changed_mtime_text(stat->modified), std::nullopt);
}

std::optional<std::int64_t> changed_header_i64(const HttpResponse& answer, std::string_view name) {
  auto text = answer.header(name);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  // The whole text must be a number: "120" is accepted, while "120 bytes", an empty value or one
  // too large for 64 bits counts as no size.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || text->empty()) return std::nullopt;
  return value;
}

Result<ChangedEntry> changed_http_head(const ChangedSourceSettings& s) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = s.uri;
  request.headers = s.headers;
  // A failed transport and an error status are reported separately: the first has no answer to
  // inspect, the second is judged by the status checks below.
  auto answer = http_agent().send(request);
  if (!answer) return query_error(fmt::format("changed: probing {}: {}", s.uri, answer.error().message));
  // Tested before the general error check, which would otherwise catch 405 and lose the specific
  // explanation.
  if (answer->status == 405)
    return query_error(fmt::format(
        "changed: {} rejected a HEAD request (405). This source cannot be checked without "
        "downloading it, which is what this component exists to avoid.",
        s.uri));
  if (answer->status >= 400)
    return query_error(fmt::format("changed: HTTP {} probing {}: {}", answer->status, s.uri,
                                   utf8_prefix(answer->body, 200)));
  std::optional<std::string> etag;
  if (auto e = answer->header("etag")) {
    // Removes the surrounding quotes, so "abc" in quotes is stored as plain abc. Remembered
    // fingerprints contain the stripped form, so changing this would make those objects appear
    // changed.
    std::string_view v = *e;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    etag = std::string(v);
  }
  std::optional<std::string> modified;
  if (auto m = answer->header("last-modified")) modified = std::string(*m);
  return changed_entry_of(changed_header_i64(*answer, "content-length"), s.uri, changed_last_segment(s.uri), std::move(modified),
                  std::move(etag));
}

Result<std::vector<ChangedEntry>> changed_candidates(const ChangedSourceSettings& s) {
  const std::string_view uri = s.uri;
  const bool s3 = uri.starts_with("s3://") || uri.starts_with("s3a://");
  if (s.listing) {
    std::vector<ChangedEntry> entries;
    if (s3) {
      TRY_ASSIGN(entries, changed_s3_listing(s));
    } else if (uri.starts_with("sftp://")) {
      TRY_ASSIGN(entries, changed_sftp_listing(s));
    } else {
      return config_error(fmt::format(
          "changed: listing needs sftp:// or s3://, not {}. HTTP has no standard directory "
          "listing, so there is nothing to enumerate over it.",
          s.uri));
    }
    // Fixes the order in which entries are taken when maxEntries cuts the run short. Names are
    // last segments, so a/x.csv and b/x.csv compare equal and keep the order of the listing.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ChangedEntry& a, const ChangedEntry& b) { return a.name < b.name; });
    return entries;
  }
  // Placeholder that gives the variable a value; each branch below either replaces it or returns.
  Result<ChangedEntry> one = std::unexpected(EngineError::other(""));
  if (uri.starts_with("sftp://")) one = changed_sftp_stat(s);
  else if (s3) one = changed_s3_head(s);
  else if (uri.starts_with("http://") || uri.starts_with("https://")) one = changed_http_head(s);
  else return config_error(fmt::format("changed: {} is not a URI this can probe - use https://, s3:// or sftp://", s.uri));
  if (!one) return std::unexpected(one.error());
  return std::vector<ChangedEntry>{std::move(*one)};
}

Json changed_nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// The result is stored and compared as exact text, so part order, labels and spacing belong to the
// saved format. ETag abc with size 12 and no time gives "etag=abc size=12"; if a later answer also
// carries a time, the text differs and the object is reported as changed.
std::string change_fingerprint(const std::optional<std::string>& etag,
                               const std::optional<std::string>& modified_at,
                               const std::optional<std::int64_t>& size) {
  std::vector<std::string> parts;
  if (etag && !trim_unicode(*etag).empty()) parts.push_back(fmt::format("etag={}", trim_unicode(*etag)));
  if (modified_at && !trim_unicode(*modified_at).empty())
    parts.push_back(fmt::format("mtime={}", trim_unicode(*modified_at)));
  if (size) parts.push_back(fmt::format("size={}", *size));
  // The process id and counter make successive results differ, for example unknown-4711-0 and then
  // unknown-4711-1.
  if (parts.empty())
    return fmt::format("unknown-{}-{}", ::getpid(), g_unknown_fingerprints.fetch_add(1));
  return fmt::format("{}", fmt::join(parts, " "));
}

// Lenient about optional fields: a value of the wrong type is ignored and the default stays. Only
// settings that are not an object, or a missing or empty uri, are refused.
Result<ChangedSourceSettings> read_changed_source_settings(const Json& j) {
  ChangedSourceSettings s;
  if (!j.is_object()) return config_error("src.changed: the stage's settings are not an object");
  s.node = changed_setting_text(j, "node").value_or("");
  s.uri = changed_setting_text(j, "uri").value_or("");
  if (auto it = j.find("headers"); it != j.end() && it->is_array()) {
    // An item that is not a pair of two strings is skipped; the others keep their order.
    for (const Json& pair : *it)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        s.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  s.suffix = changed_setting_text(j, "suffix");
  s.user = changed_setting_text(j, "user");
  s.password = changed_setting_text(j, "password");
  s.privateKey = changed_setting_text(j, "privateKey");
  s.keyPassphrase = changed_setting_text(j, "keyPassphrase");
  s.hostFingerprint = changed_setting_text(j, "hostFingerprint");
  if (auto it = j.find("s3"); it != j.end() && it->is_object()) {
    S3ClientConfig c;
    c.access_key = changed_setting_text(*it, "accessKey").value_or("");
    c.secret_key = changed_setting_text(*it, "secretKey").value_or("");
    c.region = changed_setting_text(*it, "region").value_or("us-east-1");
    c.session_token = changed_setting_text(*it, "sessionToken");
    c.endpoint = changed_setting_text(*it, "endpoint");
    c.url_style = changed_setting_text(*it, "urlStyle");
    if (auto ssl = it->find("useSsl"); ssl != it->end() && ssl->is_boolean()) c.use_tls = ssl->get<bool>();
    s.s3 = std::move(c);
  }
  // Zero, negative and fractional values leave the default of 1000 in place, so the row limit is
  // at least one.
  if (auto it = j.find("maxEntries"); it != j.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0)
    s.maxEntries = it->get<std::uint64_t>();
  if (auto it = j.find("listing"); it != j.end() && it->is_boolean()) s.listing = it->get<bool>();
  if (auto it = j.find("trackState"); it != j.end() && it->is_boolean()) s.trackState = it->get<bool>();
  if (s.uri.empty()) return config_error("src.changed: uri required");
  return s;
}

Result<std::string> run_changed_source(const EngineContext& ctx, const std::string& database,
                                       const ChangedSourceSettings& s,
                                       const std::optional<std::string>& pipeline_name,
                                       PendingState& pending, std::vector<ArtifactRef>& artifacts) {
  std::optional<std::filesystem::path> state_path;
  std::optional<std::string> state_text;
  SeenMap seen;
  if (s.trackState) {
    // No path means the run works without memory: `seen` stays empty, every entry is "new", and no
    // state piece is queued at the end.
    state_path = connector_state_path(pipeline_name, s.node);
    if (state_path) {
      // A memory that cannot be read stops the run rather than offer every entry as new again.
      TRY_ASSIGN(std::optional<SavedStateFile> saved, read_saved_state_file(state_path, pipeline_name, s.node));
      // The raw text is kept beside the parsed map because it accompanies the new state piece
      // below. With no saved file it stays unset.
      if (saved) state_text = std::move(saved->text);
      seen = parse_changed_seen(state_text);
    }
  }

  TRY_ASSIGN(std::vector<ChangedEntry> entries, changed_candidates(s));

  std::vector<JsonValue> rows;
  std::uint64_t unchanged = 0;
  for (const ChangedEntry& e : entries) {
    // Entries after the cut are neither compared nor remembered, so they are still new or changed
    // when a later run meets them. With maxEntries 2 and five new entries, two rows are emitted;
    // if the next run lists the same five, it skips those two as unchanged and emits the next two.
    if (rows.size() >= s.maxEntries) break;
    auto known = seen.find(e.uri);
    if (known != seen.end() && known->second == e.fingerprint) {
      ++unchanged;
      continue;
    }
    // A URI without a remembered fingerprint is "new"; one whose fingerprint differs is "changed".
    const char* status = known == seen.end() ? "new" : "changed";
    rows.emplace_back(Json{{"uri", e.uri},
                           {"name", e.name},
                           {"size", e.size ? Json(*e.size) : Json(nullptr)},
                           {"modified_at", changed_nullable(e.modified_at)},
                           {"etag", changed_nullable(e.etag)},
                           {"fingerprint", e.fingerprint},
                           {"status", status}});
  }
  // Updated after the loop, so comparisons use only what was remembered before this run. URIs that
  // were not emitted, including ones no longer listed, keep their old fingerprint.
  for (const JsonValue& row : rows) seen[row->at("uri").get<std::string>()] = row->at("fingerprint").get<std::string>();

  // Covers every candidate, including unchanged ones and those beyond the row limit, so there can
  // be more records than rows.
  for (const ChangedEntry& e : entries) {
    ArtifactRef ref;
    ref.node = s.node;
    ref.role = "input";
    ref.uri = e.uri;
    ref.name = e.name;
    // The record's size is unsigned; a negative size, which a Content-Length of "-5" would parse
    // to, is left out rather than converted to a huge number.
    if (e.size && *e.size >= 0) ref.sizeBytes = static_cast<std::uint64_t>(*e.size);
    ref.etag = e.etag;
    ref.modifiedAt = e.modified_at;
    push_artifact_record(artifacts, std::move(ref));
  }

  if (!rows.empty()) {
    TRY(spill_rows_to_table(ctx.duckdb_bin, database, s.node, rows));
  } else {
    // With no rows the table is still created, empty and with the same column names, so later
    // queries find it. Replacing it also clears rows left under that name by an earlier run.
    TRY(run_duckdb_cli(ctx, database,
                       fmt::format("CREATE OR REPLACE TABLE {} (uri VARCHAR, name VARCHAR, size BIGINT, "
                                   "modified_at VARCHAR, etag VARCHAR, fingerprint VARCHAR, status VARCHAR)",
                                   quote_ident(s.node)),
                       false));
  }

  // Queued even when no row was emitted; the document then holds the same fingerprints as before.
  if (state_path) {
    StatePiece piece;
    piece.path = *state_path;
    expect_state_text(piece, state_text);
    Json seen_doc = Json::object();
    for (const auto& [uri, fingerprint] : seen) seen_doc[uri] = fingerprint;
    piece.document = JsonValue(Json{{"seen", std::move(seen_doc)}});
    push_pending_state(pending, std::move(piece));
  }

  // The first number counts emitted rows, the second all candidates. The unchanged count covers
  // only entries compared before the row limit was reached.
  std::string summary = fmt::format("changed: {} of {} entr{} changed at {}{}", rows.size(), entries.size(),
                                    entries.size() == 1 ? "y" : "ies", s.uri,
                                    unchanged > 0 ? fmt::format(" ({} unchanged)", unchanged) : std::string());
  if (rows.empty()) return std::string(kChangedUnchangedMarker) + summary;
  return summary;
}

Result<std::string> run_changed_source_stage(const NativeCall& call) {
  TRY_ASSIGN(ChangedSourceSettings settings, read_changed_source_settings(call.settings.get()));
  static const std::optional<std::string> kNoPipeline;
  PendingState discarded;
  std::vector<ArtifactRef> no_artifacts;
  return run_changed_source(call.ctx, call.database, settings,
                            call.pipeline_name ? *call.pipeline_name : kNoPipeline,
                            call.pending ? *call.pending : discarded,
                            call.artifacts ? *call.artifacts : no_artifacts);
}

}  // namespace sorbel
