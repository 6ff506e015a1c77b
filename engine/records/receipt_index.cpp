#include "engine/records/receipt_index.h"

#include <charconv>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexHeader = "sorbel receipt index 1";
// Far more than the 200 receipts pruning keeps; past it the index starts again empty.
constexpr std::size_t kMaxIndexEntries = 4096;
constexpr std::size_t kMaxIndexBytes = 1 << 20;
constexpr std::size_t kLearntBeforeSaving = 8;

template <typename T>
bool read_number(std::string_view& line, T& out) {
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
  if (ec != std::errc() || end == line.data() + line.size() || *end != ' ') return false;
  line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
  return true;
}

}  // namespace

fs::path receipt_index_path(const fs::path& workspace) {
  return workspace / ".sorbel" / "receipt-index";
}

ReceiptIndex::Entry ReceiptIndex::entry_of(const struct stat& st) {
  return Entry{static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
               st.st_mtim.tv_nsec, static_cast<long long>(st.st_size)};
}

namespace {

// The index file as this process last read or wrote it: inode, modification time and size,
// all 0 for a file that was not there.
struct IndexFileId {
  unsigned long long inode = 0;
  long long seconds = 0;
  long nanoseconds = 0;
  long long size = 0;
  bool operator==(const IndexFileId&) const = default;
};

IndexFileId index_file_id(const fs::path& workspace) {
  struct stat st{};
  if (::stat(receipt_index_path(workspace).c_str(), &st) != 0) return {};
  return {static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
          st.st_mtim.tv_nsec, static_cast<long long>(st.st_size)};
}

// What this process last loaded or saved per workspace, with the file it came from: the sweep
// at a run's start and the pruning after its last receipt then read the file once, and the
// second goes on from what the first learnt. A file another process has written since is read
// again.
struct KnownIndex {
  IndexFileId file;
  ReceiptIndex index;
};
std::mutex g_known_mu;
std::map<fs::path, KnownIndex> g_known;

void remember_index(const fs::path& workspace, const IndexFileId& file, const ReceiptIndex& index) {
  std::lock_guard lock(g_known_mu);
  g_known.insert_or_assign(workspace, KnownIndex{file, index});
}

}  // namespace

ReceiptIndex ReceiptIndex::load(const fs::path& workspace) {
  const IndexFileId file = index_file_id(workspace);
  {
    std::lock_guard lock(g_known_mu);
    if (auto it = g_known.find(workspace); it != g_known.end() && it->second.file == file)
      return it->second.index;
  }
  ReceiptIndex index = read(workspace);
  remember_index(workspace, file, index);
  return index;
}

ReceiptIndex ReceiptIndex::read(const fs::path& workspace) {
  ReceiptIndex index;
  auto text = read_utf8_text_file(receipt_index_path(workspace), kMaxIndexBytes);
  if (!text) return index;
  std::string_view rest = *text;
  auto next_line = [&rest]() -> std::optional<std::string_view> {
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // an unfinished line is not trusted
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  if (next_line() != kIndexHeader) return index;
  while (auto line = next_line()) {
    if (index.entries_.size() >= kMaxIndexEntries) break;
    Entry e;
    std::string_view l = *line;
    if (!read_number(l, e.inode) || !read_number(l, e.seconds) || !read_number(l, e.nanoseconds) ||
        !read_number(l, e.size) || l.empty() || l.find('/') != std::string_view::npos)
      continue;
    index.entries_[std::string(l)] = e;
  }
  return index;
}

bool ReceiptIndex::settled(const std::string& name, const struct stat& st) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  const Entry now = entry_of(st);
  const Entry& was = it->second;
  return was.inode == now.inode && was.seconds == now.seconds &&
         was.nanoseconds == now.nanoseconds && was.size == now.size;
}

std::optional<struct timespec> ReceiptIndex::modified(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  struct timespec t{};
  t.tv_sec = static_cast<time_t>(it->second.seconds);
  t.tv_nsec = it->second.nanoseconds;
  return t;
}

void ReceiptIndex::remember(const std::string& name, const struct stat& st) {
  if (name.find('\n') != std::string::npos || name.find('/') != std::string::npos) return;
  entries_[name] = entry_of(st);
  ++learnt_;
}

void ReceiptIndex::save(const fs::path& workspace, const std::set<std::string>& present) {
  const std::size_t gone =
      std::erase_if(entries_, [&](const auto& e) { return !present.contains(e.first); });
  // Kept for this process as long as the file stays as it was loaded (or is missing).
  {
    std::lock_guard lock(g_known_mu);
    if (auto it = g_known.find(workspace); it != g_known.end()) it->second.index = *this;
  }
  // Reading a few receipts again costs less than rewriting the index after every run, which
  // would learn only its own receipt; but an index that names many files no longer there is
  // rewritten too, or every run would go on reading their lines.
  if (learnt_ < kLearntBeforeSaving && gone < kLearntBeforeSaving) return;
  std::string text = fmt::format("{}\n", kIndexHeader);
  for (const auto& [name, e] : entries_)
    text += fmt::format("{} {} {} {} {}\n", e.inode, e.seconds, e.nanoseconds, e.size, name);
  std::error_code ec;
  fs::create_directories(receipt_index_path(workspace).parent_path(), ec);
  // A cache: a crash leaving it short only costs a later reading, so it is not forced to disk.
  if (write_file_atomically(receipt_index_path(workspace), text, /*sync=*/false)) {
    learnt_ = 0;
    remember_index(workspace, index_file_id(workspace), *this);
  }
}

}  // namespace sorbel
