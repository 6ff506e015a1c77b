#pragma once
// Chunked extracts, planning side: a database source's `chunking` strategy, the predicates
// that split its read into bounded chunks per SQL dialect, the read of the node constrained by
// one predicate, and the chunk ledger (a chunk backfill) built from a chunk set.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/catalog.h"
#include "engine/incremental/partition_plan.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

struct RangeStrategy {
  std::string column;
  std::uint64_t chunkSize = 1;
};
struct TimeStrategy {
  std::string column;
  Cadence interval = Cadence::Day;
};
struct HashStrategy {
  std::string column;
  std::uint32_t buckets = 1;
};
using ChunkStrategy = std::variant<RangeStrategy, TimeStrategy, HashStrategy>;

// "range", "time" or "hash".
const char* chunk_strategy_word(const ChunkStrategy& strategy);

struct ChunkPlan {
  std::string componentId;
  ChunkStrategy strategy;
  std::uint64_t concurrency = 1;
};

struct RangeBounds {
  std::int64_t lo = 0, hi = 0;  // both inclusive
};
struct TimeBounds {
  std::string from, to;  // YYYY-MM-DD
};
using ChunkBounds = std::variant<RangeBounds, TimeBounds>;

struct Chunk {
  std::string key;
  std::string predicate;
  std::size_t index = 0;
};

struct ChunkSet {
  std::string strategy;
  std::string column;
  std::vector<Chunk> chunks;
  std::vector<std::string> warnings;
  bool pins_snapshot = false;
  std::uint64_t concurrency = 1;
};

// The node's `chunking` member read and checked against the catalog.
std::expected<ChunkPlan, std::string> read_chunk_plan(const Json& pipeline, std::string_view node_id);
// A `chunking` value read as a strategy, without the catalog check. Errors name the member at
// fault or, for an unknown "type", list the valid ones.
std::expected<ChunkStrategy, std::string> read_chunk_strategy(const Json& chunking);
std::expected<void, std::string> check_chunk_support(std::string_view component_id,
                                                     const ChunkStrategy& strategy);
// The trimmed column: 1 to 128 bytes of ASCII letters, digits, "_", "$" and "#".
std::expected<std::string, std::string> check_chunk_column(std::string_view column);
// A checked column as it is written into SQL of `dialect`: in double quotes for DuckDB, where a
// quoted name still matches in any case and a key named like a number or a keyword stays a
// column; bare elsewhere, since quoting makes PostgreSQL and Oracle names case-sensitive and
// the checked characters cannot leave the name.
std::string chunk_column_sql(std::string_view checked_column, ChunkDialect dialect);
std::expected<std::string, std::string> chunk_probe_sql(const ChunkStrategy& strategy,
                                                        std::string_view relation,
                                                        ChunkDialect dialect = ChunkDialect::Postgres);
std::optional<std::string> probe_date_bound(const Json* value);

// The chunks of a strategy. Range chunks step by `chunkSize` and always end with the chunk that
// reaches `hi`, also when `hi` is the largest 64-bit value or the step exceeds the range.
std::expected<ChunkSet, std::string> chunk_predicates(const ChunkStrategy& strategy,
                                                      const std::optional<ChunkBounds>& bounds,
                                                      std::uint64_t nulls, std::uint64_t concurrency,
                                                      bool pins_snapshot, ChunkDialect dialect);

// The node's properties reading only the rows of `predicate`.
std::expected<Json, std::string> constrain_node_read(std::string_view component_id,
                                                     const Json& properties,
                                                     std::string_view predicate);

// The chunk ledger of an extract: a chunk backfill owned by this process, one requested slice
// per chunk with its predicate and occurrence.
Backfill build_chunk_ledger(const ChunkSet& set, const std::filesystem::path& workspace,
                            const std::string& pipeline_path, std::string_view node_id);

}  // namespace sorbel
