// Every component of the catalog through the node compiler, in the property forms the reach walk
// builds: what a stage declares it is (its file scan, the relations it reads) agrees with the SQL
// it compiled to, so that the run's counting, which reads only the declarations, can never be
// led by a new component's SQL. A stage whose SQL names a wired relation declares that it reads
// it (or says that its text may name any relation); a stage declared as a file scan is the view
// of that one reader over a file its reach declares; and a plain view of a file reader that
// declares no scan fails here, as it would be counted and guessed the slow way without a word.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/lexer.h"
#include "engine/base/text.h"
#include "engine/doc/catalog_fields.h"
#include "engine/exec/duckdb/scan_tally.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/readers/catalog_entries.h"
#include "engine/readers/source_helpers.h"
#include "tests/plan/catalog_walk.h"
#include "tests/support/no_extensions_duckdb.h"

namespace sorbel {
namespace {

using catalog_walk::base_props;
using catalog_walk::walk_node;

// The words of a stage's SQL and settings outside quoted texts and comments, in lower case, with
// whether each one is called ("read_parquet(").
struct FactsWord {
  std::string word;
  bool called = false;
};
std::vector<FactsWord> facts_words(std::string_view sql) {
  std::vector<FactsWord> out;
  const std::vector<SqlToken> tokens = sql_tokens(sql);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const SqlToken& t = tokens[i];
    std::string text(sql.substr(t.begin, t.end - t.begin));
    if (t.kind == SqlTokenKind::Identifier && text.size() >= 2) text = text.substr(1, text.size() - 2);
    else if (t.kind != SqlTokenKind::Word) continue;
    std::size_t next = i + 1;
    while (next < tokens.size() && (tokens[next].kind == SqlTokenKind::Space || is_sql_comment(tokens[next].kind))) ++next;
    const bool called = next < tokens.size() && tokens[next].kind == SqlTokenKind::Symbol && sql[tokens[next].begin] == '(';
    out.push_back({ascii_lower(text), called});
  }
  return out;
}

bool facts_is_reader(std::string_view word) {
  for (std::string_view r : {"read_csv", "read_csv_auto", "read_json", "read_json_auto", "read_ndjson",
                             "read_ndjson_auto", "read_parquet", "parquet_scan"})
    if (word == r) return true;
  return false;
}

std::size_t facts_occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool facts_declares_read(const StageReach& reach, const std::string& file) {
  for (const LocalReach& l : reach.local)
    if (l.access == ReachAccess::Read && l.path == file) return true;
  for (const ObjectReach& o : reach.objects)
    if (o.access == ReachAccess::Read && o.url == file) return true;
  for (const HostReach& h : reach.hosts)
    if (file.find(h.address) != std::string::npos) return true;
  return false;
}

// Whether the view's body, read as the run once read it, is a file reader's SELECT that counting
// and the guessed read would look for: "SELECT * FROM <text reader>(" or "SELECT ... FROM
// read_parquet(" of plain names.
bool facts_reads_like_a_scan(const PlanStage& stage) {
  auto body = plain_view_body(stage);
  if (!body) return false;
  std::string_view read = without_infinite_number_check(*body);
  for (std::string_view head : {"SELECT * FROM read_csv_auto(", "SELECT * FROM read_json_auto(", "SELECT * FROM read_csv(",
                                "SELECT * FROM read_json(", "SELECT * FROM read_parquet("})
    if (read.starts_with(head) && read.ends_with(')') && facts_occurrences(read, "(") == 1 + facts_occurrences(read, "{"))
      return true;
  return false;
}

TEST(StageFactsCatalog, EveryStageDeclaresWhatItReadsAndWhichFileReaderItIs) {
  const testing_util::NoExtensionsDuckdb duckdb("stage-facts-catalog");
  const catalog_walk::WalkFolder work(duckdb.folder() / "work");
  // Compilers that read the file a field names while they compile find one.
  for (const char* name : {"filler.csv", "a"}) std::ofstream(name) << "a,b\n1,2\n";

  static const NodeInputs kWired{{"main", {"up"}}, {"lookup", {"lk"}}};
  std::vector<std::string> failures;
  std::set<std::string> scanned;
  for (const CatalogEntry& entry : shared_component_catalog()) {
    if (entry.availability != "available" || !compiles_in_this_build(entry.component)) continue;
    // Each form the reach walk builds: typed or not, each field given a file, read once (a view) or
    // by several (a table); retries off, as a retried stage is always a table.
    for (const bool typed : {false, true})
      for (const std::uint64_t readers : {1u, 2u})
        for (const std::string& probed : {std::string(), std::string("path")}) {
          Json props = base_props(entry);
          props["retryAttempts"] = 1;
          if (!probed.empty()) props[probed] = "filler.csv";
          auto stage = compile_node_stage(walk_node(entry.component, props, typed), entry.component, kWired,
                                          {{"n1", readers}}, {}, {"a", "b"});
          if (!stage) continue;
          const std::string where = fmt::format("{} ({}typed, {} reader{}{})", entry.component, typed ? "" : "un",
                                                readers, readers == 1 ? "" : "s", probed.empty() ? "" : ", path given");
          std::string text = stage->sql;
          if (stage->native) text += "\n" + stage->native->settings.get().dump();
          const std::vector<FactsWord> words = facts_words(text);
          const std::vector<PlanStage> alone{*stage};
          const StageReaders stage_readers(alone);
          for (const char* relation : {"up", "lk"}) {
            const bool named = std::any_of(words.begin(), words.end(), [&](const FactsWord& w) { return w.word == relation; });
            if (named && !stage_readers.reads(0, relation))
              failures.push_back(fmt::format("{}: its SQL names \"{}\", which it does not declare it reads", where, relation));
          }
          const StageScan* scan = scan_of(*stage);
          if (!scan) {
            if (facts_reads_like_a_scan(*stage))
              failures.push_back(fmt::format("{}: a plain view of a file reader that declares no scan: {}", where, stage->sql));
            continue;
          }
          scanned.insert(entry.component);
          const std::size_t reader_calls = static_cast<std::size_t>(
              std::count_if(words.begin(), words.end(), [](const FactsWord& w) { return w.called && facts_is_reader(w.word); }));
          if (reader_calls != 1)
            failures.push_back(fmt::format("{}: declared as a scan, and its SQL calls {} file readers: {}", where,
                                           reader_calls, stage->sql));
          if (facts_occurrences(stage->sql, scan->select) != 1 || !plain_view_body(*stage))
            failures.push_back(fmt::format("{}: declared as a scan its view is not: {}", where, stage->sql));
          // (An object-store source left without a path compiles to a read of '' today, which
          // declares nothing: the walk leaves that to the source's own checks.)
          if (!scan->file.empty() && !facts_declares_read(stage->reach, scan->file))
            failures.push_back(fmt::format("{}: its scan reads {}, which its reach does not declare", where, scan->file));
          if (stage->reads_open || !stage->reads.empty())
            failures.push_back(fmt::format("{}: a scan reads no relation, and it declares it may", where));
          if (scan->text_scan == (scan->reader == ScanReader::Parquet) || scan->metadata_counted != (scan->reader == ScanReader::Parquet))
            failures.push_back(fmt::format("{}: a {} scan counted the wrong way", where, scan_reader_name(scan->reader)));
        }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // The file sources that are read as one view of their reader are found as such.
  for (const char* component : {"src.csv", "src.tsv", "src.json", "src.jsonl", "src.parquet"})
    EXPECT_TRUE(scanned.contains(component)) << component << " compiled to no declared scan";
}

}  // namespace
}  // namespace sorbel
