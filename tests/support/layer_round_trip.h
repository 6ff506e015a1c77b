#pragma once
// Differential round trips through the database layer, both ways, for every type a peer has:
//
// - write: a DuckDB file holds one table per type (a NULL row, the type's edge values, then random
//   values from a seed); one run copies each into the peer with the sink (append, into a table of
//   the peer's type), and the peer's own client reads it next to a table it filled itself from the
//   same values written in its own SQL. Every value must read the same, and every sink must report
//   the rows the client finds.
// - read: the peer's client fills one table per type from the values in its own SQL; one run reads
//   each with the source into a DuckDB file, and DuckDB compares it, value by value and type by
//   type, with a table it filled itself from the same values in DuckDB's SQL. A type the layer reads
//   as the peer's text (RoundTripType::as_peer_text) is compared with the client's own text.
//
// SORBEL_ROUND_TRIP_SEED and SORBEL_ROUND_TRIP_ROWS (random rows per type) make the long run of
// bench/database_round_trip.sh; the test run uses a fixed seed and a few rows.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/layer_run_fixture.h"

namespace sorbel::testing_layer {

// One value as the peer's SQL and DuckDB's SQL write it.
struct RoundTripValue {
  std::string peer;
  std::string duck;
};

struct RoundTripType {
  std::string name;       // letters, digits and "_": part of the tables' names
  std::string peer_type;  // the peer's column type ("numeric(12,3)"; SQLite's may be empty)
  std::string duck_type;  // the DuckDB type the sink writes from and the source reads as
  std::vector<RoundTripValue> edges;
  std::function<RoundTripValue(std::mt19937_64&)> random = {};  // none: the edges only
  bool write = true;  // in the write round trip
  bool read = true;   // in the read round trip
  // The source reads the type as the peer's own text of each value (PostgreSQL's inet, money ...).
  bool as_peer_text = false;
};

struct RoundTripSize {
  std::uint64_t seed = 20240611;
  int random_rows = 4;
};

inline RoundTripSize round_trip_size() {
  RoundTripSize out;
  if (const char* seed = std::getenv("SORBEL_ROUND_TRIP_SEED")) out.seed = std::strtoull(seed, nullptr, 10);
  if (const char* rows = std::getenv("SORBEL_ROUND_TRIP_ROWS")) out.random_rows = std::atoi(rows);
  return out;
}

// The rows of a type's table by id: 0 is NULL, then the edges, then the random values, drawn from
// a generator seeded with the run's seed and the type's name (adding a type changes no other).
inline std::vector<std::optional<RoundTripValue>> round_trip_rows(const RoundTripType& type, const RoundTripSize& size) {
  std::vector<std::optional<RoundTripValue>> rows{std::nullopt};
  for (const RoundTripValue& v : type.edges) rows.emplace_back(v);
  std::uint64_t h = 1469598103934665603ull;
  for (char c : type.name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::mt19937_64 rng(size.seed ^ h);
  if (type.random)
    for (int i = 0; i < size.random_rows; ++i) rows.emplace_back(type.random(rng));
  return rows;
}

// A text as an SQL expression: a literal with its quotes doubled. The mariadb and sqlite3 clients
// drop a carriage return at the end of a script's line, so MariaDB's literal writes line ends as
// escapes (with its backslashes doubled: its literals read them as escapes) and SQLite's adds a
// carriage return as char(13).
inline std::string round_trip_text(LayerPeer peer, std::string_view text) {
  const bool my = peer == LayerPeer::MariaDb;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else if (my && c == '\\') out += "\\\\";
    else if (my && c == '\r') out += "\\r";
    else if (my && c == '\n') out += "\\n";
    else if (peer == LayerPeer::Sqlite && c == '\r') out += "' || char(13) || '";
    else out += c;
  }
  return out + "'";
}
inline std::string duck_text(std::string_view text) { return round_trip_text(LayerPeer::Postgres, text); }

// The texts that have broken a text format: COPY's end marker and NULL marker, NULL spelled out,
// spaces at either end, quotes, the CSV delimiter, line ends alone and together, tabs,
// backslashes, characters outside the BMP and combining marks, the empty text.
inline const std::vector<std::string>& hostile_texts() {
  static const std::vector<std::string> texts{
      "\\.", "\\N", "NULL", "null", " lead", "trail ", " ", "", "\"q\"", "'", "it's", "a,b", ",", "\r\n", "\r",
      "\n", "one\ntwo", "\\.\nafter", "\t", "a\tb", "back\\slash\\", "\\\\", "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
      "e\xCC\x81", "\"\\.\",\r\n,\"",
  };
  return texts;
}

// A random text of hostile pieces and random characters (no NUL, no surrogates).
inline std::string random_text(std::mt19937_64& rng) {
  const auto& pieces = hostile_texts();
  std::string out;
  const int parts = static_cast<int>(rng() % 6);
  for (int i = 0; i < parts; ++i) {
    if (rng() % 2 == 0) {
      out += pieces[rng() % pieces.size()];
      continue;
    }
    std::uint32_t cp = rng() % 4 == 0 ? 0x10000 + static_cast<std::uint32_t>(rng() % 0xFFFF) : 1 + static_cast<std::uint32_t>(rng() % 0x2FFF);
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'x';
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The piece a 10 MB text repeats, and how often.
inline constexpr std::string_view kBigTextPiece = "line \\. \"q\", 'x'\t\\N NULL\r\n\xF0\x9F\x98\x80 ";
inline constexpr int kBigTextRepeats = 360000;

// The hostile texts and a 10 MB text, as the values of a text type of `peer`.
inline std::vector<RoundTripValue> hostile_text_values(LayerPeer peer) {
  std::vector<RoundTripValue> out;
  for (const std::string& t : hostile_texts()) out.push_back({round_trip_text(peer, t), duck_text(t)});
  const std::string piece = round_trip_text(peer, kBigTextPiece);
  const std::string big = peer == LayerPeer::Sqlite
                              ? fmt::format("replace(hex(zeroblob({})), '00', {})", kBigTextRepeats, piece)
                              : fmt::format("repeat({}, {})", piece, kBigTextRepeats);
  out.push_back({big, fmt::format("repeat({}, {})", duck_text(kBigTextPiece), kBigTextRepeats)});
  return out;
}

// "y-m-d" of a day counted from 1970-01-01 in the proleptic Gregorian calendar, the year as DuckDB
// writes it (0 is 1 BC, -1 is 2 BC) or, with `bc`, as PostgreSQL does ("0001-..." and " BC").
inline std::string civil_date(std::int64_t days, bool bc) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  if (bc && y <= 0) return fmt::format("{:04}-{:02}-{:02} BC", 1 - y, m, d);
  return y < 0 ? fmt::format("-{:04}-{:02}-{:02}", -y, m, d) : fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// "hh:mm:ss.ffffff" of microseconds into a day; `shortest`: the fraction without its trailing
// zeros (none when whole), as DuckDB writes times.
inline std::string clock_text(std::int64_t micros, bool shortest = false) {
  std::string out = fmt::format("{:02}:{:02}:{:02}.{:06}", micros / 3600000000, micros / 60000000 % 60,
                                micros / 1000000 % 60, micros % 1000000);
  if (shortest) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

// A random double or float of any finite bit pattern (only a normal one with `normal`), in its
// shortest exact text.
// A random decimal's text: a sign half the time, `whole` digits (the first not 0) and, with
// `fraction` digits, a point and those.
inline std::string random_decimal_text(std::mt19937_64& rng, int whole, int fraction) {
  std::string v = rng() % 2 ? "-" : "";
  for (int i = 0; i < whole; ++i) v += static_cast<char>((i == 0 ? '1' : '0') + rng() % (i == 0 ? 9 : 10));
  if (fraction > 0) v += ".";
  for (int i = 0; i < fraction; ++i) v += static_cast<char>('0' + rng() % 10);
  return v;
}

inline std::string random_double_text(std::mt19937_64& rng, bool normal = false) {
  double d = 0;
  do {
    const std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
  } while (normal ? !std::isnormal(d) : !std::isfinite(d));
  return fmt::format("{}", d);
}
inline std::string random_float_text(std::mt19937_64& rng, bool normal = false) {
  float f = 0;
  do {
    const std::uint32_t bits = static_cast<std::uint32_t>(rng());
    std::memcpy(&f, &bits, sizeof f);
  } while (normal ? !std::isnormal(f) : !std::isfinite(f));
  return fmt::format("{}", f);
}

// Every byte value in order, as hex.
inline std::string all_bytes_hex() {
  std::string out;
  for (int b = 0; b < 256; ++b) out += fmt::format("{:02X}", b);
  return out;
}

inline std::string random_hex(std::mt19937_64& rng, std::size_t bytes);

// A binary type whose values the peer writes as X'..' literals (MariaDB, SQLite): no bytes, a
// zero byte among others, every byte value, and random bytes.
inline RoundTripType hex_literal_blob_type(std::string name, std::string peer_type) {
  const std::string all = all_bytes_hex();
  return {std::move(name), std::move(peer_type), "BLOB",
          {{"X''", "''::BLOB"}, {"X'00FF10'", "unhex('00FF10')"}, {"X'" + all + "'", "unhex('" + all + "')"}},
          [](std::mt19937_64& rng) {
            const std::string h = random_hex(rng, rng() % 40);
            return RoundTripValue{"X'" + h + "'", "unhex('" + h + "')"};
          }};
}

inline std::string random_hex(std::mt19937_64& rng, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02X}", static_cast<unsigned>(rng() & 0xFF));
  return out;
}

// The peer client's view of a column: by id, each value's text as the client shows it, none for
// NULL.
using RoundTripView = std::map<std::int64_t, std::optional<std::string>>;

// The bytes of a hex text. The views of a 10 MB text are 20 MB of hex: one pass over the raw
// characters into a string sized once, where a number parsed per byte took seconds in a test build.
inline std::string round_trip_unhex(std::string_view hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit: " + std::string(1, c));
  };
  std::string out(hex.size() / 2, '\0');
  const char* in = hex.data();
  char* to = out.data();
  for (std::size_t i = 0, n = out.size(); i < n; ++i) to[i] = static_cast<char>(digit(in[2 * i]) << 4 | digit(in[2 * i + 1]));
  return out;
}

// A value shortened for a message.
inline std::string round_trip_shown(const std::optional<std::string>& v) {
  if (!v) return "NULL";
  std::string s = v->size() > 120 ? v->substr(0, 120) + fmt::format("... ({} bytes)", v->size()) : *v;
  std::string out = "'";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + "'";
}

template <LayerPeer P>
class LayerRoundTrip : public LayerRunTest<P> {
 protected:
  using Base = LayerRunTest<P>;

  // Both round trips of `types`.
  void round_trip(const std::vector<RoundTripType>& types) {
    const RoundTripSize size = round_trip_size();
    testing::Test::RecordProperty("seed", std::to_string(size.seed));
    SCOPED_TRACE(fmt::format("seed {} ({} random rows per type)", size.seed, size.random_rows));
    write_round_trip(types, size);
    read_round_trip(types, size);
  }

  // The types of `all` that take part in one round trip.
  static std::vector<const RoundTripType*> taking_part(const std::vector<RoundTripType>& all, bool RoundTripType::*way) {
    std::vector<const RoundTripType*> out;
    for (const RoundTripType& t : all)
      if (t.*way) out.push_back(&t);
    return out;
  }

  void write_round_trip(const std::vector<RoundTripType>& all, const RoundTripSize& size) {
    const std::vector<const RoundTripType*> types = taking_part(all, &RoundTripType::write);
    std::string duck_script;
    std::string peer_script;
    std::vector<std::pair<std::string, std::string>> pairs;  // source, sink node properties
    std::map<std::string, std::size_t> counts;
    for (const RoundTripType* t : types) {
      const auto rows = round_trip_rows(*t, size);
      counts[t->name] = rows.size();
      duck_script += fmt::format("CREATE TABLE \"t_{}\" (id INTEGER, v {});\n", t->name, t->duck_type);
      peer_script += peer_table("w_" + t->name, t->peer_type) + peer_table("r_" + t->name, t->peer_type);
      for (std::size_t id = 0; id < rows.size(); ++id) {
        duck_script += fmt::format("INSERT INTO \"t_{}\" VALUES ({}, {});\n", t->name, id, rows[id] ? rows[id]->duck : "NULL");
        peer_script += fmt::format("INSERT INTO r_{} VALUES ({}, {});\n", t->name, id, rows[id] ? rows[id]->peer : "NULL");
      }
      pairs.emplace_back(fmt::format(R"({{"database": "in.duckdb", "tableName": "t_{}"}})", t->name),
                         sink_props("w_" + t->name));
    }
    ASSERT_NO_FATAL_FAILURE(run_script(duck_bin_script(), "in.sql", duck_script));
    ASSERT_NO_FATAL_FAILURE(run_script(peer_script_runner(), "peer_w.sql", peer_script));
    e2e::ProcResult r = this->run_pipeline(pair_pipeline("src.duckdb", sink_id(), types, pairs), "write.json");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const RoundTripType* t : types) {
      SCOPED_TRACE("write " + t->name);
      const std::size_t n = counts[t->name];
      EXPECT_NE(e2e::node_line(r.out, "out_" + t->name).find(fmt::format("wrote {} row{} to", n, n == 1 ? "" : "s")),
                std::string::npos)
          << e2e::node_line(r.out, "out_" + t->name);
      const RoundTripView want = peer_view("r_" + t->name);
      const RoundTripView got = peer_view("w_" + t->name);
      EXPECT_EQ(want.size(), n);
      EXPECT_EQ(got.size(), n);
      for (const auto& [id, value] : want) {
        auto it = got.find(id);
        if (it == got.end()) {
          ADD_FAILURE() << t->name << " row " << id << ": missing";
        } else if (it->second != value) {
          ADD_FAILURE() << t->name << " row " << id << ": the client reads " << round_trip_shown(it->second)
                        << ", where the value it wrote itself reads " << round_trip_shown(value);
        }
      }
    }
  }

  void read_round_trip(const std::vector<RoundTripType>& all, const RoundTripSize& size) {
    const std::vector<const RoundTripType*> types = taking_part(all, &RoundTripType::read);
    std::string duck_script;
    std::string peer_script;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::map<std::string, std::size_t> counts;
    for (const RoundTripType* t : types) {
      const auto rows = round_trip_rows(*t, size);
      counts[t->name] = rows.size();
      peer_script += peer_table("s_" + t->name, t->peer_type);
      for (std::size_t id = 0; id < rows.size(); ++id)
        peer_script += fmt::format("INSERT INTO s_{} VALUES ({}, {});\n", t->name, id, rows[id] ? rows[id]->peer : "NULL");
      pairs.emplace_back(source_props("s_" + t->name),
                         fmt::format(R"({{"database": "got_{}.duckdb", "tableName": "g", "mode": "overwrite"}})", t->name));
    }
    ASSERT_NO_FATAL_FAILURE(run_script(peer_script_runner(), "peer_r.sql", peer_script));
    // What DuckDB holds for the same values; for a type read as the peer's text, the client's text.
    for (const RoundTripType* t : types) {
      const auto rows = round_trip_rows(*t, size);
      duck_script += fmt::format("CREATE TABLE \"r_{}\" (id INTEGER, v {});\n", t->name, t->duck_type);
      const RoundTripView shown = t->as_peer_text ? peer_view("s_" + t->name, true) : RoundTripView{};
      for (std::size_t id = 0; id < rows.size(); ++id) {
        std::string v = rows[id] ? rows[id]->duck : "NULL";
        if (t->as_peer_text) {
          auto it = shown.find(static_cast<std::int64_t>(id));
          v = it != shown.end() && it->second ? duck_text(*it->second) : "NULL";
        }
        duck_script += fmt::format("INSERT INTO \"r_{}\" VALUES ({}, {});\n", t->name, id, v);
      }
    }
    ASSERT_NO_FATAL_FAILURE(run_script(duck_bin_script("ref.duckdb"), "ref.sql", duck_script));
    e2e::ProcResult r = this->run_pipeline(pair_pipeline(source_id(), "snk.duckdb", types, pairs), "read.json");
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    std::string compare = "ATTACH 'ref.duckdb' AS ref (READ_ONLY); ";
    std::string checks;
    for (const RoundTripType* t : types) {
      compare += fmt::format("ATTACH 'got_{0}.duckdb' AS \"got_{0}\" (READ_ONLY); ", t->name);
      if (!checks.empty()) checks += " UNION ALL ";
      checks += fmt::format(
          "SELECT '{0}' AS type, NULL AS id, (SELECT data_type FROM duckdb_columns() WHERE database_name = 'ref' AND "
          "table_name = 'r_{0}' AND column_name = 'v') AS want, (SELECT data_type FROM duckdb_columns() WHERE "
          "database_name = 'got_{0}' AND column_name = 'v') AS got WHERE want IS DISTINCT FROM got "
          "UNION ALL SELECT '{0}', coalesce(r.id, g.id), left(CAST(r.v AS VARCHAR), 160), left(CAST(g.v AS VARCHAR), 160) "
          "FROM ref.\"r_{0}\" r FULL JOIN \"got_{0}\".g g ON r.id = g.id WHERE r.id IS NULL OR g.id IS NULL OR "
          "CAST(r.v AS VARCHAR) IS DISTINCT FROM CAST(g.v AS VARCHAR)",
          t->name);
    }
    e2e::ProcResult diff = e2e::run_program(e2e::duckdb_bin(), {":memory:", "-json", "-c", compare + checks + ";"},
                                            this->dir_.path(), this->env_);
    ASSERT_EQ(diff.code, 0) << diff.err;
    const nlohmann::json found = nlohmann::json::parse(diff.out.empty() ? "[]" : diff.out);
    for (const nlohmann::json& row : found) {
      const std::string type = row["type"].get<std::string>();
      auto text = [&](const char* key) {
        return row[key].is_null() ? std::optional<std::string>() : std::optional<std::string>(row[key].get<std::string>());
      };
      if (row["id"].is_null())
        ADD_FAILURE() << type << ": read as " << round_trip_shown(text("got")) << ", expected " << round_trip_shown(text("want"));
      else
        ADD_FAILURE() << type << " row " << row["id"].dump() << ": read " << round_trip_shown(text("got")) << ", DuckDB holds "
                      << round_trip_shown(text("want"));
    }
    for (const RoundTripType* t : types) {
      const std::size_t n = counts[t->name];
      EXPECT_NE(e2e::node_line(r.out, "src_" + t->name).find(fmt::format("read {} row{}", n, n == 1 ? "" : "s")),
                std::string::npos)
          << t->name << ": " << e2e::node_line(r.out, "src_" + t->name);
    }
  }

  // The peer's own view of column v of `table`, by id; `as_text`: the value as the peer's text
  // type holds it (PostgreSQL's cast to varchar, which differs from the shown text for inet and
  // character(n)).
  RoundTripView peer_view(const std::string& table, bool as_text = false) {
    RoundTripView out;
    if constexpr (P == LayerPeer::Postgres) {
      // The text psql shows (the type's output function, as format's %s gives it), in hex so that
      // no value can be taken for a line or a separator.
      const std::string text = this->psql(fmt::format(
          "SELECT id, CASE WHEN v IS NULL THEN 'N' ELSE 'T' || encode(convert_to({}, 'UTF8'), 'hex') END FROM {} "
          "ORDER BY id",
          as_text ? "v::varchar" : "format('%s', v)", table));
      for (const std::string& line : e2e::lines_of(text)) {
        const auto bar = line.find('|');
        if (bar == std::string::npos) continue;
        const std::string value = line.substr(bar + 1);
        out[std::stoll(line.substr(0, bar))] =
            value == "N" ? std::nullopt : std::optional<std::string>(round_trip_unhex(value.substr(1)));
      }
    } else if constexpr (P == LayerPeer::MariaDb) {
      // --batch escapes NUL, tab, line feed and backslash, so each row is one line.
      e2e::ProcResult r = e2e::run_program(
          "/usr/bin/mariadb",
          {"--no-defaults", "--default-character-set=utf8mb4", "--max-allowed-packet=1G", "-h", "127.0.0.1", "-P",
           std::to_string(this->port()), "-u", "root", "--batch", "--skip-column-names", "-e",
           fmt::format("SELECT id, v IS NULL, v FROM {} ORDER BY id", table), kMariaDbDatabase},
          this->dir_.path(), this->env_);
      EXPECT_EQ(r.code, 0) << r.err;
      std::size_t at = 0;
      while (at < r.out.size()) {
        std::size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(at, end - at);
        at = end + 1;
        const auto t1 = line.find('\t');
        const auto t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) continue;
        std::string value;
        for (std::size_t i = t2 + 1; i < line.size(); ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            const char c = line[++i];
            value += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
          } else {
            value += line[i];
          }
        }
        out[std::stoll(line.substr(0, t1))] =
            line.substr(t1 + 1, t2 - t1 - 1) == "1" ? std::nullopt : std::optional<std::string>(value);
      }
    } else {
      // quote() is the value as sqlite3 -quote shows it: its storage class shows too.
      e2e::ProcResult r = e2e::run_program(
          "/usr/bin/sqlite3", {"-batch", "-noheader", "rt.db", fmt::format("SELECT id, hex(quote(v)) FROM {} ORDER BY id", table)},
          this->dir_.path(), this->env_);
      EXPECT_EQ(r.code, 0) << r.err;
      for (const std::string& line : e2e::lines_of(r.out)) {
        const auto bar = line.find('|');
        if (bar == std::string::npos) continue;
        const std::string value = round_trip_unhex(line.substr(bar + 1));
        out[std::stoll(line.substr(0, bar))] = value == "NULL" ? std::nullopt : std::optional<std::string>(value);
      }
    }
    return out;
  }

  std::string source_id() const {
    return P == LayerPeer::Postgres ? "src.postgres" : P == LayerPeer::MariaDb ? "src.mariadb" : "src.sqlite";
  }
  std::string sink_id() const {
    return P == LayerPeer::Postgres ? "snk.postgres" : P == LayerPeer::MariaDb ? "snk.mariadb" : "snk.sqlite";
  }
  std::string source_props(const std::string& table) const {
    if constexpr (P == LayerPeer::Sqlite) return fmt::format(R"({{"database": "rt.db", "tableName": "{}"}})", table);
    return Base::props(fmt::format(R"("tableName": "{}")", table));
  }
  std::string sink_props(const std::string& table) const {
    if constexpr (P == LayerPeer::Sqlite)
      return fmt::format(R"({{"database": "rt.db", "tableName": "{}", "mode": "append"}})", table);
    return Base::props(fmt::format(R"("tableName": "{}", "mode": "append")", table));
  }

  // A fresh table of the peer: id, then v of `type`.
  std::string peer_table(const std::string& table, const std::string& type) const {
    if constexpr (P == LayerPeer::MariaDb)
      return fmt::format("DROP TABLE IF EXISTS {0};\nCREATE TABLE {0} (id int PRIMARY KEY, v {1}) DEFAULT CHARSET=utf8mb4 "
                         "COLLATE=utf8mb4_bin;\n",
                         table, type);
    return fmt::format("DROP TABLE IF EXISTS {0};\nCREATE TABLE {0} (id integer PRIMARY KEY, v {1});\n", table, type);
  }

  // The shell command (run in the test's folder) that reads a script on its standard input.
  std::string duck_bin_script(const std::string& database = "in.duckdb") const {
    return fmt::format("'{}' -bail {}", e2e::duckdb_bin().string(), database);
  }
  std::string peer_script_runner() const {
    if constexpr (P == LayerPeer::Postgres)
      return fmt::format("'{}' -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p {} -U postgres -d postgres",
                         Base::postgres().psql_bin(), this->port());
    if constexpr (P == LayerPeer::MariaDb)
      return fmt::format("/usr/bin/mariadb --no-defaults --default-character-set=utf8mb4 --max-allowed-packet=1G "
                         "-h 127.0.0.1 -P {} -u root {}",
                         this->port(), kMariaDbDatabase);
    return "/usr/bin/sqlite3 -batch -bail rt.db";
  }

  // Saves `script` as `file` in the test's folder and runs `command` with it as standard input.
  void run_script(const std::string& command, const std::string& file, const std::string& script) {
    e2e::write_text(this->dir_.path() / file, script);
    e2e::ProcResult r = e2e::run_program("/bin/sh", {"-c", command + " < " + file + " > /dev/null"}, this->dir_.path(),
                                         this->env_);
    ASSERT_EQ(r.code, 0) << file << ": " << r.err.substr(0, 2000);
  }

  // One source node "src_{type}" feeding one sink node "out_{type}" for every type.
  static std::string pair_pipeline(const std::string& source, const std::string& sink,
                                   const std::vector<const RoundTripType*>& types,
                                   const std::vector<std::pair<std::string, std::string>>& props) {
    std::string nodes;
    std::string edges;
    for (std::size_t i = 0; i < types.size(); ++i) {
      const std::string& n = types[i]->name;
      if (i > 0) {
        nodes += ",\n";
        edges += ",";
      }
      nodes += fmt::format(
          R"({{"id": "src_{0}", "type": "source", "position": {{"x": 0, "y": {1}}}, "data": {{"label": "In {0}", )"
          R"("componentId": "{2}", "properties": {3}}}}},
           {{"id": "out_{0}", "type": "sink", "position": {{"x": 1, "y": {1}}}, "data": {{"label": "Out {0}", )"
          R"("componentId": "{4}", "properties": {5}}}}})",
          n, i, source, props[i].first, sink, props[i].second);
      edges += fmt::format(R"({{"id": "e_{0}", "source": "src_{0}", "target": "out_{0}"}})", n);
    }
    return fmt::format("{{\"nodes\": [{}],\n\"edges\": [{}]}}", nodes, edges);
  }
};

}  // namespace sorbel::testing_layer
