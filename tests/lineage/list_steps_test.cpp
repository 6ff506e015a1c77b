// The list cursors of the work, affected and sequence commands: what each hands out, in which
// order, and what it passes over.

#include <gtest/gtest.h>

#include <vector>

#include "engine/lineage/list_steps.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

// Calls step on the cursor until it returns an empty optional and keeps the items in the order
// they came. The element type is taken from step's return type, so one helper serves string
// cursors and BatchItem cursors alike. The cursor is taken by reference and is exhausted
// afterwards.
template <class Cursor, class Step>
auto drain_cursor(Cursor& cursor, Step step) {
  std::vector<typename decltype(step(cursor))::value_type> out;
  while (auto item = step(cursor)) out.push_back(std::move(*item));
  return out;
}

TEST(ListSteps, NonemptyLinesAreTrimmedAndBlankOnesSkipped) {
  // The text covers an empty first line, padding before a carriage return, a line of spaces alone,
  // and a last line with no newline after it.
  LineCursor lines{"\n  pipelines/a.json  \r\n\n  \nb.sql"};
  EXPECT_EQ(drain_cursor(lines, next_nonempty_line), (std::vector<std::string>{"pipelines/a.json", "b.sql"}));
  LineCursor empty{""};
  EXPECT_FALSE(next_nonempty_line(empty));
}

TEST(ListSteps, ChangedKeysComeFromBothMapsInTurn) {
  const FingerprintMap before{{"a", 1}, {"b", 2}};
  const FingerprintMap after{{"b", 3}, {"c", 4}};
  ChangedKeyCursor changed(before, after);
  // b differs in value, so both walks report it.
  EXPECT_EQ(drain_cursor(changed, next_changed_key), (std::vector<std::string>{"a", "b", "b", "c"}));
  // Equal maps leave nothing to report, so the first step already returns empty.
  ChangedKeyCursor same(before, before);
  EXPECT_FALSE(next_changed_key(same));
  const FingerprintMap none;
  ChangedKeyCursor only_new(none, after);
  EXPECT_EQ(drain_cursor(only_new, next_changed_key), (std::vector<std::string>{"b", "c"}));
}

TEST(ListSteps, UnownedFilesLeaveOutPipelinesAndExclusions) {
  // "orders" is in base, which covers both the .json and the .sql file; "Makefile" is its own stem
  // and is in head; contexts/dev.json is dropped by the exclusion list. "readme" and "Orders"
  // match nothing and remain.
  const std::vector<std::string> changed{"pipelines/orders.json", "notes/readme.md",
                                         "sql/orders.sql", "contexts/dev.json",
                                         "pipelines/Orders.json", "Makefile"};
  const std::vector<std::string> excluded{"contexts/dev.json"};
  const std::vector<std::string> base{"orders"};
  const std::vector<std::string> head{"Makefile"};
  UnownedFileCursor cursor{changed, excluded, base, head};
  // A stem naming a pipeline on either side is owned, whatever its folder or extension; the
  // comparison is case-sensitive.
  EXPECT_EQ(drain_cursor(cursor, next_unowned_changed_file),
            (std::vector<std::string>{"notes/readme.md", "pipelines/Orders.json"}));
}

TEST(ListSteps, BatchFilesSkipLedgersAndOtherExtensions) {
  testing_support::ScratchDir dir;
  // Only "a.ndjson" and "ledger.ndjson" qualify: a ledger is known by the ending ".ledger.ndjson",
  // not by the word alone, and the extension must be in lower case.
  for (const char* name : {"a.ndjson", "a.ledger.ndjson", "b.NDJSON", "c.json", "ledger.ndjson"})
    testing_support::write_file(dir.path() / name, "{}\n");
  BatchFileCursor cursor(dir.path());
  auto items = drain_cursor(cursor, next_batch_file);
  // Folder iteration has no fixed order, so the items are sorted by id before they are checked by
  // position.
  std::sort(items.begin(), items.end(),
            [](const BatchItem& x, const BatchItem& y) { return x.id < y.id; });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[0].path, dir.path() / "a.ndjson");
  EXPECT_EQ(items[1].id, "ledger");

  // A folder that does not exist gives an empty cursor, not an error.
  BatchFileCursor missing(dir.path() / "absent");
  EXPECT_FALSE(next_batch_file(missing));
}

TEST(ListSteps, HolesAreTheLinksWithoutAnObject) {
  // The third field decides: k2 and k4 have no object there. The empty second field of k1 does not
  // make it a hole.
  const std::vector<Link> mixed{{"k1", std::nullopt, "s3://b/1"},
                                {"k2", "k1", std::nullopt},
                                {"k3", "k2", "s3://b/3"},
                                {"k4", "k3", std::nullopt}};
  HoleCursor holes{mixed};
  EXPECT_EQ(drain_cursor(holes, sequence_hole_keys), (std::vector<std::string>{"k2", "k4"}));
  const std::vector<Link> full{{"k1", std::nullopt, "s3://b/1"}};
  HoleCursor none{full};
  EXPECT_FALSE(sequence_hole_keys(none));
}

}  // namespace
}  // namespace sorbel
