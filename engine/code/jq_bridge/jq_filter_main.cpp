// sorbel-jq: runs one jq filter over the inputs of an xf.jq step (engine/code/jq_step.h) and
// answers each in order, as the exchange in engine/code/jq_filter.h describes. The step starts it
// with a memory limit and kills it when the run is stopped or out of time; this program itself
// only reads, filters and writes. A separate process because the jq library cannot be
// interrupted inside a row, and what it allocates there is bounded only by the process's limit.

#include <charconv>
#include <cstdio>
#include <new>
#include <string>

#include "engine/code/jq_filter.h"

namespace {

// One frame of standard input into `out`; false at the end of the input (or a malformed frame,
// which only the step could have written, and which ends the work the same way).
bool read_frame(std::string& out) {
  std::size_t length = 0;
  int digits = 0;
  for (;;) {
    const int c = std::getc(stdin);
    if (c == EOF) return false;
    if (c == '\n') break;
    if (c < '0' || c > '9' || ++digits > 19) return false;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (digits == 0) return false;
  out.resize(length);
  return std::fread(out.data(), 1, length, stdin) == length;
}

void write_record(char tag, std::string_view bytes) {
  std::string record(1, tag);
  sorbel::append_jq_frame(record, bytes);
  std::fwrite(record.data(), 1, record.size(), stdout);
  // Each answer leaves at once: when a later row ends this program (its memory limit, a stop),
  // the step still knows how far it got, and which row it was.
  std::fflush(stdout);
}

int run() {
  std::string filter, bound, mode;
  if (!read_frame(filter) || !read_frame(bound) || !read_frame(mode)) return 2;
  std::size_t max_bytes = 0;
  if (std::from_chars(bound.data(), bound.data() + bound.size(), max_bytes).ec != std::errc()) return 2;
  auto compiled = sorbel::JqFilter::compile(filter, max_bytes);
  if (!compiled) {
    write_record('c', compiled.error().message());
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  const bool stop_at_first_error = mode == "stop";
  std::string input;
  while (read_frame(input)) {
    auto result = compiled->run_text(input);
    write_record(result ? 'v' : 'e', result ? *result : result.error());
    if (!result && stop_at_first_error) break;
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    std::fputs("sorbel-jq: cannot allocate memory\n", stderr);
    return 3;
  }
}
