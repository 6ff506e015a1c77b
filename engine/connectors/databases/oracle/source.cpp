/*
 * Reads one Oracle query into a relation of the DuckDB run database. A first session runs the
 * query to learn its columns. If they all map to Arrow fields, export jobs read the rows on
 * sessions of their own and write Parquet, over which a table or view is created; otherwise the
 * first session's rows go through a JSON spill. A usable split column turns the export into
 * several bands read at one SCN, and a declined split falls back to a single export. That single
 * export can write straight into the downstream sink's Parquet file when no column is still
 * carried as text.
 */
#include "engine/connectors/databases/oracle/source.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/member_readers.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/connectors/databases/oracle/logon.h"
#include "engine/connectors/databases/oracle/oci.h"
#include "engine/connectors/databases/oracle/rows.h"
#include "engine/connectors/databases/oracle/trace.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace fs = std::filesystem;
using OraSourceClock = std::chrono::steady_clock;

namespace {

// Interval of both the progress line and the cancel check on the row path, so a cancel there may
// wait for up to 25,000 more rows.
constexpr std::uint64_t kOraRowsPerProgress = 25'000;
// Caps the bands of a parallel read, and with them its reader threads: a configured degree of 100
// becomes 32.
constexpr std::uint64_t kOraMaxBands = 32;

using OraTraceFn = std::function<void(const std::string&)>;

// The statements every source session starts with; a server that refuses one still serves.
constexpr std::string_view kOraNlsStatements[] = {
    "ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS'",
    "ALTER SESSION SET NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF6'",
    "ALTER SESSION SET NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF6 TZH:TZM'",
};

// Unset, empty and exactly "0" mean off. Any other value means on, "false" included.
bool ora_timing_requested() {
  const char* v = std::getenv("SORBEL_ORACLE_TRACE_TIMING");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// The elapsed time as a short decimal number of milliseconds ("2.4051ms").
std::string ora_elapsed_text(OraSourceClock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  // Trailing zeros go first and a bare point after them: 3 ms prints as "3.0000", shrinks to "3."
  // and ends as "3ms".
  std::string t = fmt::format("{:.4f}", ms);
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t + "ms";
}

// The result is placed inside parentheses as a subquery, where a closing semicolon would be a
// syntax error. Repeated ones go too: "SELECT 1 ; ;" becomes "SELECT 1".
std::string ora_base_query(std::string_view query) {
  std::string_view t = trim_view(query);
  while (!t.empty() && t.back() == ';') t = trim_end_view(t.substr(0, t.size() - 1));
  return std::string(trim_view(t));
}

// Accepts only ASCII letters, digits, "_", "$" and "#", up to 128 bytes. The name is later put
// between double quotes without escaping, so a quote character must not get past this test.
bool ora_plain_column_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '$' || c == '#';
    if (!ok) return false;
  }
  return true;
}

// Where export jobs of this stage run.
Result<OracleExportContext> ora_export_context(const EngineContext& ctx, const std::string& database,
                                           const OracleStageEnv& env, const OracleTrace& trace) {
  auto library = writer_duckdb_library(ctx);
  if (!library) return std::unexpected(EngineError::other("oracle: " + library.error().message()));
  OracleExportContext out;
  out.places.work_dir = fs::path(database).parent_path();
  // A database given as a bare file name has an empty parent path, which stands for the current
  // directory.
  if (out.places.work_dir.empty()) out.places.work_dir = ".";
  out.places.duckdb_library = *library;
  out.places.program = env.helper;
  out.places.cancel = ctx.cancel.get();
  // The callback holds the trace by reference, so the OracleTrace must outlive this context and
  // every job run with it.
  out.trace = [&trace](const std::string& line) { oracle_trace_line(trace, line); };
  return out;
}

// The first SCN one of the two statements gives, read on the stage's session.
std::optional<std::uint64_t> pin_read_scn(OracleSession& session) {
  // Either statement can fail for lack of a privilege. Any failure on the way, from prepare to
  // parsing, moves on to the next statement, and the caller gets none only after both have failed.
  for (std::string_view sql :
       {"SELECT DBMS_FLASHBACK.GET_SYSTEM_CHANGE_NUMBER FROM DUAL", "SELECT CURRENT_SCN FROM V$DATABASE"}) {
    auto statement = session.prepare(sql, OracleFetchOptions{1, 1});
    if (!statement) continue;
    auto rows = (*statement)->query();
    if (!rows) continue;
    auto more = (*rows)->next();
    if (!more || !*more) continue;
    auto text = (*rows)->row().as_text(0);
    if (!text) continue;
    std::string_view t = trim_view(*text);
    std::uint64_t scn = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), scn);
    // The whole trimmed text must be one unsigned 64-bit number. "8123456" passes, while "8.1E6"
    // is refused because parsing stops at the point.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) continue;
    return scn;
  }
  return std::nullopt;
}

struct SplitPlan {
  std::string name;           // as configured, trimmed
  std::string quoted_column;  // upper case, in double quotes
  bool is_date = false;
  std::string base_query;
  std::uint64_t degree = 1;
  std::uint64_t scn = 0;
  double minimum = 0, maximum = 0;
};

// The checks of a parallel read; none (with the reason traced) to read with one session.
std::optional<SplitPlan> ora_plan_split(OracleSession& session, const OracleSourceSettings& s, const OraTraceFn& trace) {
  // A degree of 1 is an ordinary single read, and oracle_band_predicates needs at least two bands
  // to cover the whole range.
  if (!s.parallel_column || s.parallel_degree < 2) return std::nullopt;
  const std::string name(trim_view(*s.parallel_column));
  if (name.empty()) return std::nullopt;
  if (!ora_plain_column_name(name)) {
    trace(fmt::format("parallel read declined: {} is not a plain column name", name));
    return std::nullopt;
  }
  SplitPlan plan;
  plan.name = name;
  // Oracle stores unquoted names in upper case, so order_id must be quoted as "ORDER_ID" to match.
  // A column that exists only under a lower-case quoted alias is not found, and the probe below
  // then declines the split.
  plan.quoted_column = "\"" + ascii_upper(name) + "\"";
  plan.base_query = ora_base_query(s.query);
  plan.degree = std::min<std::uint64_t>(s.parallel_degree, kOraMaxBands);
  auto scn = pin_read_scn(session);
  if (!scn) {
    trace("parallel read declined: cannot pin a read SCN (needs EXECUTE on DBMS_FLASHBACK or SELECT on V_$DATABASE); "
          "reading with one session so the snapshot stays consistent");
    return std::nullopt;
  }
  plan.scn = *scn;
  {
    // WHERE 1=0 makes Oracle check the column and describe its type without returning rows. The
    // inner block ends the probe's result set and statement before the range query starts.
    auto statement =
        session.prepare(fmt::format("SELECT {} FROM ({}) WHERE 1=0", plan.quoted_column, plan.base_query), {100, 100});
    std::expected<std::unique_ptr<OracleResultSet>, std::string> probe =
        statement ? (*statement)->query() : std::unexpected(statement.error());
    if (!probe) {
      trace(fmt::format("parallel read declined: split column {} is not usable ({})", name, probe.error()));
      return std::nullopt;
    }
    const auto& columns = (*probe)->columns();
    plan.is_date = !columns.empty() && (columns[0].type == OracleType::Date || columns[0].type == OracleType::Timestamp);
  }
  // Dates become a count of days since 1970-01-01, fractions included, so that the band arithmetic
  // works on plain numbers: 1970-01-11 12:00 gives 10.5. oracle_band_bound turns such numbers back
  // into dates.
  const std::string expr = plan.is_date
                               ? fmt::format("(CAST({} AS DATE) - DATE '1970-01-01')", plan.quoted_column)
                               : plan.quoted_column;
  auto range_error = [&](const std::string& why) {
    trace(fmt::format("parallel read declined: could not read the range of {} ({})", name, why));
    return std::nullopt;
  };
  auto statement = session.prepare(fmt::format("SELECT MIN({0}), MAX({0}) FROM ({1})", expr, plan.base_query), {1, 1});
  if (!statement) return range_error(statement.error());
  auto rows = (*statement)->query();
  if (!rows) return range_error(rows.error());
  auto more = (*rows)->next();
  if (!more) return range_error(more.error());
  if (!*more) return range_error("no row");
  OracleRow& row = (*rows)->row();
  auto low_cell = row.cell(0);
  auto high_cell = row.cell(1);
  if (!low_cell) return range_error(low_cell.error());
  if (!high_cell) return range_error(high_cell.error());
  // MIN and MAX skip NULLs and still return one row when there is no input, so a query without
  // rows ends here as well.
  if (low_cell->kind == OracleNativeKind::Null || high_cell->kind == OracleNativeKind::Null) {
    trace("parallel read declined: split column is entirely NULL");
    return std::nullopt;
  }
  auto low = row.as_f64(0);
  auto high = row.as_f64(1);
  if (!low) return range_error(low.error());
  if (!high) return range_error(high.error());
  // Equal ends would give bands of zero width. The negated form also declines a NaN, for which
  // every ordering comparison is false.
  if (!(*high > *low)) {
    trace("parallel read declined: split column holds a single value");
    return std::nullopt;
  }
  plan.minimum = *low;
  plan.maximum = *high;
  return plan;
}

// A file that is missing or cannot be removed is ignored, so that clean-up never replaces the
// outcome the caller is about to return.
void ora_remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

// Names the step that failed. ora_read_in_bands puts "oracle parallel read: " in front of the text
// it picks.
std::string ora_band_failure_text(const OracleJobFailure& f, std::size_t band, std::uint64_t scn) {
  switch (f.step) {
    case OracleJobStep::Connect: return "connect: " + f.error.message();
    case OracleJobStep::Pin: return fmt::format("could not pin session to SCN {}: {}", scn, f.error.message());
    case OracleJobStep::Prepare: return "prepare: " + f.error.message();
    case OracleJobStep::Query: return "query: " + f.error.message();
    case OracleJobStep::Export: return fmt::format("band {}: {}", band, f.error.display());
  }
  return f.error.display();
}

struct OraBandOutcome {
  bool ran = false;  // false: the thread ended abnormally
  // Starts as an error, so an outcome that was never filled in cannot be counted as a band of zero
  // rows.
  std::expected<std::uint64_t, std::string> result = std::unexpected(std::string());
};

// The parallel read: every band on its own thread, then the relation over the band files.
Result<std::string> ora_read_in_bands(const EngineContext& ctx, const std::string& database,
                                  const OracleSourceSettings& s, const OracleArrowPlan& plan, const SplitPlan& split,
                                  const OracleStageEnv& env, const OracleExportContext& exports,
                                  const OraTraceFn& trace) {
  trace(fmt::format("parallel read: {} sessions split on {} at SCN {}", split.degree, split.name, split.scn));
  const std::vector<std::string> predicates =
      oracle_band_predicates(split.quoted_column, split.is_date, split.minimum, split.maximum, split.degree);
  std::vector<fs::path> files;
  // Sized before the first thread starts and not resized afterwards. Each thread writes only its
  // own element, so no lock is needed, but growing the vector while threads run would invalidate
  // what they write to.
  std::vector<OraBandOutcome> outcomes(predicates.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < predicates.size(); ++i) {
    files.push_back(oracle_parquet_path(database, s.relation, i));
    OracleExportJob job;
    job.user = s.user;
    job.password = s.password;
    job.connect = s.connect;
    // The predicate is the whole WHERE clause, which is why the OR in the first band needs no
    // parentheses. Adding another condition here would require them.
    job.sql = fmt::format("SELECT * FROM ({}) WHERE {}", split.base_query, predicates[i]);
    job.scn = split.scn;
    job.fields = plan.fields;
    job.output = files.back().string();
    job.logon_wait_ms = env.logon_wait.count();
    try {
      // The job moves into the thread because the loop's own object ends with this iteration.
      // `outcomes`, `env` and `exports` are shared by reference and stay alive until the join
      // below.
      threads.emplace_back([&outcomes, &env, &exports, i, scn = split.scn, job = std::move(job)] {
        try {
          auto rows = env.exporter(job, exports);
          outcomes[i].result = rows ? std::expected<std::uint64_t, std::string>(*rows)
                                    : std::unexpected(ora_band_failure_text(rows.error(), i, scn));
          outcomes[i].ran = true;
        } catch (...) {
          // An exception that left the thread function would terminate the process, so it is
          // recorded here and reported after the join.
          outcomes[i].ran = false;
        }
      });
    } catch (const std::system_error& e) {
      // The band counts as run but failed. Bands already started carry on, later ones are still
      // attempted, and the read as a whole fails after the join.
      outcomes[i].ran = true;
      outcomes[i].result = std::unexpected(fmt::format("band {}: its reader thread could not be started: {}", i, e.what()));
    }
  }
  // Outcomes may be read only after all threads have ended. A failed band does not stop the others
  // here, so its error surfaces once the slowest band is done.
  for (std::thread& t : threads) t.join();
  std::uint64_t rows = 0;
  // Holds the first error in band order, which need not be the first in time. If bands 1 and 3
  // both fail, band 1 is reported.
  std::optional<std::string> first_error;
  for (const OraBandOutcome& o : outcomes) {
    if (!o.ran) {
      if (!first_error) first_error = "reader thread panicked";
    } else if (!o.result) {
      if (!first_error) first_error = o.result.error();
    } else {
      rows += *o.result;
    }
  }
  if (first_error) {
    // Files of the successful bands go too, since a relation built from some of the bands would
    // silently lack rows.
    for (const fs::path& f : files) ora_remove_quietly(f);
    return query_error("oracle parallel read: " + *first_error);
  }
  trace(fmt::format("parallel read done: {} rows across {} bands", rows, files.size()));
  TRY_ASSIGN(std::string select, oracle_type_text_numbers(ctx, database, files, plan.fields, plan.text_carried, trace));
  std::vector<std::string> literals;
  for (const fs::path& f : files) literals.push_back(oracle_path_literal(f));
  const char* kind = s.lazy_view ? "VIEW" : "TABLE";
  TRY(run_duckdb_cli(ctx, database,
                     fmt::format("CREATE OR REPLACE {} {} AS SELECT {} FROM read_parquet([{}])", kind,
                                 quote_ident(s.relation), select, fmt::join(literals, ", ")),
                     false));
  // A view reads the Parquet files each time it is queried, so they must stay. A table already
  // holds its own copy of the rows.
  if (!s.lazy_view)
    for (const fs::path& f : files) ora_remove_quietly(f);
  return fmt::format("oracle: {} rows into {}", rows, s.relation);
}

// Counterpart of ora_band_failure_text for the single export. An error of the export step is
// passed on unchanged, so the caller sees the kind the exporter gave it; the other steps become
// query errors.
std::unexpected<EngineError> ora_single_failure(const OracleJobFailure& f) {
  switch (f.step) {
    case OracleJobStep::Connect: return query_error("oracle connect: " + f.error.message());
    case OracleJobStep::Pin: return query_error("oracle: could not pin the export's session: " + f.error.message());
    case OracleJobStep::Prepare: return query_error("oracle prepare: " + f.error.message());
    case OracleJobStep::Query: return query_error("oracle query: " + f.error.message());
    case OracleJobStep::Export: return std::unexpected(f.error);
  }
  return std::unexpected(f.error);
}

// The row path: JSON rows into the spill.
Result<std::string> ora_read_row_by_row(const EngineContext& ctx, const std::string& database,
                                    const OracleSourceSettings& s, OracleResultSet& rows, const OraTraceFn& trace) {
  fs::path folder = fs::path(database).parent_path();
  if (folder.empty()) folder = ".";
  TRY_ASSIGN(Spill spill, spill_create(s.relation, std::nullopt, folder));
  std::uint64_t count = 0;
  for (;;) {
    TRY_ASSIGN(std::optional<Json> row, oracle_read_json_row(rows));
    if (!row) break;
    ++count;
    TRY(spill_push_row(spill, *row));
    if (count % kOraRowsPerProgress == 0) {
      if (ctx.cancelled()) return cancelled_error();
      trace(fmt::format("fetched {} rows", count));
    }
  }
  trace(fmt::format("fetch complete: {} rows; materializing into DuckDB", count));
  // The relation is written only here, after the last row has reached the spill. A read error or a
  // cancel returns earlier and leaves the relation as it was.
  TRY(spill_finish_into_table(std::move(spill), ctx.duckdb_bin, database, s.relation, ctx.cancel.get()));
  trace(fmt::format("materialize complete: {} into {}", count, s.relation));
  return fmt::format("oracle: materialized {} rows into {}", count, s.relation);
}

}  // namespace

// Optional members of the wrong JSON type are ignored and leave the default of the settings struct
// in place.
OracleSourceSettings oracle_source_settings_from_json(const JsonValue& value) {
  const Json& s = value.get();
  OracleSourceSettings out;
  out.relation = json_member_text(s, "node_id");
  out.connect = json_member_text(s, "connect");
  out.user = json_member_text(s, "user");
  out.password = json_member_text(s, "password");
  out.query = json_member_text(s, "query");
  if (auto it = s.find("parallel_column"); it != s.end() && it->is_string()) out.parallel_column = it->get<std::string>();
  // Only an unsigned number is taken, then held between 1 and 32: 0 becomes 1 and 64 becomes 32,
  // while -4 or "8" leaves the default.
  if (auto it = s.find("parallel_degree"); it != s.end() && it->is_number_unsigned())
    out.parallel_degree = std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kOraMaxBands);
  if (auto it = s.find("single_reader"); it != s.end() && it->is_boolean()) out.lazy_view = it->get<bool>();
  return out;
}

OracleStageEnv oracle_default_env() {
  OracleStageEnv env;
  env.client = oci_oracle_client();
  env.exporter = run_oracle_export_in_helper;
  std::error_code ec;
  env.trace_folder = fs::temp_directory_path(ec);
  // Without a usable temporary directory the trace still needs a folder, so a fixed one is used.
  if (ec) env.trace_folder = "/tmp";
  return env;
}

// Makes a relation name fit for a file name: ASCII letters and digits stay, and every other
// character becomes one underscore. "a-b.c" gives "a_b_c".
std::string oracle_sanitized_relation(std::string_view relation) {
  std::string out;
  for (std::size_t i = 0; i < relation.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(relation[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // A byte from 0xC0 up starts a multi-byte UTF-8 character. Its continuation bytes, those of
    // the form 10xxxxxx, are skipped, so "é" (0xC3 0xA9) yields one underscore and not two.
    if (c >= 0xC0)
      while (i + 1 < relation.size() && (static_cast<unsigned char>(relation[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// Puts the file beside the database. For /w/run.duckdb, relation "orders-eu" and band 3 the path
// is /w/run.duckdb.oraarrow-orders_eu-p03.parquet; without a band the "-p03" part is left out.
fs::path oracle_parquet_path(const fs::path& database, std::string_view relation, std::optional<std::size_t> band) {
  const std::string name = database.filename().string();
  const std::string safe = oracle_sanitized_relation(relation);
  if (band) return database.parent_path() / fmt::format("{}.oraarrow-{}-p{:02}.parquet", name, safe, *band);
  return database.parent_path() / fmt::format("{}.oraarrow-{}.parquet", name, safe);
}

std::string oracle_band_bound(bool is_date, double value) {
  char buf[512];
  // Fixed notation writes the shortest digits that read back as the same double, with no exponent:
  // 1e21 is written out as 22 digits. The {:f} form serves only if the buffer were too small.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buf, end) : fmt::format("{:f}", value);
  if (text == "-0") text = "0";
  // A date bound is the epoch plus a number of days, so 10.5 gives (DATE '1970-01-01' + 10.5),
  // which is noon on 11 January 1970.
  return is_date ? fmt::format("(DATE '1970-01-01' + {})", text) : text;
}

// Cuts the range into bands of equal width. For 0 to 100 and degree 4 the width is 25, giving:
// below 25 or NULL, 25 up to 50, 50 up to 75, and from 75 on. Requires a degree of at least 2.
std::vector<std::string> oracle_band_predicates(std::string_view q, bool is_date, double minimum, double maximum,
                                                std::uint64_t degree) {
  std::vector<std::string> out;
  const double width = (maximum - minimum) / static_cast<double>(degree);
  // Neighbouring bands compute their common bound from the same index and so print the same text,
  // which leaves neither a gap nor an overlap between them.
  auto bound = [&](std::uint64_t i) { return oracle_band_bound(is_date, minimum + static_cast<double>(i) * width); };
  for (std::uint64_t i = 0; i < degree; ++i) {
    // NULLs fail every comparison, so exactly one band has to ask for them. This band has no lower
    // limit and the last one no upper limit, so values slightly outside the measured range are
    // still read.
    if (i == 0) out.push_back(fmt::format("{0} < {1} OR {0} IS NULL", q, bound(1)));
    else if (i + 1 < degree) out.push_back(fmt::format("{0} >= {1} AND {0} < {2}", q, bound(i), bound(i + 1)));
    else out.push_back(fmt::format("{} >= {}", q, bound(i)));
  }
  return out;
}

// Reads every value of the text-carried columns once to find a numeric type that holds them all.
// Returns the full field list with those entries retyped, or none if any read fails, in which case
// the caller keeps the columns as text.
std::optional<std::vector<OracleArrowField>> measure_text_numbers(OracleSession& session,
                                                                  std::span<const OracleArrowField> fields,
                                                                  std::span<const std::size_t> text_carried,
                                                                  std::string_view query, const OraTraceFn& trace) {
  std::vector<std::string> names;
  for (std::size_t pos : text_carried) names.push_back(quote_ident(fields[pos].name));
  const OraSourceClock::time_point started = OraSourceClock::now();
  auto statement = session.prepare(fmt::format("SELECT {} FROM ({})", fmt::join(names, ", "), query), {5000, 5000});
  if (!statement) return std::nullopt;
  auto rows = (*statement)->query();
  if (!rows) return std::nullopt;
  struct Measure {
    std::uint32_t integer = 0, fraction = 0;
    bool seen = false, not_plain = false;
  };
  std::vector<Measure> m(text_carried.size());
  for (;;) {
    auto more = (*rows)->next();
    if (!more) return std::nullopt;
    if (!*more) break;
    for (std::size_t k = 0; k < m.size(); ++k) {
      // One value that is not plain decimal settles the column as text, so its remaining cells
      // need no parsing.
      if (m[k].not_plain) continue;
      auto cell = (*rows)->row().cell(k);
      if (!cell) return std::nullopt;
      if (cell->kind == OracleNativeKind::Null) continue;
      if (cell->kind != OracleNativeKind::NumberText) {
        m[k].not_plain = true;
        continue;
      }
      std::string_view t = trim_view(cell->bytes);
      if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
      std::uint32_t integer = 0, fraction = 0;
      bool point = false, digit = false, leading = true, bad = false;
      for (char c : t) {
        if (c == '.') {
          if (point) bad = true;
          point = true;
        } else if (c >= '0' && c <= '9') {
          digit = true;
          if (point) {
            // Leading zeros do not count as integer digits, but every digit after the point
            // counts. "-0012.50" therefore measures 2 integer and 2 fraction digits.
            ++fraction;
          } else if (!(leading && c == '0')) {
            leading = false;
            ++integer;
          }
        } else {
          bad = true;
        }
        if (bad) break;
      }
      // Catches empty text, a lone sign or point, and forms such as "1E5".
      if (bad || !digit) {
        m[k].not_plain = true;
        continue;
      }
      m[k].seen = true;
      m[k].integer = std::max(m[k].integer, integer);
      m[k].fraction = std::max(m[k].fraction, fraction);
    }
  }
  std::vector<OracleArrowField> out(fields.begin(), fields.end());
  std::size_t only_nulls = 0;
  for (std::size_t k = 0; k < m.size(); ++k) {
    const std::size_t pos = text_carried[k];
    if (!m[k].not_plain && !m[k].seen) ++only_nulls;
    if (m[k].not_plain) {
      trace(fmt::format("column {} stays text: a value is not plain decimal", pos + 1));
      continue;
    }
    // The widest integer part and the widest fraction may come from different values, so they are
    // added: 123 and 4.5678 need 3 + 4 = 7 digits with scale 4. At least one integer digit is
    // counted, so 0.05 gives precision 3 and scale 2.
    const std::uint32_t p = std::max<std::uint32_t>(m[k].integer, 1) + m[k].fraction;
    if (p > 38) {
      trace(fmt::format("column {} stays text: needs {} digits, DECIMAL holds 38", pos + 1, p));
      continue;
    }
    OracleArrowField& f = out[pos];
    f.exact = true;
    // Any 18-digit integer fits a signed 64-bit value, while 19 digits can exceed its maximum of
    // 9223372036854775807. A column of only NULLs measures as one digit and also becomes Int64.
    if (m[k].fraction == 0 && p <= 18) {
      f.kind = OracleArrowKind::Int64;
    } else {
      f.kind = OracleArrowKind::Decimal128;
      f.precision = static_cast<int>(p);
      f.scale = static_cast<int>(m[k].fraction);
    }
  }
  trace(fmt::format("measured {} ambiguous column(s) in {}; typed before the write{}", m.size(),
                    ora_elapsed_text(OraSourceClock::now() - started),
                    only_nulls > 0 ? fmt::format(" ({} held only NULLs)", only_nulls) : std::string()));
  return out;
}

// Opens the session, describes the query, and then picks one of four ways: row by row, in bands,
// straight into the sink's file, or through a Parquet file of its own. `shortcut` may be null,
// which rules out the third.
Result<std::string> run_oracle_source(const EngineContext& ctx, const std::string& database,
                                      const OracleSourceSettings& s, ParquetSinkShortcut* shortcut,
                                      const OracleStageEnv& env) {
  const OracleTrace trace_file = oracle_trace_start(s.relation, env.trace_folder);
  const OraTraceFn trace = [&trace_file](const std::string& line) { oracle_trace_line(trace_file, line); };

  trace(fmt::format("connecting to {} as {}", url_for_display(s.connect), s.user));
  auto connected = oracle_connect(env.client, s.user, s.password, s.connect, env.logon_wait);
  if (!connected) return query_error("oracle connect: " + connected.error());
  std::unique_ptr<OracleSession> session = std::move(*connected);
  trace("connected; normalizing NLS session formats");
  for (std::string_view sql : kOraNlsStatements)
    if (auto done = session->execute(sql); !done) trace("NLS set skipped: " + done.error());
  // Asked only by the measuring pass below. If the server refuses the transaction the read goes
  // on, and ambiguous numbers stay text until after the write.
  bool read_only = true;
  if (auto done = session->execute("SET TRANSACTION READ ONLY"); !done) {
    trace("read-only transaction unavailable: " + done.error());
    read_only = false;
  }
  trace("preparing query");
  auto prepared = session->prepare(s.query, OracleFetchOptions{5000, 5000});
  if (!prepared) return query_error("oracle prepare: " + prepared.error());
  std::unique_ptr<OracleStatement> statement = std::move(*prepared);
  auto opened = statement->query();
  if (!opened) return query_error("oracle query: " + opened.error());
  std::unique_ptr<OracleResultSet> result = std::move(*opened);
  trace(fmt::format("query open; {} columns; streaming rows", result->columns().size()));

  std::optional<OracleArrowPlan> plan = oracle_arrow_schema(result->columns());
  if (!plan) {
    trace("arrow fast path unavailable (ambiguous column type); using NDJSON");
    // The result set is already open, so its rows are read on from here and the query is not run a
    // second time. Split settings have no effect on this path.
    return ora_read_row_by_row(ctx, database, s, *result, trace);
  }

  // The result set here is only described: its rows are read by the export's own session.
  result.reset();
  // The result set came from this statement and is released before it. The session stays open,
  // because measuring and split planning still use it.
  statement.reset();

  if (plan->text_carried.empty()) {
    trace("arrow fast path: all column types pinned");
  } else {
    std::optional<std::vector<OracleArrowField>> measured;
    // Measuring costs a full extra pass over the query. It is done only when a sink has offered
    // its file, because writing there directly requires that no column is left as text.
    if (read_only && shortcut != nullptr)
      measured = measure_text_numbers(*session, plan->fields, plan->text_carried, s.query, trace);
    if (measured) {
      plan->fields = std::move(*measured);
      plan->text_carried.clear();
      trace("arrow fast path: all column types pinned");
    } else {
      trace(fmt::format("arrow fast path: {} column(s) carried as text and typed after the write",
                        plan->text_carried.size()));
    }
  }

  TRY_ASSIGN(OracleExportContext exports, ora_export_context(ctx, database, env, trace_file));
  // The split is tried before the direct write and wins over it: bands write their own files, and
  // `shortcut` is not handed to them, so its `written` flag is not set on that path.
  if (std::optional<SplitPlan> split = ora_plan_split(*session, s, trace))
    return ora_read_in_bands(ctx, database, s, *plan, *split, env, exports, trace);

  // A column still carried as text rules this out, since its type is settled only by the select
  // over the finished file, and here the export's file is the final one.
  const bool direct = shortcut != nullptr && plan->text_carried.empty();
  OracleExportJob job;
  job.user = s.user;
  job.password = s.password;
  job.connect = s.connect;
  job.sql = s.query;
  job.fields = plan->fields;
  job.output = direct ? shortcut->path : oracle_parquet_path(database, s.relation).string();
  // The file belongs to the sink, so its compression setting applies, with ZSTD when it has none.
  if (direct) job.codec = shortcut->compression.value_or("ZSTD");
  job.trace = true;
  job.timing = ora_timing_requested();
  job.logon_wait_ms = env.logon_wait.count();
  {
    std::error_code ignored;
    const fs::path parent = fs::path(job.output).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ignored);
  }
  auto written = env.exporter(job, exports);
  if (!written) return ora_single_failure(written.error());
  trace(fmt::format("parquet written: {} rows, {} cols", *written, std::max<std::size_t>(plan->fields.size(), 1)));

  if (direct) {
    // The relation must exist even though the rows went straight to the sink's file, so a view
    // over that file stands in for the table.
    TRY(run_duckdb_cli(ctx, database,
                       fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet({})", quote_ident(s.relation),
                                   oracle_path_literal(job.output)),
                       false));
    // Set only once both the file and the view exist. A failure before this point leaves the flag
    // as the caller passed it.
    shortcut->written = true;
    trace("wrote the sink's parquet directly; skipping the second pass");
    return fmt::format("oracle: {} rows into {}", *written, s.relation);
  }
  const fs::path file = job.output;
  TRY_ASSIGN(std::string select, oracle_type_text_numbers(ctx, database, std::span<const fs::path>(&file, 1),
                                                          plan->fields, plan->text_carried, trace));
  const char* kind = s.lazy_view ? "VIEW" : "TABLE";
  TRY(run_duckdb_cli(ctx, database,
                     fmt::format("CREATE OR REPLACE {} {} AS SELECT {} FROM read_parquet({})", kind,
                                 quote_ident(s.relation), select, oracle_path_literal(file)),
                     false));
  // The lazy view depends on the Parquet file, so the file is removed only when its rows were
  // copied into a table.
  if (!s.lazy_view) {
    ora_remove_quietly(file);
    trace("materialized into duckdb");
  } else {
    trace("exposed as lazy read_parquet view");
  }
  return fmt::format("oracle: {} rows into {}", *written, s.relation);
}

Result<std::string> run_oracle_source_stage(const NativeCall& call) {
  // Built on the first call and shared by all later ones; C++ makes this initialisation run once
  // even when stages start on several threads.
  static const OracleStageEnv env = oracle_default_env();
  return run_oracle_source(call.ctx, call.database, oracle_source_settings_from_json(call.settings), call.handoff, env);
}

}  // namespace sorbel
