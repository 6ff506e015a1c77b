/*
 * Finds the log lines of one run. search_run_log picks the files: the one its receipt leads to, or
 * each runtime.log that RuntimeLogPaths yields. filter_run_log reads a file in blocks and feeds
 * them to a RunLineFilter, which joins lines across block borders and passes matches to the
 * caller's function. The returned RunLogSearch carries what the two text functions word their
 * messages from.
 */
#include "engine/records/run_log_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/byte_size.h"
#include "engine/base/json/value.h"
#include "engine/base/utf8.h"
#include "engine/exec/run_records/log.h"
#include "engine/records/run_receipts.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Parses the line instead of searching it for the id, so an id quoted in a message or held by a
// nested object does not match.
bool is_line_of_run(std::string_view line, const std::string& run_id) {
  if (!is_valid_utf8(line)) return false;
  // Without exceptions, a broken line gives a discarded value, which is not an object and fails
  // the next test.
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  auto it = value.find("run_id");
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == run_id;
}

// Keeps references to the id, the function and the counter, so these must outlive it.
class RunLineFilter {
 public:
  RunLineFilter(const std::string& run_id, const std::function<void(std::string_view)>& on_line,
                std::uint64_t& count)
      : run_id_(run_id), on_line_(on_line), count_(count) {}

  // Blocks cut lines anywhere: ab, then c, a line break and d, completes abc and keeps d for the
  // next call.
  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t end = bytes.find('\n');
      append(bytes.substr(0, end));
      if (end == std::string_view::npos) return;
      finish_line();
      bytes.remove_prefix(end + 1);
    }
  }
  // The last line needs no line break.
  void finish_file() {
    if (!line_.empty() || overlong_) finish_line();
  }

 private:
  void append(std::string_view part) {
    if (overlong_) return;
    // A line of exactly 4194304 bytes still fits; one byte more drops what was gathered and the
    // rest of the line, until finish_line resets the flag.
    if (line_.size() + part.size() > kMaxRunLogLineBytes) {
      overlong_ = true;
      line_.clear();
      line_.shrink_to_fit();
      return;
    }
    line_.append(part);
  }
  void finish_line() {
    if (!overlong_) {
      std::string_view line = line_;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (is_line_of_run(line, run_id_)) {
        // The view points into line_, which is cleared below, so a caller that keeps the text must
        // copy it.
        on_line_(line);
        ++count_;
      }
    }
    line_.clear();
    overlong_ = false;
  }

  const std::string& run_id_;
  const std::function<void(std::string_view)>& on_line_;
  std::uint64_t& count_;
  std::string line_;
  bool overlong_ = false;
};

// Reads the file through the filter. False when it was cut short at the file cap. A file that
// cannot be opened, or is not a regular file (a FIFO would block the command), is skipped.
bool filter_run_log(const fs::path& file, RunLineFilter& filter) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Skipped files give true as well, because only a file that hit the cap belongs in cut_short.
  if (fd < 0) return true;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return true;
  }
  static constexpr std::size_t kBlock = 1u << 16;
  std::string block(kBlock, '\0');
  std::uint64_t total = 0;
  bool complete = true;
  for (;;) {
    ssize_t n = ::read(fd, block.data(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // total never passes the cap, so the subtraction cannot wrap. A file of exactly 4 GiB is
    // complete, since the next read returns 0; with one byte more, take is 0 and n is 1, and the
    // file counts as cut short.
    std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n),
                                                 kMaxRunLogFileBytes - total);
    filter.feed(std::string_view(block.data(), static_cast<std::size_t>(take)));
    total += take;
    if (take < static_cast<std::uint64_t>(n)) {
      complete = false;
      break;
    }
  }
  ::close(fd);
  // A line the cap cut in two is not a line of the file.
  if (complete) filter.finish_file();
  return complete;
}

}  // namespace

RuntimeLogPaths::RuntimeLogPaths(fs::directory_iterator listing) : it_(std::move(listing)) {}

std::optional<fs::path> RuntimeLogPaths::next() {
  while (!done_) {
    // The iterator arrives standing on its first entry, so the first call must not advance; later
    // calls step past the entry looked at last.
    if (started_) {
      std::error_code ec;
      it_.increment(ec);
      // The listing cannot go on past an error of its own.
      if (ec) it_ = fs::directory_iterator();
    }
    started_ = true;
    if (it_ == fs::directory_iterator()) {
      done_ = true;
      break;
    }
    fs::path candidate = it_->path() / "runtime.log";
    std::error_code ec;
    if (fs::exists(fs::status(candidate, ec))) return candidate;
  }
  return std::nullopt;
}

RuntimeLogPaths runtime_log_paths(fs::directory_iterator listing) {
  return RuntimeLogPaths(std::move(listing));
}

fs::path run_log_folder(const fs::path& workspace) {
  if (const char* dir = std::getenv("SORBEL_LOG_DIR")) return fs::path(dir);
  return workspace / "logs";
}

RunLogSearch search_run_log(const fs::path& workspace, const fs::path& log_folder,
                            const std::string& run_id,
                            const std::function<void(std::string_view)>& on_line) {
  RunLogSearch search;
  auto read_one = [&](const fs::path& file) {
    // A fresh filter for each file, so that a partial line left from one log cannot join the start
    // of the next.
    RunLineFilter per_file(run_id, on_line, search.lines);
    if (!filter_run_log(file, per_file)) search.cut_short.push_back(file);
  };
  auto receipt = load_run_receipt(workspace, run_id);
  // An unreadable receipt is handled like a missing one. With a receipt the search does not widen,
  // even when that log is absent or holds no match.
  if (receipt && *receipt) {
    search.had_receipt = true;
    read_one(log_folder / run_log_folder_name((*receipt)->pipelineName) / "runtime.log");
    return search;
  }
  std::error_code ec;
  fs::directory_iterator listing(log_folder, ec);
  if (ec) return search;
  RuntimeLogPaths paths = runtime_log_paths(std::move(listing));
  while (auto file = paths.next()) read_one(*file);
  return search;
}

std::vector<std::string> run_log_cut_short_notes(const RunLogSearch& search) {
  std::vector<std::string> out;
  for (const fs::path& file : search.cut_short)
    out.push_back(fmt::format("{} was read only up to its first {}; later lines of the run may be "
                              "missing\n",
                              file.string(), format_byte_size(kMaxRunLogFileBytes)));
  return out;
}

std::string run_log_missing_text(const RunLogSearch& search, const std::string& run_id,
                                 const fs::path& log_folder) {
  return fmt::format(
      "no log lines for {} in {}{}\n", run_id, log_folder.string(),
      search.had_receipt ? "" : " (and no receipt for it, so every pipeline's log was searched)");
}

}  // namespace sorbel
