/*
 * Finds the smallest and largest value of a chunk key, and how many rows lack one, by running a
 * small pipeline and decoding its one result row. probe_chunk_bounds wraps the node's own read in
 * an aggregate query, runs it into a Parquet file, and reads that file back with a second query on
 * the same engine context. read_probe_row then turns the loosely typed JSON values into bounds by
 * way of ProbeNumeral, which keeps integers exact. The file belongs to a ProbeFolder, which has to
 * outlive the second query and deletes its folder when it goes out of scope.
 */
#include "engine/incremental/chunk_bounds_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/process/liveness.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/context/run_params.h"
#include "engine/context/credentials/vault.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/incremental/chunk_exec.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// An integer is kept whole: a key near 2^63 read through a double would lose its last digits,
// and a bound one below the real maximum drops the rows above it from every chunk.
using ProbeNumeral = std::variant<__int128, double>;

// Gives nullopt for a missing member, a JSON null, a boolean, a container, blank text or text that
// is not wholly a number, so callers have one "no value" case. Text is tried as an integer before
// a double: "9007199254740993" stays exact, where a double would make it 9007199254740992.
std::optional<ProbeNumeral> probe_numeral(const Json* value) {
  if (!value) return std::nullopt;
  // Has to come before the is_number_integer test, which is true for unsigned numbers too; a value
  // above 2^63 - 1 would not survive being read as a signed one.
  if (value->is_number_unsigned()) return ProbeNumeral(static_cast<__int128>(value->get<std::uint64_t>()));
  if (value->is_number_integer()) return ProbeNumeral(static_cast<__int128>(value->get<std::int64_t>()));
  if (value->is_number_float()) return ProbeNumeral(value->get<double>());
  if (!value->is_string()) return std::nullopt;
  const std::string& raw = value->get_ref<const std::string&>();
  std::string_view text = trim_view(raw);
  if (text.empty()) return std::nullopt;
  // from_chars does not accept a leading plus sign, while strtod below does, so the sign is
  // removed for the integer attempt alone.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  std::int64_t whole = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
  if (ec == std::errc() && end == digits.data() + digits.size()) return ProbeNumeral(static_cast<__int128>(whole));
  // strtod needs a terminated string, which a view does not promise. It also accepts "nan" and
  // "inf", which is why the conversions below deal with both.
  const std::string copy(text);
  char* stop = nullptr;
  const double real = std::strtod(copy.c_str(), &stop);
  // The whole text must have been consumed, so "1.5abc" is no number instead of 1.5.
  if (stop != copy.c_str() + copy.size()) return std::nullopt;
  return ProbeNumeral(real);
}

// Turns a numeral into a 64-bit bound, clamping what does not fit. `round_up` matters for doubles
// alone: 1.5 as a lower bound becomes 1, and 9.2 as an upper bound becomes 10.
std::int64_t probe_bound_value(const ProbeNumeral& n, bool round_up) {
  constexpr std::int64_t kLo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHi = std::numeric_limits<std::int64_t>::max();
  if (const auto* whole = std::get_if<__int128>(&n)) {
    if (*whole < kLo) return kLo;
    if (*whole > kHi) return kHi;
    return static_cast<std::int64_t>(*whole);
  }
  double real = std::get<double>(n);
  // NaN fails both range comparisons below and would reach the cast, whose result is then
  // undefined.
  if (std::isnan(real)) return 0;
  real = round_up ? std::ceil(real) : std::floor(real);
  if (real <= -9223372036854775808.0) return kLo;
  // The literal is not representable as a double and rounds to 2^63, so this catches each value
  // the cast could not hold, infinity included. The next double below it is 2^63 - 1024, which
  // fits.
  if (real >= 9223372036854775807.0) return kHi;
  return static_cast<std::int64_t>(real);
}

std::uint64_t probe_null_count(const std::optional<ProbeNumeral>& n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!n) return 0;
  if (const auto* whole = std::get_if<__int128>(&*n)) {
    if (*whole < 0) return 0;
    if (*whole > static_cast<__int128>(kMax)) return kMax;
    return static_cast<std::uint64_t>(*whole);
  }
  const double real = std::get<double>(*n);
  if (std::isnan(real) || real <= 0) return 0;
  // The literal is 2^64, one past kMax and exact as a double. Anything smaller fits the cast,
  // which drops a fraction.
  if (real >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(real);
}

// The pointer leads into `row` and is valid only while `row` lives unchanged. Null covers both a
// row that is no object and an absent key, and probe_numeral accepts it directly.
const Json* probe_member(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// Returns a pointer into `pipeline`, so the document must outlive its use. Nodes without a text id
// are skipped, and the first match wins if an id occurs twice.
const Json* probe_find_node(const Json& pipeline, std::string_view node_id) {
  auto nodes = pipeline.find("nodes");
  if (nodes == pipeline.end() || !nodes->is_array()) return nullptr;
  for (const auto& n : *nodes) {
    if (!n.is_object()) continue;
    auto id = n.find("id");
    if (id != n.end() && id->is_string() && id->get_ref<const std::string&>() == node_id) return &n;
  }
  return nullptr;
}

// The node id reduced to what may stand in a file name without meaning anything else.
std::string probe_name_part(std::string_view node_id) {
  std::string out;
  // The loop variable is unsigned because isalnum is undefined for negative values, and the 0x80
  // test keeps the locale from admitting further letters. "orders-24_é" becomes "orders24"; the
  // result may be empty, as mkdtemp's suffix makes the folder name unique.
  for (unsigned char c : node_id)
    if (c < 0x80 && std::isalnum(c) != 0) out += static_cast<char>(c);
  return out;
}

fs::path probe_temp_base() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

// Probe folders of runners that were killed before they could remove theirs: ours (lstat: a
// real folder owned by this user, no link) whose process is gone.
void sweep_stale_probe_folders(const fs::path& base) {
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("sorbel_probe_")) continue;
    std::uint32_t pid = 0;
    // 13 is the length of "sorbel_probe_". In "sorbel_probe_412_orders_Ab12Cd" the digits parse to
    // 412 and `stop` lands on the underscore after them.
    const char* digits = name.c_str() + 13;
    auto [stop, perr] = std::from_chars(digits, name.c_str() + name.size(), pid);
    // `*stop` can be read even when the digits end the name, since c_str() has a terminator there.
    // Folders of the current process are passed over because its own pid is alive, so probes
    // running side by side keep theirs.
    if (perr != std::errc() || stop == digits || *stop != '_' || process_is_alive(pid)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // Has its own error code so that a folder that cannot be removed does not end the sweep.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// A private folder for the probe's file, removed with everything in it when this goes.
class ProbeFolder {
 public:
  static std::expected<ProbeFolder, std::string> create(std::string_view node_id) {
    const fs::path base = probe_temp_base();
    sweep_stale_probe_folders(base);
    // mkdtemp replaces the six X characters in place, so this must be a writable string, and the
    // path is taken from it after the call.
    std::string pattern =
        (base / fmt::format("sorbel_probe_{}_{}_XXXXXX", ::getpid(), probe_name_part(node_id))).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(fmt::format("cannot create the probe's folder {}: {}", pattern,
                                         std::generic_category().message(errno)));
    return ProbeFolder(fs::path(pattern));
  }
  // Emptying the source's path leaves one owner: the destructor of a moved-from object finds an
  // empty path and removes nothing. Without this, returning from create() could delete the folder
  // just made.
  ProbeFolder(ProbeFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
  ProbeFolder& operator=(ProbeFolder&&) = delete;
  ProbeFolder(const ProbeFolder&) = delete;
  ~ProbeFolder() {
    if (path_.empty()) return;
    // With an error code remove_all does not report a failed deletion by throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ProbeFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

// A row of {"lo": "3", "hi": 9.5, "nulls": 2} gives, for a range, the bounds 3 to 10 and 2 nulls.
// A strategy that is neither range nor time leaves `bounds` unset and cannot fail here.
std::expected<ProbedChunkBounds, std::string> read_probe_row(const Json& row,
                                                             const ChunkStrategy& strategy,
                                                             std::string_view node_id) {
  ProbedChunkBounds out;
  out.nulls = probe_null_count(probe_numeral(probe_member(row, "nulls")));
  auto nothing = [&] {
    const std::string& column = std::visit([](const auto& s) -> const std::string& { return s.column; }, strategy);
    return std::unexpected(fmt::format("{} has no non-null values in {}, so there is nothing to chunk",
                                       node_id, trim_view(column)));
  };
  if (std::holds_alternative<RangeStrategy>(strategy)) {
    auto lo = probe_numeral(probe_member(row, "lo"));
    auto hi = probe_numeral(probe_member(row, "hi"));
    // MIN and MAX are NULL when no row has a key, which arrives as a JSON null and so as nullopt.
    if (!lo || !hi) return nothing();
    out.bounds = RangeBounds{probe_bound_value(*lo, false), probe_bound_value(*hi, true)};
  } else if (std::holds_alternative<TimeStrategy>(strategy)) {
    auto from = probe_date_bound(probe_member(row, "lo"));
    auto to = probe_date_bound(probe_member(row, "hi"));
    if (!from || !to) return nothing();
    out.bounds = TimeBounds{*from, *to};
  }
  return out;
}

// Builds on copies, so the caller's pipeline is unchanged and its top-level keys other than nodes
// and edges carry over. `node` must have an "id", which probe_find_node guarantees for the nodes
// it returns.
Json chunk_probe_document(const Json& pipeline, const Json& node, Json probe_properties,
                          const fs::path& probe_file) {
  Json probe_node = node;
  probe_node["data"]["properties"] = std::move(probe_properties);
  Json sink = Json::object();
  sink["id"] = "sorbel_probe_out";
  sink["type"] = "sink";
  sink["position"] = Json{{"x", 320}, {"y", 0}};
  Json sink_data = Json::object();
  sink_data["label"] = "probe";
  sink_data["componentId"] = "snk.parquet";
  sink_data["properties"] = Json{{"path", path_with_forward_slashes(probe_file)}};
  sink["data"] = std::move(sink_data);
  Json edge = Json::object();
  edge["id"] = "sorbel_probe_edge";
  edge["source"] = node.at("id");
  edge["target"] = "sorbel_probe_out";
  Json doc = pipeline;
  doc["nodes"] = Json::array({std::move(probe_node), std::move(sink)});
  doc["edges"] = Json::array({std::move(edge)});
  return doc;
}

std::expected<ProbedChunkBounds, std::string> probe_chunk_bounds(const Json& pipeline,
                                                                 std::string_view node_id,
                                                                 const fs::path& duckdb_bin,
                                                                 const fs::path& workspace,
                                                                 const PrepareStep& prepare) {
  auto spec = read_chunk_plan(pipeline, node_id);
  if (!spec) return std::unexpected(spec.error());
  const Json* node = probe_find_node(pipeline, node_id);
  if (!node) return std::unexpected(fmt::format("no node \"{}\" in this pipeline", node_id));
  Json props = Json::object();
  if (auto data = node->find("data"); data != node->end() && data->is_object())
    if (auto p = data->find("properties"); p != data->end()) props = *p;
  // TRUE filters out nothing, yet sends the probe through the same constrain_node_read step that
  // the chunks use with their own predicates.
  auto constrained = constrain_node_read(spec->componentId, props, "TRUE");
  if (!constrained) return std::unexpected(constrained.error());
  auto sql = constrained->find("sql");
  if (sql == constrained->end() || !sql->is_string())
    return std::unexpected(std::string("the probe could not build a read for this node"));
  // The node's read becomes a derived table, "(…) AS sorbel_probe", and the aggregate over it
  // replaces the node's SQL.
  auto query = chunk_probe_sql(spec->strategy, fmt::format("({}) AS sorbel_probe", sql->get<std::string>()),
                               chunk_dialect(spec->componentId));
  if (!query) return std::unexpected(query.error());
  (*constrained)["sql"] = *query;

  // Held in this function until it returns, so the Parquet file is still there for the second
  // query, and each return from here on removes it.
  auto folder = ProbeFolder::create(node_id);
  if (!folder) return std::unexpected(folder.error());
  const fs::path probe_file = folder->path() / "probe.parquet";
  auto doc = pipeline_doc_from_value(chunk_probe_document(pipeline, *node, std::move(*constrained), probe_file));
  if (!doc) return std::unexpected(fmt::format("building the probe's document: {}", doc.error()));
  // The probe reads the source the way a chunk will, so the references a chunk run fills are
  // filled here too: a connection file's host or a workspace value in the database path.
  if (prepare)
    if (auto msg = prepare(*doc)) return std::unexpected(fmt::format("probing {} failed: {}", node_id, *msg));
  // Comes after `prepare`, so references that step puts into the document are still ahead of these
  // fills.
  apply_env_refs(doc->nodes);
  (void)resolve_vault_refs(doc->nodes);
  if (auto filled = resolve_run_placeholders(*doc, {}, workspace); !filled)
    return std::unexpected(fmt::format("probing {} failed: {}", node_id, filled.error().message()));

  EngineContext ctx = new_run_handle(duckdb_bin);
  RunResult run = run_engine_pipeline(ctx, *doc, std::string("probe"));
  if (run.status != RunStatus::Ok)
    return std::unexpected(fmt::format("probing {} failed: {}", node_id,
                                       run.error && !run.error->empty() ? *run.error
                                                                        : std::string("the probe run failed")));
  // The path stands inside a SQL string literal, so a quote in the temporary folder's name has to
  // be escaped.
  auto rows = duckdb_query_json_rows(
      ctx, std::nullopt,
      fmt::format("SELECT * FROM read_parquet('{}')", escape_sql_literal(path_with_forward_slashes(probe_file))));
  if (!rows) return std::unexpected(fmt::format("reading the probe result: {}", rows.error().message()));
  // MIN and MAX over an empty table still give a row, so an empty source is not caught here but by
  // read_probe_row, which names the column.
  if (rows->empty()) return std::unexpected(std::string("the probe returned no rows"));
  return read_probe_row(*rows->front(), spec->strategy, node_id);
}

std::string chunk_bounds_text(const std::optional<ChunkBounds>& bounds) {
  if (!bounds) return {};
  if (const auto* r = std::get_if<RangeBounds>(&*bounds)) return fmt::format("{}..{}", r->lo, r->hi);
  // Whatever is not a range is taken as time, and std::get throws on a mismatch, so a further kind
  // of bounds needs its own branch above.
  const auto& t = std::get<TimeBounds>(*bounds);
  return fmt::format("{}..{}", t.from, t.to);
}

}  // namespace sorbel
