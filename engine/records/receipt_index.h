// Which receipt files are known to hold a settled run: a receipt that reads whole and whose state
// is neither "running" nor "queued". Pruning after every receipt write and the interrupted-run
// sweep at every run's start would otherwise read and parse every receipt of the folder (up to
// the 200 kept and more), each run in a fresh process; a settled receipt never becomes anything
// else without being written again, which gives it a new inode and time.
//
// The index is a cache, <workspace>/.sorbel/receipt-index: a header line, then one line per
// settled file, "<inode> <mtime seconds> <mtime nanoseconds> <size> <file name>". A file is taken
// as settled only when all four of its figures still match; a missing, damaged or oversized
// index is simply empty, and anything not settled is read as before. Writers replace it through
// a fresh file and a rename; when two processes write it at once the last one wins, which costs
// the other's entries nothing but a second reading.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sorbel {

class ReceiptIndex {
 public:
  // The workspace's index; never fails. Read from the file the first time in this process;
  // later calls get what the last load or save of this process left (thread-safe).
  static ReceiptIndex load(const std::filesystem::path& workspace);

  // True when `name` in the receipts folder, as `st` describes it now, is known to be settled.
  bool settled(const std::string& name, const struct stat& st) const;
  // The modification time the index holds for `name`, when it names it; whether the file is
  // still the one it describes is for `settled` to say.
  std::optional<struct timespec> modified(const std::string& name) const;
  // Records `name` as settled as `st` describes it.
  void remember(const std::string& name, const struct stat& st);
  // Drops the files no longer among `present` (the receipt file names found in the folder)
  // and keeps the result for this process's next load; writes the index once it has learnt
  // several files or dropped several; a failure to write is ignored.
  void save(const std::filesystem::path& workspace, const std::set<std::string>& present);

 private:
  struct Entry {
    unsigned long long inode = 0;
    long long seconds = 0;
    long nanoseconds = 0;
    long long size = 0;
  };
  static Entry entry_of(const struct stat& st);
  static ReceiptIndex read(const std::filesystem::path& workspace);
  std::unordered_map<std::string, Entry> entries_;
  std::size_t learnt_ = 0;
};

// <workspace>/.sorbel/receipt-index
std::filesystem::path receipt_index_path(const std::filesystem::path& workspace);

}  // namespace sorbel
