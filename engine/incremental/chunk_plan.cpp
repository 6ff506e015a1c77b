/*
 * Turns a source node's `chunking` value into SQL predicates, then into a backfill ledger with one
 * slice per chunk. read_chunk_plan yields the strategy, chunk_probe_sql writes the query for the
 * bounds and NULL count that chunk_predicates takes as input, and the resulting ChunkSet goes to
 * build_chunk_ledger. constrain_node_read stands beside that path: it rewrites a node's properties
 * so that its read returns one predicate's rows. Nothing here runs a query itself. The chunk
 * column passes check_chunk_column before it is written into SQL text.
 */
#include "engine/incremental/chunk_plan.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/builders/node_sql.h"
#include "engine/context/workspace/environments.h"
#include "engine/doc/node_props.h"
#include "engine/exec/properties/lint.h"
#include "engine/incremental/backfill_store.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The returned pointer aims into `pipeline` and lives no longer than it. Entries without a string
// id are skipped, the first of two equal ids wins, and a missing `nodes` array gives nullptr just
// like an unknown id.
const Json* find_pipeline_node(const Json& pipeline, std::string_view node_id) {
  auto nodes = pipeline.find("nodes");
  if (nodes == pipeline.end() || !nodes->is_array()) return nullptr;
  for (const auto& n : *nodes) {
    auto id = n.find("id");
    if (n.is_object() && id != n.end() && id->is_string() && *id == node_id) return &n;
  }
  return nullptr;
}

}  // namespace

// Reads one variant's members: every one required, each at most once, others ignored.
std::expected<ChunkStrategy, std::string> read_chunk_strategy(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected internally tagged enum Strategy"));
  auto type = v.find("type");
  if (type == v.end()) return std::unexpected(std::string("missing field `type`"));
  // A "type" that is not text is dumped, so the number 5 ends in the last error as unknown variant
  // `5`.
  const std::string word = type->is_string() ? type->get<std::string>() : type->dump();
  auto column = [&]() -> std::expected<std::string, std::string> {
    auto c = v.find("column");
    if (c == v.end()) return std::unexpected(std::string("missing field `column`"));
    if (!c->is_string()) return std::unexpected(std::string("invalid type for `column`, expected a string"));
    return c->get<std::string>();
  };
  auto unsigned_member = [&](const char* key, std::uint64_t max) -> std::expected<std::uint64_t, std::string> {
    auto m = v.find(key);
    if (m == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    // Parsed JSON holds whole numbers from zero up as unsigned, so -1, 2.5 and "10" all fail here.
    // The `max` test keeps the 32-bit cast for buckets exact: 4294967296 is refused, where the
    // cast would make it 0.
    if (!m->is_number_unsigned() || m->get<std::uint64_t>() > max)
      return std::unexpected(fmt::format("invalid value for `{}`, expected an unsigned integer", key));
    return m->get<std::uint64_t>();
  };
  if (word == "range") {
    auto col = column();
    if (!col) return std::unexpected(col.error());
    auto size = unsigned_member("chunkSize", std::numeric_limits<std::uint64_t>::max());
    if (!size) return std::unexpected(size.error());
    // A step of 0 could not move a range forward, so it becomes 1.
    return RangeStrategy{*col, *size == 0 ? 1 : *size};
  }
  if (word == "time") {
    auto col = column();
    if (!col) return std::unexpected(col.error());
    auto i = v.find("interval");
    if (i == v.end()) return std::unexpected(std::string("missing field `interval`"));
    // An interval that is not text becomes nullopt like an unknown name, so both end in the same
    // error.
    auto cadence = i->is_string() ? cadence_from_name(i->get<std::string>()) : std::nullopt;
    if (!cadence)
      return std::unexpected(fmt::format(
          "unknown variant `{}`, expected one of `hour`, `day`, `week`, `month`, `year`",
          i->is_string() ? i->get<std::string>() : i->dump()));
    return TimeStrategy{*col, *cadence};
  }
  if (word == "hash") {
    auto col = column();
    if (!col) return std::unexpected(col.error());
    auto b = unsigned_member("buckets", std::numeric_limits<std::uint32_t>::max());
    if (!b) return std::unexpected(b.error());
    // Zero buckets would mean a modulo by zero; one bucket is the whole table in a single chunk.
    return HashStrategy{*col, *b == 0 ? 1u : static_cast<std::uint32_t>(*b)};
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `range`, `time`, `hash`", word));
}

namespace {

// Compiles only while every alternative of ChunkStrategy has a `column`. The reference points into
// `s`.
const std::string& strategy_column(const ChunkStrategy& s) {
  return std::visit([](const auto& v) -> const std::string& { return v.column; }, s);
}

// The predicate for bucket `i` of `n`, with `i` from 0 to n - 1. `n` must be at least 1, since 0
// would wrap n - 1 and divide by zero. The source computes the hash with its own function, so a
// row's bucket number under one dialect says nothing about another.
std::string hash_predicate(ChunkDialect dialect, const std::string& col, std::uint32_t n,
                           std::uint32_t i) {
  switch (dialect) {
    // ORA_HASH takes the highest bucket number, not the count: for 4 buckets it is given 3 and
    // returns 0 to 3.
    case ChunkDialect::Oracle: return fmt::format("ORA_HASH({}, {}) = {}", col, n - 1, i);
    case ChunkDialect::MsSql: return fmt::format("ABS(CHECKSUM({})) % {} = {}", col, n, i);
    case ChunkDialect::MySql: return fmt::format("CRC32({}) % {} = {}", col, n, i);
    case ChunkDialect::Duckdb: return fmt::format("abs(hash({})) % {} = {}", col, n, i);
    // hashtext accepts text only, hence the cast, which lets integer and other keys be hashed too.
    default: return fmt::format("abs(hashtext({}::text)) % {} = {}", col, n, i);
  }
}

// Accepts a JSON true or one of four words in any case with blanks around it, so " Yes " is on.
// The text "1" is on, but the number 1 is off, as is a missing member.
bool pushdown_on(const Json& props) {
  auto p = props.find("pushdown");
  if (p == props.end()) return false;
  if (p->is_boolean()) return p->get<bool>();
  if (!p->is_string()) return false;
  std::string t = p->get<std::string>();
  auto b = t.find_first_not_of(" \t\r\n");
  auto e = t.find_last_not_of(" \t\r\n");
  // In text of blanks alone `b` is npos, and substr would throw on it, so that case is taken out
  // first.
  t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "true" || t == "1" || t == "yes" || t == "on";
}

std::string trim_ws(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

// The index follows the order of alternatives in ChunkStrategy, so reordering them changes the
// words, and a fourth one would be called "hash" until it has its own case. check_chunk_support
// looks this word up in the catalog's list.
const char* chunk_strategy_word(const ChunkStrategy& strategy) {
  switch (strategy.index()) {
    case 0: return "range";
    case 1: return "time";
    default: return "hash";
  }
}

// Fails on the first problem met: unknown node, unreadable `chunking`, none declared, a malformed
// strategy, or one the component does not support. A node without a string componentId keeps an
// empty one, which goes into the support check as it is.
std::expected<ChunkPlan, std::string> read_chunk_plan(const Json& pipeline, std::string_view node_id) {
  const Json* node = find_pipeline_node(pipeline, node_id);
  if (!node) return std::unexpected(fmt::format("no node \"{}\" in this pipeline", node_id));
  ChunkPlan plan;
  Json props = Json::object();
  if (auto data = node->find("data"); data != node->end() && data->is_object()) {
    if (auto c = data->find("componentId"); c != data->end() && c->is_string()) plan.componentId = *c;
    if (auto p = data->find("properties"); p != data->end()) props = *p;
  }
  // The object, or the text of one the form's text area stores.
  auto given = prop_record_forms(props, "chunking");
  if (!given) return std::unexpected(fmt::format("chunking on {}: {}", node_id, given.error()));
  // An unreadable value was reported above; this is the node that has no `chunking` at all, which
  // is an error here because a chunk plan was asked for.
  if (!*given)
    return std::unexpected(fmt::format(
        "node {} declares no `chunking`. Without it the source is read with one query, which is "
        "the default and is fine until it is not.",
        node_id));
  const Json* chunking = &**given;
  auto strategy = read_chunk_strategy(*chunking);
  if (!strategy) return std::unexpected(fmt::format("chunking on {}: {}", node_id, strategy.error()));
  plan.strategy = *strategy;
  if (auto s = check_chunk_support(plan.componentId, plan.strategy); !s) return std::unexpected(s.error());
  auto c = chunking->find("concurrency");
  // Missing, negative, fractional or textual concurrency falls back to 1 without an error. A 0
  // passes through and is raised to 1 in chunk_predicates.
  plan.concurrency = c != chunking->end() && c->is_number_unsigned() ? c->get<std::uint64_t>() : 1;
  return plan;
}

// An empty catalog list means the component cannot be chunked at all; a list without the word
// means another strategy would work, so that error names the supported ones.
std::expected<void, std::string> check_chunk_support(std::string_view component_id,
                                                     const ChunkStrategy& strategy) {
  auto words = chunk_strategies(component_id);
  if (words.empty())
    return std::unexpected(fmt::format(
        "{} does not support chunked extraction. Chunking splits one query into many, which needs "
        "a stable key and predictable ordering; emulating that on a source that cannot give it "
        "would silently drop or duplicate rows.",
        component_id));
  const std::string word = chunk_strategy_word(strategy);
  if (std::find(words.begin(), words.end(), word) == words.end())
    return std::unexpected(
        fmt::format("{} supports {} but not {}", component_id, fmt::join(words, ", "), word));
  return {};
}

std::expected<std::string, std::string> check_chunk_column(std::string_view column) {
  std::string t = trim_ws(column);
  if (t.empty() || t.size() > 128) return std::unexpected(fmt::format("\"{}\" is not a plain column name", column));
  for (unsigned char c : t) {
    // isalnum follows the C locale in force and may accept bytes above 0x7F, so the range test
    // holds the name to ASCII. Dots fail as well: "sales.id" is refused, as the name must be a
    // single column.
    if (!(std::isalnum(c) != 0 && c < 0x80) && c != '_' && c != '$' && c != '#')
      return std::unexpected(fmt::format(
          "\"{}\" is not a plain column name, and a chunk column is interpolated into SQL", column));
  }
  return t;
}

// Pass only what check_chunk_column returned: it lets no double quote through, so the quoted form
// needs no escaping.
std::string chunk_column_sql(std::string_view checked_column, ChunkDialect dialect) {
  if (dialect == ChunkDialect::Duckdb) return fmt::format("\"{}\"", checked_column);
  return std::string(checked_column);
}

// Builds the query whose answer supplies the `bounds` and `nulls` of chunk_predicates. `relation`
// is pasted in as given, so it must already be valid after FROM in this dialect.
std::expected<std::string, std::string> chunk_probe_sql(const ChunkStrategy& strategy,
                                                        std::string_view relation,
                                                        ChunkDialect dialect) {
  auto checked = check_chunk_column(strategy_column(strategy));
  if (!checked) return std::unexpected(checked.error());
  const std::string col = chunk_column_sql(*checked, dialect);
  switch (strategy.index()) {
    case 0:
      // COUNT(column) skips NULLs and COUNT(*) does not, so their difference is the number of NULL
      // keys: 100 rows with 97 keys give 3.
      return fmt::format("SELECT MIN({0}) AS lo, MAX({0}) AS hi, COUNT(*) - COUNT({0}) AS nulls FROM {1}",
                         col, relation);
    case 1:
      return fmt::format(
          "SELECT CAST(MIN({0}) AS DATE) AS lo, CAST(MAX({0}) AS DATE) AS hi, COUNT(*) - COUNT({0}) "
          "AS nulls FROM {1}",
          col, relation);
    // Buckets depend on the count in the strategy alone, so no lowest or highest value is asked
    // for.
    default: return fmt::format("SELECT COUNT(*) - COUNT({0}) AS nulls FROM {1}", col, relation);
  }
}

// Cuts a probed bound down to its date: "2024-03-05 00:00:00" gives "2024-03-05". A null pointer,
// a JSON null (as MIN gives over no rows) or any other value that is not text gives nullopt.
std::optional<std::string> probe_date_bound(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string t = value->get<std::string>();
  // The first 10 characters, which for a date are its 10 bytes.
  std::size_t chars = 0, i = 0;
  for (; i < t.size() && chars < 10; ++i)
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ++chars;
  while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
  std::string head = t.substr(0, i);
  // Fails for text under ten characters, and for ten characters of which one takes several bytes.
  if (head.size() != 10) return std::nullopt;
  return head;
}

// Refuses NULL keys before anything else is built, then makes the chunks in ascending order with
// `index` equal to their position. `bounds` must hold the kind that fits the strategy; hash
// ignores it.
std::expected<ChunkSet, std::string> chunk_predicates(const ChunkStrategy& strategy,
                                                      const std::optional<ChunkBounds>& bounds,
                                                      std::uint64_t nulls, std::uint64_t concurrency,
                                                      bool pins_snapshot, ChunkDialect dialect) {
  auto col = check_chunk_column(strategy_column(strategy));
  if (!col) return std::unexpected(col.error());
  if (nulls > 0)
    return std::unexpected(fmt::format(
        "{0} has {1} NULL row(s), and every chunk predicate excludes NULL - the extract would "
        "silently come out {1} row(s) short. Use a NOT NULL key, or add a chunk for the NULLs "
        "deliberately.",
        *col, nulls));
  ChunkSet set;
  set.strategy = chunk_strategy_word(strategy);
  set.column = *col;
  set.pins_snapshot = pins_snapshot;
  set.concurrency = concurrency == 0 ? 1 : concurrency;
  // `set.column` keeps the bare name for messages, while `key` is the form written into the
  // predicates.
  const std::string key = chunk_column_sql(*col, dialect);
  if (!pins_snapshot)
    set.warnings.push_back(
        "chunks are separate queries: a row written while the extract runs is in one chunk or "
        "none. This source cannot pin a snapshot across them.");
  if (const auto* h = std::get_if<HashStrategy>(&strategy)) {
    // A HashStrategy filled in by hand can still carry 0 buckets, so the floor of 1 is applied
    // again.
    const std::uint32_t n = h->buckets == 0 ? 1 : h->buckets;
    for (std::uint32_t i = 0; i < n; ++i)
      set.chunks.push_back({fmt::format("bucket {} of {}", i, n), hash_predicate(dialect, key, n, i), i});
  } else if (const auto* t = std::get_if<TimeStrategy>(&strategy)) {
    const auto* tb = bounds ? std::get_if<TimeBounds>(&*bounds) : nullptr;
    if (!tb) return std::unexpected(std::string("the time strategy needs bounds of a matching kind"));
    // Only the key, start and end of each window are used below, so the two parameter names are
    // mere fillers.
    TimePartition def{t->interval, "UTC", "s", "e"};
    auto windows = plan_partitions(def, tb->from, tb->to);
    if (!windows) return std::unexpected(windows.error());
    for (const auto& w : *windows) {
      // Start is included and end is not, so a row exactly on a boundary falls in the later window
      // alone.
      set.chunks.push_back({w.key,
                            fmt::format("{0} >= TIMESTAMP '{1}' AND {0} < TIMESTAMP '{2}'", key,
                                        escape_sql_literal(w.start.value_or("")),
                                        escape_sql_literal(w.end.value_or(""))),
                            set.chunks.size()});
    }
  } else {
    const auto& r = std::get<RangeStrategy>(strategy);
    const auto* rb = bounds ? std::get_if<RangeBounds>(&*bounds) : nullptr;
    if (!rb) return std::unexpected(std::string("the range strategy needs bounds of a matching kind"));
    if (rb->hi < rb->lo) return std::unexpected(fmt::format("{} has no rows to chunk (max < min)", *col));
    const std::uint64_t step = r.chunkSize == 0 ? 1 : r.chunkSize;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t start = rb->lo;
    for (;;) {
      // next = start + step, saturating at the largest value. Unsigned arithmetic gives the
      // distance to the top exactly, also for negative starts.
      const std::uint64_t room = static_cast<std::uint64_t>(kMax) - static_cast<std::uint64_t>(start);
      const bool saturated = step > room;
      const std::int64_t next =
          saturated ? kMax : static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + step);
      // With lo 1, hi 10 and step 4 this branch makes 1..4 and 5..8. At start 9 the next start
      // would be 13, past hi, so the code below closes with 9..10.
      if (!saturated && next <= rb->hi) {
        set.chunks.push_back({fmt::format("{}..{}", start, next - 1),
                              fmt::format("{0} >= {1} AND {0} < {2}", key, start, next),
                              set.chunks.size()});
        start = next;
        continue;
      }
      // The last chunk reaches hi inclusively. A saturated step can no longer move past hi (at
      // the largest value it would stay put for ever), so it ends here too.
      const std::int64_t end = saturated ? rb->hi : std::min(rb->hi, next - 1);
      set.chunks.push_back({fmt::format("{}..{}", start, end),
                            fmt::format("{0} >= {1} AND {0} <= {2}", key, start, rb->hi),
                            set.chunks.size()});
      break;
    }
  }
  if (set.chunks.empty()) return std::unexpected(std::string("that configuration produces no chunks"));
  return set;
}

// Works on a copy of `properties`. The predicate is wrapped around either the node's own SQL or
// the read generated for it, and the result replaces whatever named the source before.
std::expected<Json, std::string> constrain_node_read(std::string_view component_id,
                                                     const Json& properties,
                                                     std::string_view predicate) {
  if (!properties.is_object()) return std::unexpected(std::string("this node has no properties to constrain"));
  Json props = properties;
  // The constrained read is itself one chunk, so it must not carry the instruction to split.
  props.erase("chunking");
  std::optional<std::string> sql;
  for (const char* key : {"sql", "query"}) {
    auto it = props.find(key);
    if (it != props.end() && it->is_string()) {
      sql = it->get<std::string>();
      break;
    }
  }
  std::string new_sql;
  if (pushdown_on(props) && sql) {
    std::string text = *sql;
    // The text goes inside parentheses, where a semicolon is a syntax error. Repeating the trim
    // handles several: "SELECT 1; ;" ends as "SELECT 1".
    while (true) {
      std::string t = trim_ws(text);
      if (!t.empty() && t.back() == ';') {
        t.pop_back();
        text = t;
      } else {
        text = t;
        break;
      }
    }
    // The alias stands without AS, which Oracle does not accept before a table alias.
    new_sql = fmt::format("SELECT * FROM ({}) sorbel_chunk WHERE {}", text, predicate);
  } else {
    // Must run before the members below are replaced, since the generated read comes from the
    // original table or query.
    auto built = build_node_sql(component_id, props, NodeInputs{}, {}, false);
    if (!built) return std::unexpected(built.error());
    std::string read = trim_ws(*built);
    if (!(read.starts_with("(") && read.ends_with(")"))) read = "(" + read + ")";
    new_sql = fmt::format("SELECT * FROM {} AS sorbel_chunk WHERE {}", read, predicate);
    props["pushdown"] = false;
  }
  // `query`, `tableName` and `table` go so that the new `sql` is the one description of the read
  // left among them.
  props["sql"] = new_sql;
  props.erase("query");
  props["mode"] = "sql";
  props.erase("tableName");
  props.erase("table");
  // "pushdown" and "mode" steer the components that read them. To one that does not they are
  // unknown properties: every chunk run would warn about them, and a strict run refuses them.
  const auto& index = catalog_property_index();
  // A component missing from the index keeps both members, as nothing is known about what it
  // reads.
  if (auto known = index.find(std::string(component_id)); known != index.end())
    for (const char* key : {"pushdown", "mode"})
      if (!known->second.contains(key)) props.erase(key);
  return props;
}

// The release is recorded only when an environment is current and its active release can be read;
// otherwise it stays empty and the ledger is built all the same.
Backfill build_chunk_ledger(const ChunkSet& set, const fs::path& workspace,
                            const std::string& pipeline_path, std::string_view node_id) {
  const std::string name = backfill_pipeline_name(pipeline_path);
  std::optional<std::string> release;
  if (auto env = current_environment_name())
    if (auto active = read_active_environment(workspace, *env)) release = *active;
  Backfill b;
  b.id = new_backfill_id(fmt::format("{}-{}", name, node_id));
  b.pipeline = name;
  b.pipelinePath = pipeline_path;
  b.createdAt = rfc3339_now();
  b.releaseId = release;
  b.maxConcurrent = set.concurrency == 0 ? 1 : set.concurrency;
  b.pid = static_cast<std::uint32_t>(::getpid());
  b.kind = BackfillKind::Chunk;
  b.chunkNode = std::string(node_id);
  // Needs `b.id` set above, and must stay the same path as chunk_staging_dir gives for that id.
  b.staging = (workspace / ".sorbel" / "chunks" / b.id).string();
  for (const auto& c : set.chunks) {
    PartitionRun s;
    s.key = c.key;
    s.predicate = c.predicate;
    // The digest takes in pipeline name, node, chunk key and release but not the ledger id, so a
    // second ledger with the same four gives a chunk the same occurrence.
    s.occurrence = digest_key_parts(name, fmt::format("chunk:{}:{}", node_id, c.key), release, std::nullopt);
    b.partitions.push_back(std::move(s));
  }
  return b;
}

}  // namespace sorbel
