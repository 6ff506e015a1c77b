#pragma once
// A DuckDB database file that a sink writes in place (snk.duckdb), noted before the write so
// that a write that fails leaves the file as it was. DuckDB undoes a failed transaction in the
// file's contents, but not on disk: the file keeps the blocks the write added (a full disk fills
// it), and rows committed before a failed checkpoint wait in the write-ahead log beside it, to
// come back when the file is next opened. Until a checkpoint of the write succeeds, the file's
// header blocks still describe the database as it was, and that database lies within the
// file's former size: cutting the file back to that size and removing the log the write made
// gives it back whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sorbel {

class DatabaseFileGuard {
 public:
  // Notes the database at `path` (as a sink's ATTACH names it, "~" and file:// read as the
  // write reads them): whether it is there, its size, its header blocks, and whether a
  // write-ahead log lies beside it. Never fails: what cannot be read is noted as such.
  static DatabaseFileGuard note(const std::string& path);

  // After a failed write: puts the file back when that is provably safe, holding the file's
  // write lock (so no DuckDB has it open meanwhile): cut back to its former size with the log
  // the write made removed, or removed with its log when the write created it. Leaves it as it
  // is when a checkpoint of the write completed (its headers changed), when a log was there
  // before the write, or when another process has the file open. Returns what was done, for
  // the stage's message ("{path} is back as it was before the write" or why it is not).
  std::string restore() const;

 private:
  std::filesystem::path path_;
  bool existed_ = false;
  bool readable_ = false;
  bool had_log_ = false;
  std::uintmax_t size_ = 0;
  std::string header_;  // the first bytes of the file, up to the end of its header blocks
};

}  // namespace sorbel
