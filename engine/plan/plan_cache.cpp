/*
 * Rewrites the SQL of cached stages so that a saved Parquet result is read back or a fresh one is
 * saved. apply_stage_result_cache walks the stages in plan order and gives each a key from
 * stage_result_key, which hashes the SQL, the main input's key and facts about files the SQL
 * names. Because a key takes in the key above it, a change early in a chain of main inputs also
 * changes the keys below, and the old files are no longer matched. Stages must therefore arrive
 * with main inputs before their readers.
 */
#include "engine/plan/plan_cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <clocale>
#include <cwctype>
#include <filesystem>
#include <locale.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/context/engine_settings.h"
#include "engine/plan/plan_helpers.h"
#include "engine/base/utf8.h"

namespace sorbel {
namespace {

// `b` must lie in 1..63: with 0 the right shift would be by 64, which is undefined. The rounds
// pass only constants in that range.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One round mixes the four words in place. Each line uses values the line before has just changed,
// so reordering them would change every key and leave the saved files unmatched.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Shifts rather than a memory copy fix the byte order, so a number hashes alike on any machine: 1
// becomes the byte 01 and then seven 00.
void put_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The pieces between the first and second quote, the third and fourth, and so on.
std::vector<std::string_view> quoted_pieces(std::string_view sql) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    std::size_t quote = sql.find('\'', start);
    std::string_view piece = sql.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
    // Odd pieces lie inside quotes. A doubled quote closes and reopens the literal here, so 'a''b'
    // gives the two pieces a and b.
    if (index % 2 == 1) pieces.push_back(piece);
    if (quote == std::string_view::npos) break;
    start = quote + 1;
  }
  return pieces;
}

// Glibc's C.UTF-8 classifies every script; without it, characters outside ASCII are kept.
bool is_letter_or_digit(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Created once and kept for the life of the process; passing it explicitly makes the result
  // independent of the global locale.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return true;
  return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// The result goes between single quotes in SQL, hence the escaping; the caller adds the quotes.
std::string sql_path_text(const std::filesystem::path& path) {
  std::string text = path.string();
  for (char& c : text)
    if (c == '\\') c = '/';
  return escape_sql_literal(text);
}

}  // namespace

std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1, int c_rounds,
                      int d_rounds) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t full = data.size() / 8 * 8;
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])); };
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= byte(i + k) << (8 * k);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The last block carries the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below it. For 10 bytes, bytes 8 and 9 fill bits 0 to 15 and the value 10 sits in bits 56 to
  // 63.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = full; i < data.size(); ++i) last |= byte(i) << (8 * (i - full));
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view data) { return siphash(data, 0, 0, 1, 3); }

std::string stage_result_key(std::string_view sql, const std::optional<std::string>& upstream_key) {
  std::string input(sql);
  // The byte FF never occurs in valid UTF-8, so it marks where the SQL text ends.
  input.push_back('\xFF');
  put_u64_le(input, upstream_key ? 1 : 0);
  if (upstream_key) {
    input += *upstream_key;
    input.push_back('\xFF');
  }
  for (std::string_view piece : quoted_pieces(sql)) {
    if (piece.find('/') == std::string_view::npos || piece.find('*') != std::string_view::npos)
      continue;
    struct stat st {};
    // A path that does not exist, or is a directory, adds nothing to the key; once a file appears
    // there, the key changes.
    if (::stat(std::string(piece).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    put_u64_le(input, static_cast<std::uint64_t>(st.st_size));
    if (st.st_mtim.tv_sec >= 0) put_u64_le(input, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  }
  return fmt::format("{:016x}", siphash13(input));
}

// Different names can share a stem: "a b" and "a-b" both give "a_b".
std::string cache_file_stem(std::string_view relation) {
  std::string out;
  for (std::size_t i = 0; i < relation.size();) {
    Utf8Char c = utf8_decode(relation, i);
    if (c.valid && is_letter_or_digit(c.cp)) out.append(relation.substr(i, c.len));
    else out.push_back('_');
    i += c.len;
  }
  return out;
}

void apply_stage_result_cache(std::vector<PlanStage>& stages, const std::vector<PipelineNode>& nodes) {
  auto workspace = current_engine_settings().workspace_text();
  if (!workspace) return;
  std::set<std::string> cached;
  for (const auto& node : nodes) {
    if (prop_bool(node_props(node), "cache", false)) cached.insert(node.id);
  }
  if (cached.empty()) return;

  const std::filesystem::path folder = std::filesystem::path(*workspace) / ".sorbel" / "sorbel_cache";
  std::map<std::string, std::string> keys;
  for (auto& stage : stages) {
    std::optional<std::string> upstream;
    if (stage.main_input)
      if (auto it = keys.find(*stage.main_input); it != keys.end()) upstream = it->second;
    // Taken before the SQL is rewritten below, and for uncached stages too, since a cached stage
    // further down may need it as its upstream key.
    std::string key = stage_result_key(stage.sql, upstream);
    keys.insert_or_assign(stage.node_id, key);

    if (!cached.contains(stage.node_id) || stage.native || stage.is_sink() || stage.no_relation)
      continue;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return;
    const std::filesystem::path file = folder / fmt::format("{}-{}.parquet", cache_file_stem(stage.node_id), key);
    const std::string path_sql = sql_path_text(file);
    const std::string relation = quote_ident(stage.node_id);
    const std::string read = fmt::format(
        "CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet('{}')", relation, path_sql);
    // When the existence test itself fails it yields false, and the stage is computed as usual.
    if (std::filesystem::exists(file, ec)) {
      declare_view_scan(stage, file_scan(ScanReader::Parquet, "read_parquet", "*", file.string(),
                                         fmt::format("'{}'", path_sql), false));
      stage.local_target.reset();  // a cached checkpoint writes nothing
    } else {
      // DuckDB will not replace a table by a view; a relation the stage made a table already
      // holds exactly the saved rows, so it stays as it is.
      const bool made_table =
          stage.sql.find(fmt::format("CREATE OR REPLACE TABLE {} ", relation)) != std::string::npos;
      // The order matters: the stage's own SQL must create the relation before COPY reads it, and
      // the file must exist before the view over it is made.
      stage.sql = fmt::format("{};\nCOPY (SELECT * FROM {}) TO '{}' (FORMAT PARQUET){}",
                              stage.sql, relation, path_sql, made_table ? "" : ";\n" + read);
    }
  }
}

}  // namespace sorbel
