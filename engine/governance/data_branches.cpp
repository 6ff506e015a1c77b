/*
 * Names and places the database files of branches, copies and moves such files, and compares a
 * branch with its live database by row counts per table. For a comparison, table_row_counts is run
 * on each database file, diff_table_counts merges the two results into a BranchDiff, and
 * branch_diff_json or branch_diff_text renders it. Failures of file calls and queries come back as
 * text in std::expected. Cell contents are not compared, so two tables with equal row counts count
 * as unchanged.
 */
#include "engine/governance/data_branches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/sql/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The alias the database file is attached under in the counting session.
constexpr std::string_view kCountedDb = "sorbel_counted";
constexpr std::size_t kCopyChunkBytes = 1 << 20;
constexpr std::string_view kMaxListedTables = "1000000";

// A bare file name such as "shop.duckdb" has an empty parent path, which stands for the current
// directory.
fs::path branch_folder_of(const fs::path& db) {
  fs::path parent = db.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Copies the bytes of `in` to `out`; the errno of the failing call, 0 when done.
int branch_copy_bytes(int in, int out) {
  // The buffer lives on the heap, as a chunk of 1 MiB is large for a stack frame.
  std::vector<char> buf(kCopyChunkBytes);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // write may accept fewer bytes than asked, so the loop goes on from `done` until the chunk is
    // out. A result of 0 sets no errno; it is reported as EIO, since retrying could loop forever.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      done += w;
    }
  }
}

// The session script that attaches `db` read only, followed by `query`.
std::string branch_attached_read_only(const fs::path& db, std::string_view query) {
  return fmt::format("ATTACH {} AS {} (READ_ONLY);\n{}\n", sql_string_literal(db.string()),
                     kCountedDb, query);
}

// Takes a count as a JSON number or as decimal text. "42" and "+42" give 42; negative numbers,
// fractions, text with trailing characters and values beyond 64 bits give 0.
std::uint64_t branch_row_count(const Json& n) {
  if (n.is_number_unsigned()) return n.get<std::uint64_t>();
  if (n.is_number_integer()) {
    auto v = n.get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  if (n.is_string()) {
    std::string_view text = n.get_ref<const std::string&>();
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) return value;
  }
  return 0;
}

}  // namespace

// Since '.' and '/' are refused, an accepted name is a single path component: "fix-2" passes,
// "a/b" and ".." do not. The UTF-8 check comes first so that the loop decodes only well-formed
// text.
bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || !is_valid_utf8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    Utf8Char ch = utf8_decode_strict(name, i);
    if (!(ch.cp == '-' || ch.cp == '_' || is_unicode_alnum(ch.cp))) return false;
    i += ch.len;
  }
  return true;
}

fs::path branches_dir(const fs::path& db) { return branch_folder_of(db) / ".sorbel" / "branches"; }

// The name is appended as it stands, so callers must have passed it through is_valid_branch_name.
fs::path branch_db_path(const fs::path& db, std::string_view name) {
  return branches_dir(db) / (std::string(name) + ".duckdb");
}

// The suffix goes after the full name instead of replacing the extension: "shop.duckdb" gives
// "shop.duckdb.wal".
fs::path wal_path(const fs::path& db) { return fs::path(db.string() + ".wal"); }

// The bytes go to a partial file first and get the name `to` only once complete, so a failed copy
// leaves no half-written file under that name. With `replace` false, an existing `to` makes the
// call fail.
std::expected<void, std::string> copy_file_whole(const fs::path& from, const fs::path& to,
                                                 bool replace) {
  auto failed = [&](std::string_view reason) {
    return std::unexpected(fmt::format("copy {} -> {}: {}", from.string(), to.string(), reason));
  };
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return failed(std::strerror(errno));
  auto partial = PartialFile::create(to);
  if (!partial) return failed(partial.error().message());
  UniqueFd out(::open(partial->path().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!out.valid()) return failed(std::strerror(errno));
  if (int err = branch_copy_bytes(in.get(), out.get()); err != 0) return failed(std::strerror(err));
  // The data must reach the disk before the file gets its final name; otherwise a crash could
  // leave that name on incomplete contents.
  if (::fsync(out.get()) != 0) return failed(std::strerror(errno));
  // close can report a late write error, so its result is checked. release() gives up ownership
  // first, which keeps the destructor from closing the descriptor a second time.
  if (::close(out.release()) != 0) return failed(std::strerror(errno));
  if (replace) {
    if (auto placed = partial->publish(); !placed) return failed(placed.error().message());
    return {};
  }
  // A hard link never replaces: a branch made meanwhile under the same name stays as it is.
  if (::link(partial->path().c_str(), to.c_str()) != 0) return failed(std::strerror(errno));
  partial->discard();
  return {};
}

// A rename fails across file systems, for one, and then a copy stands in for it. The source is
// removed only after the copy succeeded. If that removal fails, an error is returned although `to`
// is already in place. Either way an existing `to` is replaced.
std::expected<void, std::string> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  if (auto copied = copy_file_whole(from, to, true); !copied) return copied;
  fs::remove(from, ec);
  if (ec) return std::unexpected(fmt::format("remove {}: {}", from.string(), ec.message()));
  return {};
}

std::string table_label(const TableKey& key) {
  return key.first == "main" ? key.second : key.first + "." + key.second;
}

// Works in two queries, one to list the tables and one to count them all. Each script attaches the
// database anew, read only, so counting does not change the file.
std::expected<TableRowCounts, std::string> table_row_counts(const EngineContext& ctx,
                                                            const fs::path& db) {
  const std::string list_sql = fmt::format(
      "SELECT schema_name, table_name FROM duckdb_tables() WHERE NOT internal AND database_name = "
      "'{}' ORDER BY schema_name, table_name LIMIT {};",
      kCountedDb, kMaxListedTables);
  auto listed = duckdb_query_json_rows(ctx, std::nullopt, branch_attached_read_only(db, list_sql));
  if (!listed) return std::unexpected(listed.error().display());
  std::vector<TableKey> tables;
  for (const JsonValue& row : *listed) {
    if (!row->is_object()) continue;
    auto schema = row->find("schema_name");
    auto table = row->find("table_name");
    if (schema == row->end() || table == row->end() || !schema->is_string() || !table->is_string())
      continue;
    tables.emplace_back(schema->get<std::string>(), table->get<std::string>());
  }
  TableRowCounts counts;
  // With no tables the count statement would be a lone ";", so an empty database returns here with
  // no counts.
  if (tables.empty()) return counts;
  std::string count_sql;
  for (const auto& [schema, table] : tables) {
    if (!count_sql.empty()) count_sql += " UNION ALL ";
    // Each name is used twice: as a string literal that labels the result row, and as a quoted
    // identifier that selects the table. The labels tie each count to its table, since UNION ALL
    // promises no row order.
    count_sql += fmt::format("SELECT {} AS sch, {} AS tbl, count(*) AS n FROM {}.{}.{}",
                             sql_string_literal(schema), sql_string_literal(table), kCountedDb,
                             quote_ident(schema), quote_ident(table));
  }
  count_sql += ";";
  auto rows = duckdb_query_json_rows(ctx, std::nullopt, branch_attached_read_only(db, count_sql));
  if (!rows) return std::unexpected(rows.error().display());
  for (const JsonValue& row : *rows) {
    const Json& r = *row;
    std::uint64_t n = 0;
    if (r.is_object())
      if (auto it = r.find("n"); it != r.end()) n = branch_row_count(*it);
    counts[TableKey(json_member_text(r, "sch"), json_member_text(r, "tbl"))] = n;
  }
  return counts;
}

// Walks both maps side by side, which needs their keys in the same ascending order. With live a:5,
// b:3, c:2 and branch b:3, c:4, d:1, table a is removed, b is unchanged, c changes by 4 - 2 = +2
// and d is added.
BranchDiff diff_table_counts(std::string db, std::string branch, const TableRowCounts& live,
                             const TableRowCounts& branch_counts) {
  BranchDiff diff{std::move(db), std::move(branch), {}, {}, {}, 0};
  auto a = live.begin();
  auto b = branch_counts.begin();
  while (a != live.end() || b != branch_counts.end()) {
    if (b == branch_counts.end() || (a != live.end() && a->first < b->first)) {
      diff.tables_removed.push_back(table_label(a->first));
      ++a;
    } else if (a == live.end() || b->first < a->first) {
      diff.tables_added.push_back(table_label(b->first));
      ++b;
    } else {
      if (a->second == b->second) {
        ++diff.unchanged;
      } else {
        diff.row_changes.push_back(TableRowChange{
            table_label(a->first), a->second, b->second,
            static_cast<std::int64_t>(b->second) - static_cast<std::int64_t>(a->second)});
      }
      ++a;
      ++b;
    }
  }
  return diff;
}

std::string branch_diff_json(const BranchDiff& diff) {
  Json changes = Json::array();
  for (const TableRowChange& c : diff.row_changes)
    changes.push_back(Json{{"table", c.table},
                           {"mainRows", c.main_rows},
                           {"branchRows", c.branch_rows},
                           {"delta", c.delta}});
  Json doc = Json::object();
  doc["ok"] = true;
  doc["db"] = diff.db;
  doc["branch"] = diff.branch;
  doc["tablesAdded"] = diff.tables_added;
  doc["tablesRemoved"] = diff.tables_removed;
  doc["rowChanges"] = std::move(changes);
  doc["unchanged"] = diff.unchanged;
  return json_to_pretty(doc) + "\n";
}

std::string branch_diff_text(const BranchDiff& diff) {
  std::string out = fmt::format("diff: branch {} vs {}\n", diff.branch, diff.db);
  for (const std::string& t : diff.tables_added) out += fmt::format("  + table {}\n", t);
  for (const std::string& t : diff.tables_removed) out += fmt::format("  - table {}\n", t);
  // The {:+} format prints the sign for gains too, so 2 to 4 rows reads "2 -> 4  (+2)".
  for (const TableRowChange& c : diff.row_changes)
    out += fmt::format("  ~ {}: {} -> {}  ({:+})\n", c.table, c.main_rows, c.branch_rows, c.delta);
  if (diff.tables_added.empty() && diff.tables_removed.empty() && diff.row_changes.empty())
    out += fmt::format("  no differences ({} tables identical)\n", diff.unchanged);
  else
    out += fmt::format("  summary: +{} tables  -{} tables  ~{} row counts  ={} unchanged\n",
                       diff.tables_added.size(), diff.tables_removed.size(),
                       diff.row_changes.size(), diff.unchanged);
  return out;
}

}  // namespace sorbel
