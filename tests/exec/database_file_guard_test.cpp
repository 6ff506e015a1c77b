// When a failed write's database file is put back, and when it is left as it is: the guard
// decides on the file's bytes alone, so plain files stand for a DuckDB file here (the real
// file on a full disk is end to end, in duckdb_sink_full_disk_test).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/exec/duckdb/database_file_guard.h"
#include "exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }
void append_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::app) << bytes; }

TEST(DatabaseFileGuard, PutsBackOnlyWhatProvablyComesBack) {
  const std::string headers(3 * 4096, 'h'), blocks(8192, 'b');
  struct Case {
    std::string name;
    bool existed, had_log;
    std::function<void(const fs::path& db)> write;  // what the failed write did
    std::string said;                                 // the text restore() ends with
    std::uintmax_t size;                              // the file's size afterwards; 0: no file
    bool log_after;
  };
  const std::vector<Case> cases = {
      {"grown, log made: cut back and log removed", true, false,
       [&](const fs::path& db) { append_bytes(db, std::string(50000, 'x')), write_bytes(db.string() + ".wal", "log"); },
       "is back as it was before the write", headers.size() + blocks.size(), false},
      {"a checkpoint of the write completed", true, false,
       [&](const fs::path& db) {
         std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(4096) << "new header";
         f.close();
         append_bytes(db, std::string(50000, 'x'));
       },
       "a checkpoint of the write completed, so the file holds what was written", headers.size() + blocks.size() + 50000,
       false},
      {"a log was there before", true, true, [&](const fs::path& db) { append_bytes(db, "x"); },
       "a write-ahead log was beside it before the write", headers.size() + blocks.size() + 1, true},
      {"the write made the file", false, false,
       [&](const fs::path& db) { write_bytes(db, headers), write_bytes(db.string() + ".wal", "log"); },
       "is removed: the failed write had made it", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScratchDir dir;
    const fs::path db = dir.path() / "t.duckdb";
    if (c.existed) write_bytes(db, headers + blocks);
    if (c.had_log) write_bytes(db.string() + ".wal", "old log");
    const DatabaseFileGuard guard = DatabaseFileGuard::note(db.string());
    c.write(db);
    const std::string said = guard.restore();
    EXPECT_TRUE(said.starts_with(db.string())) << said;
    EXPECT_TRUE(said.ends_with(c.said)) << said;
    EXPECT_EQ(fs::exists(db) ? fs::file_size(db) : 0, c.size);
    EXPECT_EQ(fs::exists(db.string() + ".wal"), c.log_after);
  }
}

}  // namespace
}  // namespace sorbel
