#include "engine/connectors/services/sharepoint/stages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "engine/base/json/member_readers.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/url/userinfo.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/connectors/services/sharepoint/session.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> sp_optional_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole non-negative number of `object`, else `fallback`.
std::uint64_t sp_count(const Json& object, const char* key, std::uint64_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t n = it->get<std::int64_t>();
  return n < 0 ? fallback : static_cast<std::uint64_t>(n);
}

std::string sp_errno_text(int err) { return std::generic_category().message(err); }

// A path as the text inside a DuckDB string literal: "/" for "\", quotes doubled.
std::string sp_duckdb_path_text(const fs::path& path) {
  std::string out;
  for (char c : path.string()) {
    if (c == '\\') {
      out.push_back('/');
    } else {
      out.push_back(c);
      if (c == '\'') out.push_back('\'');
    }
  }
  return out;
}

struct SharePointFormatSql {
  std::string prefix;   // "LOAD excel; " for xlsx
  std::string reader;   // the table function reading the file
  std::string options;  // the COPY options writing it
};

SharePointFormatSql sp_format_sql(std::string_view format, const fs::path& path) {
  const std::string p = sp_duckdb_path_text(path);
  // DuckDB writes a COPY target under a temporary name and renames it onto the target unless
  // told not to, which would replace the exclusively created, owner-only staging file with one
  // of the default mode.
  if (format == "tsv")
    return {"", fmt::format("read_csv_auto('{}', delim = '\t')", p),
            "(FORMAT csv, HEADER true, DELIMITER '\t', USE_TMP_FILE false)"};
  if (format == "parquet") return {"", fmt::format("read_parquet('{}')", p), "(FORMAT parquet, USE_TMP_FILE false)"};
  if (format == "json") return {"", fmt::format("read_json_auto('{}')", p), "(FORMAT json, USE_TMP_FILE false)"};
  if (format == "xlsx")
    return {"LOAD excel; ", fmt::format("read_xlsx('{}')", p), "(FORMAT xlsx, HEADER true, USE_TMP_FILE false)"};
  return {"", fmt::format("read_csv_auto('{}')", p), "(FORMAT csv, HEADER true, USE_TMP_FILE false)"};
}

// Creates `path` empty, exclusively and for this user alone.
Result<UniqueFd> sp_create_exclusive(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return query_error(fmt::format("sharepoint: write {}: {}", path.string(), sp_errno_text(errno)));
  return fd;
}

// The bytes of a staging file, refused past `cap`.
Result<std::string> sp_read_file(const fs::path& path, std::uint64_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
    return query_error(fmt::format("sharepoint: read {}: {}", path.string(), sp_errno_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > cap)
    return query_error(fmt::format("sharepoint: read {}: the file is larger than {} bytes, the most one upload sends",
                                   path.string(), cap));
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return query_error(fmt::format("sharepoint: read {}: {}", path.string(), sp_errno_text(errno)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > cap)
      return query_error(fmt::format("sharepoint: read {}: the file is larger than {} bytes, the most one upload sends",
                                     path.string(), cap));
  }
  return bytes;
}

void sp_remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Result<SharePointSession> sp_session(const Json& s) {
  return sharepoint_check_settings(json_member_text(s, "site_url"), json_member_text(s, "username"), json_member_text(s, "password"));
}

std::string sp_items_path(std::string_view list) {
  return fmt::format("web/lists/GetByTitle('{}')/items", sharepoint_quote_path(list));
}

// ---- source ----

Result<std::string> sp_read_list(const NativeCall& call, const Json& s, const std::string& relation) {
  TRY_ASSIGN(SharePointSession session, sp_session(s));
  const std::string list = json_member_text(s, "list_name");
  std::uint64_t page_size = std::min<std::uint64_t>(std::max<std::uint64_t>(sp_count(s, "page_size", 1000), 1), 5000);

  std::string url = sharepoint_api_url(session, sp_items_path(list)) + fmt::format("?$top={}", page_size);
  if (auto select = sp_optional_text(s, "select"); select && !trim_view(*select).empty())
    url += "&$select=" + percent_encode_keeping(*select, ",/");
  if (auto filter = sp_optional_text(s, "filter"); filter && !trim_view(*filter).empty())
    url += "&$filter=" + percent_encode_keeping(*filter, "'");

  std::vector<JsonValue> rows;
  std::set<std::string> fetched;
  std::uint64_t pages = 0;
  std::optional<std::string> next = url;
  while (next) {
    if (call.ctx.cancelled()) return cancelled_error();
    const std::string page_url = std::move(*next);
    next.reset();
    if (!fetched.insert(page_url).second)
      return query_error(fmt::format("sharepoint: list {} sent the same next page twice ({}); stopped rather than loop",
                                     debug_quoted(list), url_for_display(page_url)));
    if (pages >= kSharePointMaxListPages)
      return query_error(fmt::format("sharepoint: list {} sent more than {} pages; stopped", debug_quoted(list),
                                     kSharePointMaxListPages));
    TRY_ASSIGN(Json answer, sharepoint_request(session, "GET", page_url, {}, {}));
    ++pages;
    // A page without its items is no list page (a login form, a proxy's notice): reading it as
    // an empty page would end the list early and land it as if it were whole.
    auto value = answer.is_object() ? answer.find("value") : answer.end();
    if (!answer.is_object() || value == answer.end() || !value->is_array())
      return query_error(fmt::format("sharepoint: {} answered a list page without a \"value\" array",
                                     url_for_display(page_url)));
    for (Json& item : *value) rows.emplace_back(std::move(item));
    for (const char* key : {"odata.nextLink", "@odata.nextLink"}) {
      auto link = answer.find(key);
      if (link == answer.end() || !link->is_string()) continue;
      std::string target = link->get<std::string>();
      // The session signs every request in with the account's password: a next link that
      // pointed elsewhere would hand a sign-in, and the rows read from it, to another server.
      if (sharepoint_url_origin(target) != session.origin)
        return query_error(fmt::format("sharepoint: list {} sent a next page outside the site {} ({}); refused to "
                                       "follow it",
                                       debug_quoted(list), session.origin, url_for_display(target)));
      next = std::move(target);
      break;
    }
  }
  TRY(spill_rows_untyped(call.ctx, call.database, relation, rows));
  return fmt::format("sharepoint: read {} items of list {} in {} page(s) into {}", rows.size(), debug_quoted(list),
                     pages, relation);
}

// Downloads the file at `url` into `target` through a partial file renamed once complete.
Result<std::uint64_t> sp_download(SharePointSession& session, const std::string& url, const std::string& file_url,
                                  const fs::path& target) {
  const fs::path partial = target.string() + ".part";
  TRY_ASSIGN(UniqueFd fd, sp_create_exclusive(partial));
  std::uint64_t written = 0;
  int write_errno = 0;
  bool too_big = false;
  auto sink = [&](std::string_view piece) {
    if (piece.size() > kSharePointMaxDownloadBytes - written) {
      too_big = true;
      return false;
    }
    while (!piece.empty()) {
      const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    return true;
  };
  auto answer = sharepoint_ntlm_sign_in(session, "GET", url, {}, {}, sink);
  const int closed = fd.close();
  const int close_errno = errno;
  if (write_errno != 0 || (answer && closed != 0)) {
    sp_remove(partial);
    return query_error(fmt::format("sharepoint: write {}: {}", partial.string(),
                                   sp_errno_text(write_errno != 0 ? write_errno : close_errno)));
  }
  if (too_big) {
    sp_remove(partial);
    return query_error(fmt::format("sharepoint: read {}: the file is larger than {} bytes", file_url,
                                   kSharePointMaxDownloadBytes));
  }
  if (!answer) {
    sp_remove(partial);
    return std::unexpected(std::move(answer).error());
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) {
    sp_remove(partial);
    return query_error(fmt::format("sharepoint: write {}: {}", target.string(), ec.message()));
  }
  return written;
}

Result<std::string> sp_read_file_into(const NativeCall& call, const Json& s, const std::string& relation) {
  TRY_ASSIGN(SharePointSession session, sp_session(s));
  const std::string file_url = json_member_text(s, "file_url");
  TRY_ASSIGN(const std::string format, sharepoint_file_format(file_url, sp_optional_text(s, "format")));
  const std::string url =
      sharepoint_api_url(session, fmt::format("web/GetFileByServerRelativeUrl('{}')/$value", sharepoint_quote_path(file_url)));
  TRY_ASSIGN(const fs::path staged, sharepoint_temp_path(fs::path(call.database).parent_path(), relation, format));
  TRY_ASSIGN(const std::uint64_t bytes, sp_download(session, url, file_url, staged));
  const SharePointFormatSql sql = sp_format_sql(format, staged);
  auto loaded = run_duckdb_cli(call.ctx, call.database,
                               fmt::format("{}CREATE OR REPLACE TABLE {} AS SELECT * FROM {};", sql.prefix,
                                           quote_ident(relation), sql.reader),
                               false);
  sp_remove(staged);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  return fmt::format("sharepoint: read {} ({} bytes) into {}", file_url, bytes, relation);
}

// ---- sink ----

// The select list that turns the upstream's columns into what a list item's JSON takes: wide
// numbers as doubles, times as ISO text.
std::string sp_item_select(const NativeCall& call, const std::string& relation) {
  auto described = duckdb_query_json_rows(call.ctx, call.database, "DESCRIBE " + quote_ident(relation));
  std::vector<std::string> items;
  if (described) {
    for (const JsonValue& row : *described) {
      const Json& r = row.get();
      if (!r.is_object() || !r.contains("column_name") || !r.contains("column_type") || !r["column_name"].is_string() ||
          !r["column_type"].is_string())
        continue;
      const std::string name = quote_ident(r["column_name"].get<std::string>());
      const std::string type = ascii_upper(r["column_type"].get<std::string>());
      if (type.starts_with("DECIMAL") || type == "HUGEINT" || type == "UHUGEINT") {
        items.push_back(fmt::format("CAST({0} AS DOUBLE) AS {0}", name));
      } else if (type.find("WITH TIME ZONE") != std::string::npos) {
        items.push_back(fmt::format("strftime({0} AT TIME ZONE 'UTC', '%Y-%m-%dT%H:%M:%SZ') AS {0}", name));
      } else if (type.starts_with("TIMESTAMP")) {
        items.push_back(fmt::format("strftime({0}, '%Y-%m-%dT%H:%M:%S') AS {0}", name));
      } else if (type == "DATE") {
        items.push_back(fmt::format("strftime({0}, '%Y-%m-%d') AS {0}", name));
      } else {
        items.push_back(name);
      }
    }
  }
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) list += (i ? ", " : "") + items[i];
  if (list.empty()) list = "*";
  return fmt::format("SELECT {} FROM {}", list, quote_ident(relation));
}

Result<std::string> sp_add_items(const NativeCall& call, const Json& s, const std::string& relation) {
  const std::string list = json_member_text(s, "list_name");
  TRY_ASSIGN(const std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database, sp_item_select(call, relation)));
  if (rows.empty()) return fmt::format("sharepoint: 0 rows to add to list {}", debug_quoted(list));
  TRY_ASSIGN(SharePointSession session, sp_session(s));
  const std::string url = sharepoint_api_url(session, sp_items_path(list));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (call.ctx.cancelled()) return cancelled_error();
    auto added = [&]() -> Result<void> {
      TRY_ASSIGN(const std::string digest, sharepoint_form_digest(session));
      const SharePointHeaders headers{{"Content-Type", "application/json;odata=nometadata"},
                                      {"X-RequestDigest", digest}};
      TRY(sharepoint_request(session, "POST", url, headers, row_json_text(rows[i])));
      return {};
    }();
    if (!added) {
      if (added.error().kind() == ErrorKind::Cancelled) return cancelled_error();
      return query_error(fmt::format("{} (row {} of {}; the rows before it were added)", added.error().display(), i + 1,
                                     rows.size()));
    }
  }
  return fmt::format("sharepoint: added {} items to list {}", rows.size(), debug_quoted(list));
}

Result<std::string> sp_upload_file(const NativeCall& call, const Json& s, const std::string& relation) {
  const std::string folder = json_member_text(s, "folder_url");
  const std::string file_name = json_member_text(s, "file_name");
  TRY_ASSIGN(const std::string format, sharepoint_file_format(file_name, sp_optional_text(s, "format")));
  TRY_ASSIGN(const std::vector<JsonValue> counted,
             duckdb_query_json_rows(call.ctx, call.database, "SELECT count(*) AS n FROM " + quote_ident(relation)));
  const std::uint64_t rows = counted.empty() ? 0 : sp_count(counted[0].get(), "n", 0);
  if (rows == 0) return fmt::format("sharepoint: 0 rows; left {}/{} as it was", folder, file_name);

  TRY_ASSIGN(const fs::path staged, sharepoint_temp_path(fs::path(call.database).parent_path(), relation, format));
  {
    TRY_ASSIGN(UniqueFd created, sp_create_exclusive(staged));
  }
  const SharePointFormatSql sql = sp_format_sql(format, staged);
  auto written = run_duckdb_cli(call.ctx, call.database,
                                fmt::format("{}COPY (SELECT * FROM {}) TO '{}' {};", sql.prefix, quote_ident(relation),
                                            sp_duckdb_path_text(staged), sql.options),
                                false);
  Result<std::string> bytes = written ? sp_read_file(staged, kSharePointMaxUploadBytes) : Result<std::string>("");
  sp_remove(staged);
  if (!written) return std::unexpected(std::move(written).error());
  if (!bytes) return std::unexpected(std::move(bytes).error());

  TRY_ASSIGN(SharePointSession session, sp_session(s));
  TRY_ASSIGN(const std::string digest, sharepoint_form_digest(session));
  const bool overwrite = s.value("overwrite", true);
  const std::string url = sharepoint_api_url(
      session, fmt::format("web/GetFolderByServerRelativeUrl('{}')/Files/add(url='{}',overwrite={})",
                           sharepoint_quote_path(folder), sharepoint_quote_path(file_name), overwrite ? "true" : "false"));
  // The file's bytes as they are: without a type of its own the HTTP client would label them
  // as a form.
  const SharePointHeaders headers{{"X-RequestDigest", digest}, {"Content-Type", "application/octet-stream"}};
  TRY(sharepoint_request(session, "POST", url, headers, *bytes));
  return fmt::format("sharepoint: uploaded {} rows as {}/{} ({} bytes)", rows, folder, file_name, bytes->size());
}

}  // namespace

Result<std::string> run_sharepoint_source(const NativeCall& call) {
  const Json& s = call.settings.get();
  std::string relation = json_member_text(s, "node_id");
  if (relation.empty()) relation = std::string(call.relation);
  if (json_member_text(s, "mode") == "file") return sp_read_file_into(call, s, relation);
  return sp_read_list(call, s, relation);
}

Result<std::string> run_sharepoint_sink(const NativeCall& call) {
  const Json& s = call.settings.get();
  const std::string relation = json_member_text(s, "relation");
  if (relation.empty()) return config_error("snk.sharepoint: relation required");
  if (json_member_text(s, "mode") == "file") return sp_upload_file(call, s, relation);
  return sp_add_items(call, s, relation);
}

}  // namespace sorbel
