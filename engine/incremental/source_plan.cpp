/*
 * Renders a chunk plan as JSON or as labelled text, and quotes the words of the command line that
 * ends the text. Both forms read the same ChunkSet, but the JSON carries every chunk while the
 * text stops after the first few predicates.
 */
#include "engine/incremental/source_plan.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/incremental/column_padding_internal.h"

namespace sorbel {

namespace {

constexpr std::size_t kShownPredicates = 6;

std::string plan_snapshot_text(const ChunkSet& set) {
  // This command never pins a snapshot: every chunk reads the source when it runs.
  return set.pins_snapshot ? "one consistent state" : "best effort - each chunk reads when it runs";
}

}  // namespace

std::string chunk_plan_json(const ChunkSet& set) {
  Json o = Json::object();
  o["strategy"] = set.strategy;
  o["column"] = set.column;
  Json chunks = Json::array();
  for (const auto& c : set.chunks) {
    Json chunk = Json::object();
    chunk["id"] = c.index;
    chunk["key"] = c.key;
    chunk["predicate"] = c.predicate;
    chunks.push_back(std::move(chunk));
  }
  o["chunks"] = std::move(chunks);
  o["concurrency"] = set.concurrency;
  // The member's JSON type depends on the flag: an object when a snapshot is pinned, a plain
  // string otherwise, so a reader has to accept both.
  o["snapshot"] = set.pins_snapshot ? Json{{"pinned", Json::object()}} : Json("bestEffort");
  o["notes"] = set.warnings;
  return o.dump(2) + "\n";
}

std::string chunk_plan_text(const ChunkSet& set, std::string_view component_id,
                            std::string_view pipeline_path, std::string_view node_id) {
  std::string out;
  out += fmt::format("strategy    {} on {}\n", set.strategy, set.column);
  out += fmt::format("connector   {}\n", component_id);
  out += fmt::format("chunks      {}\n", set.chunks.size());
  out += fmt::format("concurrency {}\n", set.concurrency);
  out += fmt::format("snapshot    {}\n", plan_snapshot_text(set));
  out += "fallback    one query, as today, if chunking is removed\n";
  for (const auto& note : set.warnings) out += fmt::format("\nnote        {}\n", note);
  out += "\npredicates:\n";
  // The smaller count keeps the loop inside a short plan. With 8 chunks it prints 6 and then "...
  // and 2 more"; with exactly 6 there is no tail line.
  const std::size_t shown = std::min(set.chunks.size(), kShownPredicates);
  for (std::size_t i = 0; i < shown; ++i)
    out += fmt::format("  {} {}\n", pad_right_bytes(set.chunks[i].key, 16), set.chunks[i].predicate);
  if (set.chunks.size() > kShownPredicates)
    out += fmt::format("  ... and {} more\n", set.chunks.size() - kShownPredicates);
  out += fmt::format("\nto run it:  sorbel-runner source extract {} --node {}\n", shell_word(pipeline_path),
                     shell_word(node_id));
  return out;
}

std::string shell_word(std::string_view text) {
  // Taking the byte as unsigned keeps std::isalnum within its defined range, and the 0x80 test
  // stops a locale from passing non-ASCII bytes as plain.
  auto plain = [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c) != 0) || c == '_' || c == '-' || c == '.' || c == '/' ||
           c == ':' || c == ',' || c == '+' || c == '=' || c == '@' || c == '%';
  };
  // all_of holds for an empty range, so empty text is tested apart; it comes out as '' and stays a
  // word of its own.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace sorbel
