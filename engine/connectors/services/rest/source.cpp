#include "engine/connectors/services/rest/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/hash.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/json/scan.h"
#include "engine/base/json/text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/files/private_dir.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/services/oauth_token.h"
#include "engine/connectors/services/rest/source_mark.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"
#include "engine/state/saved_watermark.h"
#include "engine/state/state_piece.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRestParentsBuffer = 256 * 1024;
// Rows past this many bytes of staged JSON continue in another file, so that DuckDB types a large
// result on several threads.
constexpr std::uint64_t kRestSpillSegmentBytes = 8u << 20;

std::string rest_now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", std::chrono::floor<std::chrono::seconds>(now), ms);
}

std::string rest_path_literal(const fs::path& path) {
  std::string text = path.string();
  for (char& c : text)
    if (c == '\\') c = '/';
  return escape_sql_literal(text);
}

// The upstream's rows as one JSON object a line, written by DuckDB into a file of the run's
// private folder that this stage created itself (exclusively, readable by this user only) under
// an unpredictable name; removed when the stage ends.
class RestParentsFile {
 public:
  static Result<RestParentsFile> create(const fs::path& database, std::string_view relation) {
    const fs::path folder = run_private_folder(database);
    for (int attempt = 0; attempt < 8; ++attempt) {
      TRY_ASSIGN(const std::string suffix, random_name_suffix(12));
      const fs::path path =
          folder / fmt::format("{}.parents-{}-{}.ndjson", database.stem().string(), sanitize_path_segment(relation), suffix);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        ::close(fd);
        return RestParentsFile(path);
      }
      if (errno != EEXIST) return query_error(fmt::format("rest: read parents: {}: {}", path.string(), std::strerror(errno)));
    }
    return query_error("rest: read parents: no free name for the parents file");
  }
  RestParentsFile(RestParentsFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RestParentsFile& operator=(RestParentsFile&&) = delete;
  ~RestParentsFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit RestParentsFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The upstream rows one at a time: a row held back first (the only parent of a node that makes
// one request, JSON null), then the lines of the parents file.
class RestParentReader {
 public:
  explicit RestParentReader(std::optional<Json> held) : held_(std::move(held)) {}

  Result<void> open(const fs::path& path) {
    buffer_ = std::make_unique<char[]>(kRestParentsBuffer);
    file_.rdbuf()->pubsetbuf(buffer_.get(), kRestParentsBuffer);
    file_.open(path, std::ios::binary);
    if (!file_) return query_error(fmt::format("rest: read parents: cannot open {}", path.string()));
    open_ = true;
    return {};
  }

  Result<std::optional<Json>> next() {
    if (held_) return std::exchange(held_, std::nullopt);
    if (!open_) return std::optional<Json>();
    std::string line;
    while (std::getline(file_, line)) {
      if (trim_view(line).empty()) continue;
      auto parsed = parse_json_text_exact(line);
      if (!parsed) return query_error(fmt::format("rest: parse parent row: {}", parsed.error()));
      return std::optional<Json>(std::move(*parsed));
    }
    if (file_.bad()) return query_error("rest: read parents: the parents file could not be read");
    open_ = false;
    return std::optional<Json>();
  }

 private:
  std::optional<Json> held_;
  std::unique_ptr<char[]> buffer_;
  std::ifstream file_;
  bool open_ = false;
};

Result<std::uint64_t> rest_count_parents(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return query_error(fmt::format("rest: count parents: {}", std::strerror(errno)));
  auto buffer = std::make_unique<char[]>(kRestParentsBuffer);
  std::uint64_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kRestParentsBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return query_error(fmt::format("rest: count parents: {}", std::strerror(err)));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
  }
  ::close(fd);
  return lines;
}

// The first upstream row must not carry a column named "incremental": the URL template would
// then resolve "{incremental}" from the row instead of the saved mark.
Result<void> rest_check_incremental_clash(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line)) return {};
  auto first = parse_json_text(line);
  if (first && first->is_object() && first->contains("incremental"))
    return config_error(
        "rest: the upstream has a column named \"incremental\", which is the name this node substitutes the saved "
        "incremental mark under. Rename the column, or turn the incremental field off.");
  return {};
}

// Everything the parents hand to the stage: the spill, the mark, the counters and the rejects.
struct RestOutput {
  explicit RestOutput(Spill s) : spill(std::move(s)) {}
  Spill spill;
  WatermarkMax mark;
  std::uint64_t rows = 0;
  std::uint64_t pages = 0;
  std::uint64_t failed = 0;
  std::vector<JsonValue> rejects;
};

Result<void> rest_take_rows(RestOutput& out, const RestSourceSpec& spec, std::vector<Json>& rows) {
  for (const Json& row : rows) {
    watermark_track_max(out.mark, spec.incremental_field, row);
    TRY(spill_push_row(out.spill, row));
    ++out.rows;
  }
  return {};
}

// The incremental field as a JSON pointer: a member name becomes "/" and its escaped name.
std::string rest_mark_pointer(const std::string& field) {
  if (field.starts_with('/')) return field;
  std::string pointer = "/";
  for (char c : field) {
    if (c == '~') pointer += "~0";
    else if (c == '/') pointer += "~1";
    else pointer += c;
  }
  return pointer;
}

// A page whose records came as text: each goes into the spill as one compact line, its mark read
// from a scan of its own text.
Result<void> rest_take_page(RestOutput& out, const RestSourceSpec& spec, RestPage& page, std::string& line) {
  if (page.texts.empty()) return rest_take_rows(out, spec, page.rows);
  const std::vector<std::string> mark_lookup =
      spec.incremental_field ? std::vector<std::string>{rest_mark_pointer(*spec.incremental_field)}
                             : std::vector<std::string>{};
  for (std::string_view text : page.texts) {
    if (!mark_lookup.empty())
      if (auto scan = json_scan(text, std::nullopt, mark_lookup); scan && scan->found[0])
        if (auto value = parse_json_text(*scan->found[0])) watermark_offer_value(out.mark, &*value);
    line.clear();
    append_json_without_space(line, text);
    TRY(spill_push_row_text(out.spill, line));
    ++out.rows;
  }
  return {};
}

// A failed upstream row: under "skip" and "reject" it is counted (and kept as a reject row); under
// "fail", and for a cancel whatever the setting, it ends the stage.
Result<void> rest_take_failure(RestOutput& out, const RestSourceSpec& spec, const Json& parent, EngineError error) {
  if (error.kind() == ErrorKind::Cancelled || spec.on_parent_error == RestParentErrorMode::Fail)
    return std::unexpected(std::move(error));
  ++out.failed;
  if (spec.on_parent_error == RestParentErrorMode::Reject) out.rejects.emplace_back(rest_reject_row(spec, parent, error));
  return {};
}

// What the worker threads share. Lock order: `out_mu` before `error_mu`; no lock is held while a
// request is in flight.
struct RestWorkers {
  const ParentFetchContext& context;
  const RestSourceSpec& spec;
  std::mutex error_mu;
  std::optional<EngineError> first_error;
  std::mutex reader_mu;
  RestParentReader& reader;
  std::mutex out_mu;
  RestOutput& out;
  std::atomic<std::uint64_t> reused{0};

  void record_error(EngineError error) {
    std::lock_guard lock(error_mu);
    if (!first_error) first_error = std::move(error);
  }
  bool stopped() {
    std::lock_guard lock(error_mu);
    return first_error.has_value();
  }
};

void rest_worker_loop(RestWorkers& w) {
  for (;;) {
    if (w.stopped()) return;
    if (w.context.fetch.ctx.cancelled()) return w.record_error(EngineError::cancelled());
    std::optional<Json> parent;
    {
      std::lock_guard lock(w.reader_mu);
      auto next = w.reader.next();
      if (!next) return w.record_error(std::move(next).error());
      parent = std::move(*next);
    }
    if (!parent) return;
    Result<ParentFetch> got = fetch_parent_rows(w.context, *parent);
    std::lock_guard lock(w.out_mu);
    Result<void> applied;
    if (!got) {
      applied = rest_take_failure(w.out, w.spec, *parent, std::move(got).error());
    } else {
      w.out.pages += got->pages;
      if (got->reused) w.reused.fetch_add(1);
      applied = rest_take_rows(w.out, w.spec, got->rows);
    }
    if (!applied) return w.record_error(std::move(applied).error());
  }
}

// The sequential loop. Without checkpoints and under "fail" a chain's pages go into the spill as
// they come, since any failure ends the stage and lands nothing anyway: a long chain then holds
// one page in memory rather than all of them.
Result<std::uint64_t> rest_parent_loop(const ParentFetchContext& context, const RestSourceSpec& spec,
                                       RestParentReader& reader, RestOutput& out) {
  const bool stream = context.checkpoints == nullptr && spec.on_parent_error == RestParentErrorMode::Fail;
  std::uint64_t reused = 0;
  std::string line;
  for (;;) {
    if (context.fetch.ctx.cancelled()) return cancelled_error();
    TRY_ASSIGN(std::optional<Json> parent, reader.next());
    if (!parent) return reused;
    if (stream) {
      TRY_ASSIGN(const std::uint64_t pages,
                 rest_fetch_pages_into(
                     context.fetch, *parent, [&](RestPage& page) { return rest_take_page(out, spec, page, line); },
                     true));
      out.pages += pages;
      continue;
    }
    Result<ParentFetch> got = fetch_parent_rows(context, *parent);
    if (!got) {
      TRY(rest_take_failure(out, spec, *parent, std::move(got).error()));
      continue;
    }
    out.pages += got->pages;
    if (got->reused) ++reused;
    TRY(rest_take_rows(out, spec, got->rows));
  }
}

Result<std::uint64_t> rest_parallel_loop(const ParentFetchContext& context, const RestSourceSpec& spec,
                                         RestParentReader& reader, RestOutput& out, std::uint64_t workers) {
  RestWorkers shared{context, spec, {}, {}, {}, reader, {}, out};
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::uint64_t i = 0; i < workers; ++i) threads.emplace_back([&shared] { rest_worker_loop(shared); });
  }
  if (shared.first_error) return std::unexpected(std::move(*shared.first_error));
  return shared.reused.load();
}

// The reject relation, always created: the four text columns, then the columns every reject
// relation carries.
Result<void> rest_land_rejects(const EngineContext& ctx, const std::string& database, const RestSourceSpec& spec,
                               const std::vector<JsonValue>& rejects) {
  const std::string table = spec.relation + "__reject";
  std::vector<Column> columns;
  for (const char* name : {"parent_key", "url", "error", "failed_at"}) {
    Column c;
    c.name = name;
    c.type = ColumnType::String;
    columns.push_back(std::move(c));
  }
  const std::string columns_sql =
      fmt::format("ALTER TABLE {0} ADD COLUMN __node_id VARCHAR DEFAULT '{1}'; ALTER TABLE {0} ADD COLUMN "
                  "__error_code VARCHAR DEFAULT '{2}'; ALTER TABLE {0} ADD COLUMN __rejected_at TIMESTAMPTZ DEFAULT "
                  "CURRENT_TIMESTAMP;",
                  quote_ident(table), escape_sql_literal(spec.relation), escape_sql_literal("request_failed"));
  // Mostly there are none: the empty table and its columns then take one DuckDB run.
  if (rejects.empty())
    return run_duckdb_sql(ctx.duckdb_bin, database,
                          fmt::format("CREATE OR REPLACE TABLE {} AS SELECT NULL::VARCHAR AS parent_key, NULL::VARCHAR "
                                      "AS url, NULL::VARCHAR AS error, NULL::VARCHAR AS failed_at LIMIT 0; {}",
                                      quote_ident(table), columns_sql),
                          ctx.cancel.get());
  TRY(spill_rows_to_table(ctx.duckdb_bin, database, table, rejects, columns, ctx.cancel.get()));
  return run_duckdb_sql(ctx.duckdb_bin, database, columns_sql, ctx.cancel.get());
}

// The settings with the mark substituted: URLs percent-encoded, body and header values as is.
RestSourceSpec rest_working_copy(const RestSourceSpec& spec, const std::string& mark) {
  RestSourceSpec working = spec;
  working.url = substitute_incremental_encoded(spec.url, mark);
  if (working.url_template) working.url_template = substitute_incremental_encoded(*spec.url_template, mark);
  if (working.body) working.body = substitute_incremental(*spec.body, mark);
  for (auto& header : working.headers) header.second = substitute_incremental(header.second, mark);
  return working;
}

std::string rest_summary(const RestSourceSpec& spec, const RestOutput& out, std::uint64_t reused) {
  std::string parents;
  if (reused > 0) parents += fmt::format(", {} parent(s) reused from the checkpoint", reused);
  if (out.failed > 0)
    parents += fmt::format(", {} parent(s) failed and were {}", out.failed,
                           spec.on_parent_error == RestParentErrorMode::Reject ? "rejected" : "skipped");
  const std::string unordered =
      spec.concurrency >= 2 ? fmt::format(" (unordered: {} requests in flight)", spec.concurrency) : std::string();
  return fmt::format("rest: materialized {} rows ({} page(s)) into {}{}{}", out.rows, out.pages, spec.relation,
                     parents, unordered);
}

}  // namespace

std::string rest_settings_hash(const RestSourceSpec& working) {
  auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  Json object = Json::object();
  object["url"] = working.url;
  object["url_template"] = text_or_null(working.url_template);
  object["method"] = working.method;
  object["body"] = text_or_null(working.body);
  object["response_path"] = working.response_path;
  object["parent_key_column"] = text_or_null(working.parent_key_column);
  object["response_metadata"] = working.response_metadata;
  return sha256_hex_of_json(object);
}

Json rest_reject_row(const RestSourceSpec& working, const Json& parent, const EngineError& error) {
  std::string key;
  if (working.parent_key_column && parent.is_object())
    if (auto it = parent.find(*working.parent_key_column); it != parent.end()) key = json_cell_text(&*it);
  std::string url = working.url;
  if (working.url_template) {
    auto resolved = resolve_url_template(*working.url_template, parent);
    url = resolved ? std::move(*resolved) : *working.url_template;
  }
  Json row = Json::object();
  row["parent_key"] = key;
  row["url"] = rest_shown_url(url);
  row["error"] = error.display();
  row["failed_at"] = rest_now_rfc3339();
  return row;
}

Result<ParentFetch> fetch_parent_rows(const ParentFetchContext& context, const Json& parent) {
  std::string key;
  if (context.checkpoints != nullptr) {
    key = row_checkpoint_key(parent, context.key_columns, {}, context.settings_hash);
    if (const JsonValue* stored = context.checkpoints->lookup(key)) {
      ParentFetch reused;
      reused.reused = true;
      if (stored->get().is_array()) reused.rows.assign(stored->get().begin(), stored->get().end());
      return reused;
    }
  }
  TRY_ASSIGN(PageFetch fetched, rest_fetch_pages(context.fetch, parent));
  ParentFetch out;
  out.pages = fetched.pages;
  if (context.checkpoints == nullptr) {
    out.rows = std::move(fetched.rows);
    return out;
  }
  // Recorded as one array without copying the rows: moved in, and out again once written.
  JsonValue output{Json(Json::value_t::array)};
  output->get_ref<Json::array_t&>() = std::move(fetched.rows);
  TRY(context.checkpoints->record(key, output));
  out.rows = std::move(output->get_ref<Json::array_t&>());
  return out;
}

Result<std::string> run_rest_source(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  TRY_ASSIGN(const RestSourceSpec spec, rest_source_spec_of(call.settings.get(), call.relation));
  const std::optional<std::string> no_pipeline;
  const std::optional<std::string>& pipeline = call.pipeline_name ? *call.pipeline_name : no_pipeline;
  if (ctx.cancelled()) return cancelled_error();

  // The agent: the node's own transport settings, or the shared one.
  const HttpAgent agent = spec.transport ? build_http_agent(*spec.transport) : http_agent();

  // The saved mark. A state file that is there but damaged stops the stage rather than start
  // the window over and then write over the only record of where it was.
  std::optional<fs::path> state_path;
  std::optional<SavedWatermarkFile> saved;
  if (spec.incremental_field) {
    state_path = connector_state_path(pipeline, spec.relation);
    TRY_ASSIGN(saved, read_saved_watermark(state_path, pipeline, spec.relation));
  }
  const std::string mark = saved ? saved->mark.value : spec.incremental_initial;

  // The working copy, the mark in place of "{incremental}".
  const RestSourceSpec working = spec.incremental_field ? rest_working_copy(spec, mark) : spec;

  // The upstream rows and the cap on them, before any request is sent (the token's included).
  std::optional<RestParentsFile> parents_file;
  RestParentReader reader{std::nullopt};
  std::uint64_t parent_count = 1;
  if (working.parent_relation && working.url_template) {
    TRY_ASSIGN(RestParentsFile file, RestParentsFile::create(call.database, working.relation));
    parents_file.emplace(std::move(file));
    TRY(run_duckdb_sql(ctx.duckdb_bin, call.database,
                       fmt::format("COPY (SELECT * FROM {}) TO '{}' (FORMAT JSON, USE_TMP_FILE false)",
                                   quote_ident(*working.parent_relation), rest_path_literal(parents_file->path())),
                       ctx.cancel.get()));
    TRY(reader.open(parents_file->path()));
    if (working.incremental_field) TRY(rest_check_incremental_clash(parents_file->path()));
    TRY_ASSIGN(parent_count, rest_count_parents(parents_file->path()));
  } else {
    reader = RestParentReader{Json(nullptr)};
  }
  if (working.url_template && parent_count > working.max_requests)
    return query_error(fmt::format(
        "rest: {} upstream rows would each make a request, past the cap of {}. Filter the upstream, or raise Max "
        "requests.",
        parent_count, working.max_requests));

  // The request headers: with OAuth, a fresh token in place of any configured Authorization.
  std::vector<HttpHeaderPair> headers = working.headers;
  if (working.oauth) {
    TRY_ASSIGN(const OAuthToken token, fetch_oauth_client_token(*working.oauth));
    std::erase_if(headers, [](const HttpHeaderPair& h) { return iequals_ascii(h.first, "authorization"); });
    headers.emplace_back("Authorization", "Bearer " + token.access_token);
    if (working.incremental_field) headers.back().second = substitute_incremental(headers.back().second, mark);
  }

  // The settings hash and the checkpoints.
  const std::string settings_hash = rest_settings_hash(working);
  std::unique_ptr<RowCheckpoints> checkpoints;
  if (working.checkpoint) {
    const std::optional<fs::path> workspace = ctx.settings.workspace_path();
    if (!workspace)
      return config_error("rest: remembering completed rows needs a workspace (SORBEL_WORKSPACE) to keep them in");
    TRY_ASSIGN(checkpoints, load_row_checkpoints(*workspace, pipeline.value_or("pipeline"), working.relation));
  }

  // The spill, and every upstream row.
  const fs::path run_folder = run_private_folder(call.database);
  TRY_ASSIGN(Spill spill, spill_create(working.relation, working.columns, run_folder));
  TRY(spill_enable_segments(spill, kRestSpillSegmentBytes));
  RestOutput out{std::move(spill)};
  ParentFetchContext context{checkpoints.get(),
                             working.parent_key_column ? std::vector<std::string>{*working.parent_key_column}
                                                       : std::vector<std::string>{},
                             settings_hash,
                             RestFetchContext{ctx, working, agent, headers}};
  std::uint64_t reused = 0;
  if (working.concurrency <= 1) {
    TRY_ASSIGN(reused, rest_parent_loop(context, working, reader, out));
  } else {
    const std::uint64_t workers = std::max<std::uint64_t>(1, std::min(working.concurrency, parent_count));
    TRY_ASSIGN(reused, rest_parallel_loop(context, working, reader, out, workers));
  }
  if (ctx.cancelled()) return cancelled_error();

  // The main relation, then the reject relation; a reject relation that cannot be
  // made takes the main one with it, so that a failed stage leaves no rows behind.
  TRY(spill_finish_into_table(std::move(out.spill), ctx.duckdb_bin, call.database, working.relation,
                              ctx.cancel.get()));
  if (auto landed = rest_land_rejects(ctx, call.database, working, out.rejects); !landed) {
    (void)run_duckdb_sql(ctx.duckdb_bin, call.database,
                         fmt::format("DROP TABLE IF EXISTS {}", quote_ident(working.relation)));
    return std::unexpected(std::move(landed).error());
  }

  // The mark, proposed to the run, which writes it only when the whole run succeeds.
  if (state_path && out.mark.highest) {
    if (out.failed > 0) {
      std::fputs(fmt::format("sorbel: rest: {} parent(s) failed, so the incremental mark was NOT advanced - the next "
                             "run re-reads this window rather than stepping over it\n",
                             out.failed)
                     .c_str(),
                 stderr);
    } else if ((!saved || watermark_is_greater(*out.mark.highest, saved->mark.value)) && call.pending != nullptr) {
      StatePiece piece;
      piece.path = *state_path;
      expect_state_text(piece, saved ? std::optional<std::string>(saved->text) : std::nullopt);
      Json document = Json::object();
      document["value"] = *out.mark.highest;
      document["type"] = "VARCHAR";
      piece.document = JsonValue(std::move(document));
      push_pending_state(*call.pending, std::move(piece));
    }
  }
  return rest_summary(working, out, reused);
}

}  // namespace sorbel
