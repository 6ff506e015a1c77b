// The fuzz driver shared by every target:
//
//   fuzz <target> [--seed N] [--runs M] [--only I] [--corpus DIR] [--max-len BYTES]
//
// Input I of a run depends only on the seed, I and the seed inputs, so `--only I` runs the
// one input a failure names again. The first inputs are the seeds themselves (the files of the
// corpus folder, then the target's own); the rest are seeds mutated by fuzz_mutator.h. On a
// failed check, a sanitizer report or an input that runs past the time limit, the input is
// printed as hex and as a C string literal, and the exit status is not 0.
//
// Targets: doc, placeholders, sql_screen, splitter, cron, mcp_lines, secrecy (fuzz_target.h).

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "tests/fuzz/fuzz_mutator.h"
#include "tests/fuzz/fuzz_target.h"

namespace sorbel::fuzz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDefaultMaxLen = 64 * 1024;
// A single input taking this long is a hang: every target reads its input in a few passes.
constexpr auto kInputTimeLimit = std::chrono::seconds(20);
// Distinct error texts are counted up to this many, so that a long run keeps its memory.
constexpr std::size_t kMaxErrorKinds = 100000;

struct Options {
  std::string target;
  std::uint64_t seed = 1;
  std::uint64_t runs = 10000;
  std::optional<std::uint64_t> only;
  std::optional<fs::path> corpus;
  std::size_t max_len = kDefaultMaxLen;
};

// The input being checked, for the reports written when the process is about to die.
std::string g_current;
std::atomic<std::uint64_t> g_current_index{0};
std::atomic<std::int64_t> g_current_started_ns{0};
std::atomic<bool> g_running{false};
std::uint64_t g_seed = 0;
std::string_view g_target;

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The input as hex (32 bytes a line) and as a C string literal that a unit test can hold.
void print_input(std::string_view input) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "input (" + std::to_string(input.size()) + " bytes) as hex:\n";
  for (std::size_t i = 0; i < input.size(); ++i) {
    auto b = static_cast<unsigned char>(input[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
    out += (i % 32 == 31 || i + 1 == input.size()) ? '\n' : ' ';
  }
  out += "as a C string literal:\n\"";
  for (std::size_t i = 0; i < input.size(); ++i) {
    auto b = static_cast<unsigned char>(input[i]);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b >= 0x20 && b < 0x7F) {
      // A hex escape swallows the hex digits after it, so one is closed off first.
      if (i > 0 && std::isxdigit(b) && (static_cast<unsigned char>(input[i - 1]) < 0x20 ||
                                        static_cast<unsigned char>(input[i - 1]) >= 0x7F))
        out += "\" \"";
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  out += "\"\n";
  write_all(out);
}

void print_reproduction() {
  write_all("fuzz " + std::string(g_target) + ": failing input #" +
            std::to_string(g_current_index.load()) + "; run it again with: fuzz " +
            std::string(g_target) + " --seed " + std::to_string(g_seed) + " --only " +
            std::to_string(g_current_index.load()) + "\n");
}

#if defined(__SANITIZE_ADDRESS__)
// Called by AddressSanitizer after its report, before the process ends.
void on_sanitizer_death() {
  if (!g_running.load()) return;
  print_reproduction();
  print_input(g_current);
}
#endif

// An abort while an input runs: UndefinedBehaviorSanitizer after its report (its runtime is
// told to abort below, since it keeps death callbacks of its own that cannot be reached), a
// failed assert or an escaped exception. The input is shown, then the abort goes on.
void on_abort(int) {
  if (g_running.exchange(false)) {
    print_reproduction();
    print_input(g_current);
  }
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Ends the process when one input runs past the time limit.
void watch_for_hangs(const std::atomic<bool>& done) {
  const std::int64_t limit = std::chrono::nanoseconds(kInputTimeLimit).count();
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::int64_t started = g_current_started_ns.load();
    if (g_running.load() && started != 0 && now_ns() - started > limit) {
      write_all("fuzz: an input ran longer than " +
                std::to_string(std::chrono::seconds(kInputTimeLimit).count()) + " s (hang)\n");
      print_reproduction();
      print_input(g_current);
      std::_Exit(3);
    }
  }
}

const FuzzTarget* find_target(std::string_view name) {
  for (const FuzzTarget* t : {&doc_fuzz_target(), &placeholders_fuzz_target(),
                              &sql_screen_fuzz_target(), &splitter_fuzz_target(), &sql_fill_fuzz_target(),
                              &cron_fuzz_target(), &mcp_lines_fuzz_target(),
                              &console_request_fuzz_target(), &editor_request_fuzz_target(),
                              &secrecy_fuzz_target()})
    if (t->name == name) return t;
  return nullptr;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<Options> parse_options(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options o;
  o.target = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    if (flag == "--corpus") {
      o.corpus = fs::path(value);
      continue;
    }
    auto n = parse_count(value);
    if (!n) return std::nullopt;
    if (flag == "--seed") o.seed = *n;
    else if (flag == "--runs") o.runs = *n;
    else if (flag == "--only") o.only = *n;
    else if (flag == "--max-len" && *n > 0) o.max_len = static_cast<std::size_t>(*n);
    else return std::nullopt;
  }
  return o;
}

// The corpus files in name order, each capped at `max_len` bytes.
std::vector<std::string> read_corpus(const fs::path& folder, std::size_t max_len) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > max_len) text.resize(max_len);
    out.push_back(std::move(text));
  }
  return out;
}

// Error texts with each run of digits folded to one "#", so that positions and numbers do not make every
// refusal distinct.
class ErrorTally : public FuzzReport {
 public:
  void error_text(std::string_view text) override {
    if (kinds_.size() >= kMaxErrorKinds) return;
    std::string key;
    for (char c : text.substr(0, 160)) {
      bool digit = c >= '0' && c <= '9';
      if (!digit) key += c;
      else if (key.empty() || key.back() != '#') key += '#';
    }
    kinds_.insert(std::move(key));
  }
  const std::set<std::string>& kinds() const { return kinds_; }

 private:
  std::set<std::string> kinds_;
};

std::uint64_t input_seed(std::uint64_t seed, std::uint64_t index) {
  FuzzRandom mix(seed ^ (index * 0xD1B54A32D192ED03ull));
  return mix.next();
}

int run(const Options& o, const FuzzTarget& target) {
  fs::path corpus_dir = o.corpus ? *o.corpus : fs::path(SORBEL_FUZZ_CORPUS_DIR) / target.name;
  std::vector<std::string> seeds = read_corpus(corpus_dir, o.max_len);
  for (std::string& s : target.builtin_seeds()) {
    if (s.size() > o.max_len) s.resize(o.max_len);
    seeds.push_back(std::move(s));
  }
  if (seeds.empty()) seeds.emplace_back();

  g_seed = o.seed;
  g_target = target.name;
  ErrorTally tally;
  std::uint64_t first = o.only ? *o.only : 0;
  std::uint64_t last = o.only ? *o.only + 1 : o.runs;
  double longest_ms = 0;
  std::size_t longest_size = 0;
  std::uint64_t longest_index = 0;
  std::uint64_t done_count = 0;

  std::atomic<bool> done{false};
  std::thread watchdog(watch_for_hangs, std::cref(done));
  int status = 0;
  for (std::uint64_t i = first; i < last; ++i) {
    if (i < seeds.size()) {
      g_current = seeds[i];
    } else {
      FuzzRandom random(input_seed(o.seed, i));
      g_current = mutate_input(seeds[random.below(seeds.size())], seeds, target.tokens, random,
                               o.max_len);
    }
    g_current_index.store(i);
    std::int64_t started = now_ns();
    g_current_started_ns.store(started);
    g_running.store(true);
    std::optional<std::string> failure = target.check(g_current, tally);
    g_running.store(false);
    double ms = static_cast<double>(now_ns() - started) / 1e6;
    if (ms > longest_ms) {
      longest_ms = ms;
      longest_size = g_current.size();
      longest_index = i;
    }
    ++done_count;
    if (failure) {
      write_all("fuzz " + std::string(target.name) + ": check failed: " + *failure + "\n");
      print_reproduction();
      print_input(g_current);
      status = 1;
      break;
    }
  }
  done.store(true);
  watchdog.join();

  std::printf("fuzz %s: seed %llu, %llu inputs, %zu distinct error texts, %d failures, "
              "longest input %.2f ms (%zu bytes, input #%llu)\n",
              std::string(target.name).c_str(), static_cast<unsigned long long>(o.seed),
              static_cast<unsigned long long>(done_count), tally.kinds().size(), status,
              longest_ms, longest_size, static_cast<unsigned long long>(longest_index));
  // A few examples spread over the sorted texts, so that they differ in more than a number.
  const std::size_t stride = std::max<std::size_t>(1, tally.kinds().size() / 5);
  std::size_t index = 0;
  for (const std::string& k : tally.kinds())
    if (index++ % stride == 0) std::printf("  error text: %s\n", k.c_str());
  return status;
}

}  // namespace
}  // namespace sorbel::fuzz

#if defined(__SANITIZE_ADDRESS__)
// Read by the UndefinedBehaviorSanitizer runtime at start: end a report with abort() so that
// on_abort can show the input; print the stack, which locates the fault.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
#endif

int main(int argc, char** argv) {
  using namespace sorbel::fuzz;
  auto options = parse_options(argc, argv);
  const FuzzTarget* target = options ? find_target(options->target) : nullptr;
  if (!target) {
    std::fprintf(stderr,
                 "usage: fuzz doc|placeholders|sql_fill|sql_screen|splitter [--seed N] [--runs M] "
                 "[--only I] [--corpus DIR] [--max-len BYTES]\n");
    return 2;
  }
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(on_sanitizer_death);
#endif
  std::signal(SIGABRT, on_abort);
  return run(*options, *target);
}
