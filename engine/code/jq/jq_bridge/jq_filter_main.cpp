// sorbel-jq: runs one jq filter over the inputs of an xf.jq step (engine/code/jq/step.h) and
// answers each in order, as the exchange in engine/code/jq/filter.h describes. The step starts it
// with a memory limit and kills it when the run is stopped or out of time; this program itself
// only reads, filters and writes. A separate process because the jq library cannot be
// interrupted inside a row, and what it allocates there is bounded only by the process's limit.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "engine/base/bridge_module.h"
#include "engine/code/jq/filter.h"

namespace {

// One frame of standard input into `out`; false at the end of the input (or a malformed frame,
// which only the step could have written, and which ends the work the same way).
bool read_frame(std::string& out) {
  std::size_t length = 0;
  int digits = 0;
  for (;;) {
    const int c = getc_unlocked(stdin);
    if (c == EOF) return false;
    if (c == '\n') break;
    if (c < '0' || c > '9' || ++digits > 19) return false;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (digits == 0) return false;
  out.resize(length);
  return std::fread(out.data(), 1, length, stdin) == length;
}

// The answers go out in large writes: one write per row cost the step a wake-up per row. What
// the step learns from the answers that came before an abnormal end (how far the work got, and
// so which row ran out of memory) still comes, because every way this program ends on its own
// writes out the whole answers held here first: the normal end, a std::bad_alloc, and the
// abort() with which the jq library meets a failed allocation (a signal handler, so the buffer
// is a fixed array and its fill a plain count, both settled between records).
constexpr std::size_t kOutBytes = std::size_t{1} << 16;
char out_buffer[kOutBytes];
volatile std::size_t out_used = 0;

bool write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool flush_out() {
  const bool ok = write_all(out_buffer, out_used);
  out_used = 0;
  return ok;
}

extern "C" void flush_on_abort(int) {
  write_all(out_buffer, out_used);
  out_used = 0;
  ::signal(SIGABRT, SIG_DFL);
}

bool append_out(std::string_view bytes) {
  if (bytes.size() > kOutBytes - out_used) {
    if (!flush_out()) return false;
    if (bytes.size() > kOutBytes) return write_all(bytes.data(), bytes.size());
  }
  std::size_t used = out_used;
  bytes.copy(out_buffer + used, bytes.size());
  out_used = used + bytes.size();
  return true;
}

bool write_record(char tag, std::string_view bytes) {
  char head[24];
  head[0] = tag;
  auto [end, ec] = std::to_chars(head + 1, head + sizeof head - 1, bytes.size());
  *end++ = '\n';
  // The record enters the buffer whole or, when it is larger, after everything before it.
  if (bytes.size() + static_cast<std::size_t>(end - head) <= kOutBytes - out_used) {
    std::size_t used = out_used;
    std::copy(head, end, out_buffer + used);
    used += static_cast<std::size_t>(end - head);
    bytes.copy(out_buffer + used, bytes.size());
    out_used = used + bytes.size();
    return true;
  }
  return append_out(std::string_view(head, static_cast<std::size_t>(end - head))) && flush_out() &&
         write_all(bytes.data(), bytes.size());
}

// A decimal frame.
bool read_count(std::size_t& out) {
  std::string text;
  if (!read_frame(text)) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int run() {
  std::string filter, mode;
  std::size_t max_bytes = 0, value_count = 0;
  if (!read_frame(filter) || !read_count(max_bytes) || !read_frame(mode) || !read_count(value_count)) return 2;
  // The placeholders' values come as data, beside the filter: never part of its text.
  sorbel::JqPlaceholderValues values;
  for (std::size_t i = 0; i < value_count; ++i) {
    std::string name, value;
    if (!read_frame(name) || !read_frame(value)) return 2;
    values.insert_or_assign(std::move(name), std::move(value));
  }
  auto compiled = sorbel::JqFilter::compile(filter, values, max_bytes);
  if (!compiled) {
    write_record('c', compiled.error().message());
    return flush_out() ? 0 : 2;
  }
  const bool stop_at_first_error = mode == "stop";
  std::string input;
  while (read_frame(input)) {
    auto result = compiled->run_text(input);
    if (!write_record(result ? 'v' : 'e', result ? *result : result.error())) return 2;
    if (!result && stop_at_first_error) break;
  }
  return flush_out() ? 0 : 2;
}

}  // namespace

int main() {
  ::signal(SIGABRT, flush_on_abort);
  // This program sits in the bridge folder itself, beside the jq bridge it loads.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) sorbel::set_bridge_folder(self.parent_path().string());
  static char in_buffer[std::size_t{1} << 16];
  std::setvbuf(stdin, in_buffer, _IOFBF, sizeof in_buffer);
  try {
    return run();
  } catch (const std::bad_alloc&) {
    flush_out();
    std::fputs("sorbel-jq: cannot allocate memory\n", stderr);
    return 3;
  }
}
