#pragma once
// Calling the Avro and QVD executors the way the run loop does, against a run database in a
// scratch folder, with the real duckdb program; and writing Avro containers byte by byte for
// the files our own writer never produces (other codecs, logical types, damaged blocks).

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/sql/text.h"
#include "engine/connectors/files/files_connectors.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/plan_stage.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/native_stage_call.h"

namespace sorbel::testing_support {

class AvroQvdStageRun {
 public:
  AvroQvdStageRun() : ctx_(new_run_handle(real_duckdb())) {
    register_file_connectors();
    database_ = (scratch_.path() / "run.duckdb").string();
  }

  Result<std::string> call(std::string_view kind, const Json& settings, const std::string& relation) {
    return call_native_kind(ctx_, database_, kind, settings, relation);
  }

  // Runs SQL on the run database (to make an upstream relation); fails the test on error.
  void sql(const std::string& text) {
    auto r = duckdb_query_json_rows(ctx_, database_, text);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  Json rows(const std::string& text) {
    return query_rows_json(real_duckdb(), database_, text);
  }
  bool table_exists(const std::string& name) {
    Json r = rows("SELECT count(*) AS n FROM duckdb_tables() WHERE table_name = '" + name + "'");
    return r.is_array() && !r.empty() && r[0]["n"] == 1;
  }

  EngineContext& ctx() { return ctx_; }
  const ScratchDir& scratch() const { return scratch_; }

 private:
  ScratchDir scratch_;
  EngineContext ctx_;
  std::string database_;
};

// ----- Avro binary encoding, for hand-made containers -----

inline std::string avro_long(std::int64_t v) {
  std::uint64_t raw = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  std::string out;
  while (raw >= 0x80) {
    out.push_back(static_cast<char>((raw & 0x7f) | 0x80));
    raw >>= 7;
  }
  out.push_back(static_cast<char>(raw));
  return out;
}
inline std::string avro_str(std::string_view s) { return avro_long(static_cast<std::int64_t>(s.size())) + std::string(s); }
inline std::string avro_double(double d) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &d, 8);
  return out;
}

inline const std::string kAvroSync = "0123456789abcdef";

// A container: header with `schema` and `codec` (none when empty), then one block per entry of
// `blocks` ({record count, encoded records}) followed by the sync marker.
inline std::string avro_container(const std::string& schema, const std::string& codec,
                                  const std::vector<std::pair<int, std::string>>& blocks) {
  std::string out = std::string("Obj\x01", 4);
  out += avro_long(codec.empty() ? 1 : 2);
  out += avro_str("avro.schema") + avro_str(schema);
  if (!codec.empty()) out += avro_str("avro.codec") + avro_str(codec);
  out += avro_long(0) + kAvroSync;
  for (const auto& [count, data] : blocks) out += avro_long(count) + avro_long(static_cast<std::int64_t>(data.size())) + data + kAvroSync;
  return out;
}

}  // namespace sorbel::testing_support
