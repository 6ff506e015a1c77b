/*
 * Captures one batch of a PostgreSQL table's changes from a logical replication slot and lands it
 * in DuckDB as a table named after the node. The slot is only peeked at: the commit position
 * reached goes into the run's pending state, and the next run advances the slot to it before
 * peeking again, so a failed run sees the same changes once more. Changes are decoded into JSON
 * lines with text values, staged in a temporary file, and cast to column types by the statement
 * that loads them. Saved state, publication, slot and peek must be handled in that order.
 */
#include "engine/connectors/databases/postgres/cdc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/connectors/databases/postgres/pgoutput_decoder.h"
#include "engine/connectors/databases/postgres/client.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view cdc_kPrefix = "src.postgres.cdc";
// The collision check and the list of columns read from the staging file are built from these
// names. The JSON keys and the select list in run_postgres_cdc spell them out again, so a change
// here has to be made there too.
constexpr std::string_view cdc_kChangeColumns[] = {"_op", "_lsn", "_xid", "_commit_ts"};

std::unexpected<EngineError> cdc_stage_config(std::string message) {
  return std::unexpected(EngineError::config(fmt::format("{}: {}", cdc_kPrefix, message)));
}

std::unexpected<EngineError> cdc_stage_query(std::string message) {
  return std::unexpected(EngineError::query(fmt::format("{}: {}", cdc_kPrefix, message)));
}

// Only a value stored as an unsigned integer is taken. A negative number, a fraction or a number
// given as text yields the fallback, just as a missing key does.
std::uint64_t cdc_u64_of(const Json& settings, const char* key, std::uint64_t fallback) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

struct cdc_TableColumn {
  std::string name;
  std::string type;
};

// A signed 64-bit number from a server text; none when it is not one.
std::optional<std::int64_t> cdc_parse_i64(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be consumed: "12" is a number, while "12x" and an empty text give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Checks the characters, not the shape: "0/16B3748" passes, a text with a space or a quote does
// not. Parsing is left to the server's pg_lsn cast.
bool cdc_is_lsn_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::string_view cdc_op_word(PgOp op) {
  switch (op) {
    case PgOp::Insert: return "insert";
    case PgOp::Update: return "update";
    case PgOp::Delete: return "delete";
  }
  return "insert";
}

// A staging file created exclusively beside the run database, so nobody else can pre-create
// or read it.
Result<fs::path> cdc_write_staging(const fs::path& folder, std::string_view node_id, const std::string& text) {
  fs::path path = spill_temp_path(node_id, folder);
  path.replace_extension("ndjson");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return cdc_stage_query(fmt::format("write changes: {}", std::strerror(errno)));
  std::size_t done = 0;
  // A write may take fewer bytes than it was offered, so the loop goes on from what is done. An
  // interrupted call is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close and remove run, since either may change errno and the message would then
      // name the wrong cause.
      int err = errno;
      ::close(fd);
      std::error_code ec;
      fs::remove(path, ec);
      return cdc_stage_query(fmt::format("write changes: {}", std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Close can be the first call to report a failed write, so the path is returned only after it
  // succeeds. From then on the caller has to remove the file; on the failure paths after creation
  // it is removed here.
  if (::close(fd) != 0) {
    int err = errno;
    std::error_code ec;
    fs::remove(path, ec);
    return cdc_stage_query(fmt::format("write changes: {}", std::strerror(err)));
  }
  return path;
}

// Returns the inside of a SQL literal; the caller adds the surrounding quotes.
std::string staging_path_literal(const fs::path& path) {
  std::string text = path.string();
  for (char& c : text)
    if (c == '\\') c = '/';
  return escape_sql_literal(text);
}

}  // namespace

PostgresCdcSpec postgres_cdc_spec(const Json& settings) {
  PostgresCdcSpec spec;
  spec.node_id = json_member_text(settings, "node_id");
  spec.source_attach_sql = json_member_text(settings, "source_attach_sql");
  spec.target_attach_sql = json_member_text(settings, "target_attach_sql");
  spec.schema = json_member_text(settings, "schema");
  spec.table = json_member_text(settings, "table");
  spec.slot_name = json_member_text(settings, "slot_name");
  spec.publication = json_member_text(settings, "publication");
  spec.batch_size = cdc_u64_of(settings, "batch_size", 100000);
  // Zero counts as unset here and for the connect timeout below. For max_lag_mb zero is kept, and
  // the summary then warns as soon as the slot holds any WAL.
  if (spec.batch_size == 0) spec.batch_size = 100000;
  spec.max_lag_mb = cdc_u64_of(settings, "max_lag_mb", 1024);
  if (auto it = settings.find("create_if_missing"); it != settings.end() && it->is_boolean()) {
    spec.create_if_missing = it->get<bool>();
  }
  spec.conninfo = json_member_text(settings, "conninfo");
  spec.connect_timeout_s = cdc_u64_of(settings, "connect_timeout_s", 30);
  if (spec.connect_timeout_s == 0) spec.connect_timeout_s = 30;
  return spec;
}

// The two 32-bit halves in hexadecimal without padding, as PostgreSQL prints them: 0x16B374D848
// gives "16/B374D848".
std::string postgres_lsn_text(std::uint64_t lsn) {
  return fmt::format("{:X}/{:X}", lsn >> 32, lsn & 0xFFFFFFFFu);
}

std::string postgres_commit_time_text(std::int64_t micros) {
  using namespace std::chrono;
  // 2000-01-01 00:00:00 UTC, PostgreSQL's epoch, in Unix seconds.
  constexpr std::int64_t kEpochShiftUs = 946684800LL * 1000000LL;
  std::int64_t unix_us = micros + kEpochShiftUs;
  std::int64_t secs = unix_us / 1000000;
  std::int64_t frac = unix_us % 1000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder that must
  // borrow from the next unit. One microsecond before 1970 has secs 0 and frac -1, which become -1
  // and 999999; the day split then turns -1 into day -1 and second 86399, giving 1969-12-31
  // 23:59:59.999999+00. The fraction goes first because it changes the seconds being split.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                     (rem / 60) % 60, rem % 60, frac);
}

// The staging file is read with every column as VARCHAR, and this expression turns one column into
// its DuckDB type. A type with no rule here stays text, so it loads without a cast that could
// fail.
std::string postgres_cdc_column_expr(std::string_view type_text, std::string_view column) {
  std::string col = quote_ident(column);
  std::string type = ascii_lower(trim_view(type_text));
  auto cast = [&](std::string_view to) { return fmt::format("CAST({} AS {})", col, to); };
  // Tested first because an array type can begin like a scalar one: "numeric(10,2)[]" would
  // otherwise reach the numeric branch.
  if (type.ends_with("[]")) return col;
  if (type == "smallint") return cast("SMALLINT");
  if (type == "integer") return cast("INTEGER");
  if (type == "bigint") return cast("BIGINT");
  if (type == "real") return cast("FLOAT");
  if (type == "double precision") return cast("DOUBLE");
  if (type == "boolean") return cast("BOOLEAN");
  if (type == "date") return cast("DATE");
  if (type == "uuid") return cast("UUID");
  if (type == "json" || type == "jsonb") return cast("JSON");
  // Expects the hex text form of bytea: for \x4142 the substr from position 3 drops the first two
  // characters and from_hex reads 4142.
  if (type == "bytea") return fmt::format("from_hex(substr({}, 3))", col);
  // Start and end are matched separately because a precision may stand between them, as in
  // "timestamp(3) with time zone".
  if (type.starts_with("timestamp") && type.ends_with("with time zone") &&
      type.find("without") == std::string::npos) {
    return cast("TIMESTAMPTZ");
  }
  if (type.starts_with("timestamp")) return cast("TIMESTAMP");
  // Must come after the timestamp tests, since "timestamp" also starts with "time". A time with a
  // time zone matches neither and stays text.
  if (type.starts_with("time") && type.find("without time zone") != std::string::npos) return cast("TIME");
  // "numeric(10,2)" leaves "10,2", which parses to 10 and 2 and gives DECIMAL(10,2). Plain
  // "numeric" has no bracket and stays text. So do a precision above 38, the widest DuckDB
  // decimal, and a negative scale, which does not parse as unsigned.
  if (type.starts_with("numeric(")) {
    std::string_view inner = std::string_view(type).substr(8);
    inner = inner.substr(0, inner.find(')'));
    std::vector<std::optional<std::uint32_t>> numbers;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = inner.find(',', start);
      std::string_view piece = trim_view(inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start));
      std::uint32_t v = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      numbers.push_back(ec == std::errc() && end == piece.data() + piece.size() && !piece.empty()
                            ? std::optional<std::uint32_t>(v)
                            : std::nullopt);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (numbers.size() == 1 && numbers[0] && *numbers[0] <= 38) {
      return cast(fmt::format("DECIMAL({},0)", *numbers[0]));
    }
    if (numbers.size() == 2 && numbers[0] && numbers[1] && *numbers[0] <= 38) {
      return cast(fmt::format("DECIMAL({},{})", *numbers[0], *numbers[1]));
    }
    return col;
  }
  return col;
}

// Steps 1 and 2 only read, so a damaged state file or a refused table ends the run before anything
// is created on the server. The new position is queued after the load has succeeded; an error
// before that leaves the saved one as it was.
Result<std::string> run_postgres_cdc(const EngineContext& ctx, const std::string& database,
                                     const PostgresCdcSpec& spec,
                                     const std::optional<std::string>& pipeline_name,
                                     PendingState& pending) {
  // 1. Where the position is kept.
  std::optional<fs::path> state_path = connector_state_path(pipeline_name, spec.node_id);
  if (!state_path) {
    return std::unexpected(EngineError::config(fmt::format(
        "{}: needs a workspace to keep its position in (SORBEL_WORKSPACE); without one slot '{}' "
        "would never advance and PostgreSQL would retain its WAL indefinitely",
        cdc_kPrefix, spec.slot_name)));
  }
  // The position the last successful run saved, read before anything is done on the server: a
  // damaged file stops the run rather than let the node start over.
  TRY_ASSIGN(std::optional<SavedStateFile> saved_state,
             read_saved_state_file(state_path, pipeline_name, spec.node_id));
  // state_text is the file as it was read, kept whichever slot it names because step 12 passes it
  // on with the new position. saved_lsn is set only when the slot matches, and its presence
  // decides what steps 4 and 5 do.
  std::optional<std::string> state_text;
  std::optional<std::string> saved_lsn;
  if (saved_state) {
    state_text = saved_state->text;
    const Json& doc = saved_state->document.get();
    auto slot_it = doc.find("slot");
    auto lsn_it = doc.find("lsn");
    if (slot_it == doc.end() || !slot_it->is_string() || lsn_it == doc.end() || !lsn_it->is_string()) {
      return std::unexpected(damaged_state_error(*state_path, pipeline_name, spec.node_id,
                                                 "its \"slot\" or \"lsn\" is missing or not a text"));
    }
    // A position saved for another slot (the node's slotName was changed) says nothing of this one.
    if (slot_it->get<std::string>() == spec.slot_name) {
      saved_lsn = lsn_it->get<std::string>();
      if (!cdc_is_lsn_text(*saved_lsn))
        return cdc_stage_config(fmt::format("the saved position '{}' is not an LSN", *saved_lsn));
    }
  }
  TRY_ASSIGN(PgConnection pg, PgConnection::open(spec.conninfo, spec.connect_timeout_s,
                                                 std::string(cdc_kPrefix), ctx.cancel.get()));
  const std::string slot_lit = sql_string_literal(spec.slot_name);
  // Each part is quoted so that mixed-case names resolve. The pair is then passed to to_regclass
  // as a literal; for an unknown table that gives NULL, the query returns no rows, and the empty
  // column list below reports it.
  const std::string qualified = fmt::format("{}.{}", quote_ident(spec.schema), quote_ident(spec.table));

  // 2. The table's columns; a name the stage adds itself is refused before anything is created.
  TRY_ASSIGN(PgRows column_rows,
             pg.query(fmt::format("SELECT a.attname::text AS name, format_type(a.atttypid, a.atttypmod) AS "
                                  "type FROM pg_attribute a WHERE a.attrelid = to_regclass({}) AND a.attnum > "
                                  "0 AND NOT a.attisdropped ORDER BY a.attnum",
                                  sql_string_literal(qualified))));
  std::vector<cdc_TableColumn> columns;
  for (std::size_t i = 0; i < column_rows.rows.size(); ++i) {
    auto name = column_rows.value(i, "name");
    auto type = column_rows.value(i, "type");
    if (name && type) columns.push_back({std::move(*name), std::move(*type)});
  }
  if (columns.empty()) return cdc_stage_config(fmt::format("table {}.{} was not found", spec.schema, spec.table));
  for (const cdc_TableColumn& c : columns) {
    for (std::string_view added : cdc_kChangeColumns) {
      if (c.name == added) {
        return cdc_stage_config(fmt::format("column {} collides with a column this node adds to every change ({})",
                                        c.name, fmt::join(cdc_kChangeColumns, ", ")));
      }
    }
  }

  // 3. Publication.
  const std::string publication_ddl =
      fmt::format("CREATE PUBLICATION {} FOR TABLE {} WITH (publish = 'insert, update, delete')",
                  quote_ident(spec.publication), qualified);
  // Looked up by name alone. An existing publication is used as it stands, whatever tables it
  // covers; changes to its other tables are dropped and counted in step 8.
  TRY_ASSIGN(PgRows publication_rows,
             pg.query(fmt::format("SELECT 1 AS x FROM pg_publication WHERE pubname = {}",
                                  sql_string_literal(spec.publication))));
  if (publication_rows.rows.empty()) {
    if (!spec.create_if_missing) {
      return cdc_stage_config(fmt::format("publication {} does not exist - create it with {}, or turn on createIfMissing",
                                      spec.publication, publication_ddl));
    }
    // Created before the slot, because pgoutput looks the publication up in the catalogue as it
    // stood at the change being decoded. A slot that started earlier could hold changes for which
    // it is not found.
    TRY(pg.query(publication_ddl));
  }

  // 4. Slot.
  bool created_now = false;
  TRY_ASSIGN(PgRows slot_rows,
             pg.query(fmt::format("SELECT plugin::text AS plugin FROM pg_replication_slots WHERE slot_name = {}",
                                  slot_lit)));
  if (!slot_rows.rows.empty()) {
    // A physical slot has a NULL plugin, which becomes an empty text here and is refused like any
    // other plugin.
    std::string plugin = slot_rows.value(0, "plugin").value_or("");
    if (plugin != "pgoutput") {
      return cdc_stage_config(fmt::format("slot {} decodes with '{}' and this node reads pgoutput - give it a slot of its own",
                                      spec.slot_name, plugin));
    }
  } else if (saved_lsn) {
    // A new slot would start from now: what changed since the saved position is gone with the
    // old slot, and a run that carried on would report success over the gap.
    return cdc_stage_query(fmt::format(
        "{0}: slot {1} no longer exists, but this node saved a position in it ({2}, in {3}). The "
        "changes made since that position cannot be recovered, so no new slot was created. To start "
        "over from now, clear the node's saved position ({4}); the next run then creates the slot "
        "and captures changes from that moment on",
        spec.node_id, spec.slot_name, *saved_lsn, state_path->string(),
        state_reset_command(pipeline_name, spec.node_id)));
  } else if (!spec.create_if_missing) {
    return cdc_stage_config(fmt::format(
        "slot {} does not exist - create it with SELECT pg_create_logical_replication_slot('{}', "
        "'pgoutput'), or turn on createIfMissing",
        spec.slot_name, spec.slot_name));
  } else {
    // The slot outlives a run that fails later. The next run then has no saved position, finds the
    // slot in place and reads it from where it stands.
    TRY(pg.query(fmt::format(
        "SELECT slot_name::text AS slot FROM pg_create_logical_replication_slot({}, 'pgoutput')", slot_lit)));
    created_now = true;
  }

  // 5. Advance the slot to the position the last successful run saved.
  if (saved_lsn) {
    // The one place where the slot is consumed, and only up to a position that was saved. The
    // comparison comes first because PostgreSQL refuses to move a slot backwards; a slot already
    // at or past the position is left alone.
    TRY_ASSIGN(PgRows behind, pg.query(fmt::format("SELECT (confirmed_flush_lsn < {}::pg_lsn) AS behind FROM "
                                                   "pg_replication_slots WHERE slot_name = {}",
                                                   sql_string_literal(*saved_lsn), slot_lit)));
    // The boolean arrives as the text "t". A NULL comparison gives no match, so the slot is not
    // advanced.
    if (behind.value(0, "behind") == std::optional<std::string>("t")) {
      TRY(pg.query(fmt::format("SELECT end_lsn::text AS lsn FROM pg_replication_slot_advance({}, {}::pg_lsn)",
                               slot_lit, sql_string_literal(*saved_lsn))));
    }
  }

  // 6. WAL the slot holds, after the advance and before the peek.
  TRY_ASSIGN(PgRows lag_rows,
             pg.query(fmt::format("SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), confirmed_flush_lsn)::bigint "
                                  "AS lag FROM pg_replication_slots WHERE slot_name = {}",
                                  slot_lit)));
  std::int64_t lag = 0;
  if (auto text = lag_rows.value(0, "lag")) lag = cdc_parse_i64(*text).value_or(0);
  // The summary compares the lag as an unsigned number, where a negative one would become huge and
  // set off the warning.
  if (lag < 0) lag = 0;

  // 7. Peek one batch; the server ends it at a transaction boundary.
  TRY_ASSIGN(PgRows changes,
             pg.query(fmt::format("SELECT lsn::text AS lsn, encode(data, 'hex') AS data FROM "
                                  "pg_logical_slot_peek_binary_changes({}, NULL, {}, 'proto_version', "
                                  "'1', 'publication_names', {})",
                                  slot_lit, spec.batch_size, sql_string_literal(spec.publication))));

  // 8. Decode.
  std::size_t lsn_col = changes.columns.size();
  // The column count stands for "not found": no column has that index, so the loop below reads
  // such a field as none.
  std::size_t data_col = changes.columns.size();
  for (std::size_t i = 0; i < changes.columns.size(); ++i) {
    if (changes.columns[i] == "lsn") lsn_col = i;
    if (changes.columns[i] == "data") data_col = i;
  }
  // One decoder state has to see all the rows in order: a change refers to its relation by id
  // alone, and the relation's description arrived in an earlier message.
  PgDecoderState decoder;
  std::optional<std::string> last_commit;
  std::uint64_t passed_over = 0;
  std::uint64_t delivered = 0;
  std::string staging;
  // Needed for the first change, whose three values could all equal the zeros below and would then
  // be written with empty txn_fields.
  bool txn_known = false;
  std::int64_t txn_lsn = 0;
  std::int64_t txn_time = 0;
  std::int32_t txn_xid = 0;
  std::string txn_fields;
  for (const auto& row : changes.rows) {
    const std::optional<std::string> none;
    const std::optional<std::string>& lsn = lsn_col < row.size() ? row[lsn_col] : none;
    const std::optional<std::string>& data = data_col < row.size() ? row[data_col] : none;
    auto bytes = pgoutput_hex_bytes(data ? *data : std::string_view());
    if (!bytes) return cdc_stage_query(bytes.error());
    // 'C' is pgoutput's commit message. It is noted before the table filter, so transactions that
    // touch only other tables also move the position on and let the server release their WAL.
    if (!bytes->empty() && (*bytes)[0] == 'C') last_commit = lsn.value_or("");
    auto change = pgoutput_decode_message(decoder, *bytes);
    if (!change) return cdc_stage_query(change.error());
    // The message was read but carries no row change, as with the start or commit of a
    // transaction.
    if (!*change) continue;
    const PgChangeRow& c = **change;
    const PgRelation& rel = decoder.relations.at(c.relation_id);
    if (rel.namespace_name != spec.schema || rel.name != spec.table) {
      ++passed_over;
      continue;
    }
    // The line feed goes before each change but the first, so the text has no empty last line.
    if (delivered > 0) staging.push_back('\n');
    ++delivered;
    // Every change of a transaction carries the same three values: written once per transaction.
    if (!txn_known || c.final_lsn != txn_lsn || c.commit_time != txn_time || c.xid != txn_xid) {
      txn_known = true;
      txn_lsn = c.final_lsn;
      txn_time = c.commit_time;
      txn_xid = c.xid;
      // Begins with the quote that closes the _op value, giving {"_op":"insert","_lsn":"0/16B3748"
      // and so on. The values need no JSON escaping, being made of digits, hex letters and plain
      // punctuation. The transaction id is unsigned in PostgreSQL, hence the cast: a stored -1 is
      // written as 4294967295.
      txn_fields = fmt::format("\",\"_lsn\":\"{}\",\"_xid\":\"{}\",\"_commit_ts\":\"{}\"",
                               postgres_lsn_text(static_cast<std::uint64_t>(c.final_lsn)),
                               static_cast<std::uint32_t>(c.xid), postgres_commit_time_text(c.commit_time));
    }
    staging += "{\"_op\":\"";
    staging += cdc_op_word(c.op);
    staging += txn_fields;
    // The shorter of the two lists bounds the loop, so neither is read past its end.
    std::size_t n = std::min(rel.columns.size(), c.values.size());
    for (std::size_t i = 0; i < n; ++i) {
      staging.push_back(',');
      append_json_string(staging, rel.columns[i].name);
      staging.push_back(':');
      // Values are written as JSON strings whatever their type, which leaves numbers and dates
      // exactly as the server printed them until the casts of the load. An absent value becomes
      // null.
      if (c.values[i]) append_json_string(staging, *c.values[i]);
      else staging += "null";
    }
    staging.push_back('}');
  }

  // 9-11. Type and load.
  std::vector<std::string> select{"_op", "_lsn", "CAST(_xid AS BIGINT) AS _xid",
                                  "CAST(_commit_ts AS TIMESTAMPTZ) AS _commit_ts"};
  // These columns come from the catalogue as it is now, the JSON keys from the relation messages
  // in the slot. They meet by name, so a table column that a change does not carry loads as NULL.
  for (const cdc_TableColumn& c : columns) {
    select.push_back(fmt::format("{} AS {}", postgres_cdc_column_expr(c.type, c.name), quote_ident(c.name)));
  }
  std::vector<std::string> all_names(std::begin(cdc_kChangeColumns), std::end(cdc_kChangeColumns));
  for (const cdc_TableColumn& c : columns) all_names.push_back(c.name);
  std::string source;
  std::optional<fs::path> staging_path;
  if (delivered > 0) {
    fs::path folder = fs::path(database).parent_path();
    // A bare file name such as "run.db" has an empty parent, and the database then lies in the
    // current folder.
    if (folder.empty()) folder = ".";
    TRY_ASSIGN(staging_path, cdc_write_staging(folder, spec.node_id, staging));
    std::vector<std::string> declarations;
    // The names are keys of a struct literal in single quotes, so they are escaped as literals and
    // not quoted as identifiers. Declaring each one VARCHAR keeps DuckDB from guessing types out
    // of the data.
    for (const std::string& name : all_names) declarations.push_back(fmt::format("'{}': 'VARCHAR'", escape_sql_literal(name)));
    source = fmt::format("read_json('{}', format='newline_delimited', columns={{{}}})",
                         staging_path_literal(*staging_path), fmt::join(declarations, ", "));
  } else {
    // With nothing delivered the load selects from a row of typed NULLs filtered by WHERE false.
    // The table is still created with its full set of columns and types, empty, and replaces the
    // previous batch.
    std::vector<std::string> nulls;
    for (const std::string& name : all_names) nulls.push_back(fmt::format("NULL::VARCHAR AS {}", quote_ident(name)));
    source = fmt::format("(SELECT {}) WHERE false", fmt::join(nulls, ", "));
  }
  std::string load = fmt::format("CREATE OR REPLACE TABLE {} AS SELECT {} FROM {};", quote_ident(spec.node_id),
                                 fmt::join(select, ", "), source);
  auto loaded = run_duckdb_cli(ctx, database, load, false);
  // Removed before the result is looked at, so a failed load does not leave the staged rows on
  // disk. An error from the removal itself is ignored.
  if (staging_path) {
    std::error_code ec;
    fs::remove(*staging_path, ec);
  }
  if (!loaded) return std::unexpected(loaded.error());

  // 12. The position reached, written by the run only once the whole run has succeeded.
  if (last_commit) {
    // Without a commit in the batch no piece is pushed and the saved position stands. The slot
    // name is stored with the position so that a later run on another slot can tell it does not
    // apply.
    StatePiece piece;
    piece.path = *state_path;
    expect_state_text(piece, state_text);
    Json doc = Json::object();
    doc["slot"] = spec.slot_name;
    doc["lsn"] = *last_commit;
    piece.document = JsonValue(std::move(doc));
    push_pending_state(pending, std::move(piece));
  }

  // 13. Summary.
  std::string summary = fmt::format("postgres-cdc: {} change(s) from slot {}{}; the slot holds {:.1f} MB of WAL",
                                    delivered, spec.slot_name,
                                    created_now ? " (created now, so it captures changes from this moment on)" : "",
                                    static_cast<double>(lag) / 1048576.0);
  if (passed_over > 0) {
    summary += fmt::format("; {} change(s) to other tables in publication {} were passed over", passed_over,
                           spec.publication);
  }
  // 2^44 MB times 2^20 is 2^64, which no longer fits the 64-bit product below, so a limit from
  // there on never warns. The default of 1024 compares as 1073741824 bytes.
  constexpr std::uint64_t kNeverWarn = std::uint64_t{1} << 44;
  if (spec.max_lag_mb < kNeverWarn && spec.max_lag_mb * 1048576 < static_cast<std::uint64_t>(lag)) {
    summary += fmt::format(
        " - past maxLagMb ({}): PostgreSQL keeps WAL until this slot is consumed, so run the pipeline "
        "more often, raise the limit, or drop the slot with SELECT pg_drop_replication_slot('{}') if "
        "nothing uses it any more",
        spec.max_lag_mb, spec.slot_name);
  }
  return summary;
}

Result<std::string> postgres_cdc_stage(const NativeCall& call) {
  static const std::optional<std::string> kNoName;
  // Takes the new position when the caller gives no place for it. It is then dropped on return,
  // and the node's saved position does not move.
  PendingState scratch;
  PendingState& pending = call.pending != nullptr ? *call.pending : scratch;
  const std::optional<std::string>& name = call.pipeline_name != nullptr ? *call.pipeline_name : kNoName;
  return run_postgres_cdc(call.ctx, call.database, postgres_cdc_spec(call.settings.get()), name, pending);
}

}  // namespace sorbel
