#include "engine/exec/duckdb/error_text.h"

#include "engine/base/text.h"

namespace sorbel {

namespace {

// One frame as DuckDB prints it, the C library's form with the symbol unmangled:
// "/usr/lib/libduckdb.so(duckdb::InternalException::InternalException(...)+0x4f) [0x7f3a1c2b5e4f]".
bool is_stack_frame(std::string_view line) {
  return line.ends_with(']') && line.find("[0x") != std::string_view::npos;
}

}  // namespace

std::string duckdb_error_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_trace = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    const std::string_view bare = trim_view(line);
    at = end + 1;
    if (bare == "Stack Trace:") {
      // The blank lines that set the trace apart go with it.
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r')) out.pop_back();
      if (!out.empty()) out.push_back('\n');
      in_trace = true;
      continue;
    }
    // The trace is its heading, its frames and the blank lines among them; what follows them is
    // DuckDB's message again.
    if (in_trace && (bare.empty() || is_stack_frame(bare))) continue;
    in_trace = false;
    out.append(line);
    out.push_back('\n');
  }
  return std::string(trim_view(out));
}

}  // namespace sorbel
