#include "engine/code/jq_step.h"

#include <signal.h>

#include <charconv>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/child_process.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/code/chunk_frame.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

namespace {

// What the helper may print on standard error: a line or two when it fails.
constexpr std::size_t kJqHelperStderrLimit = 64 * 1024;

using JqRowResult = std::expected<Json, std::string>;

// The helper's records as they arrive, read into row results; anything else marks the answer as
// broken and ends the reading.
class JqReplyReader {
 public:
  void feed(std::string_view piece) {
    if (broken_ || compile_error_) return;
    pending_.append(piece);
    std::size_t at = 0;
    while (!broken_ && pending_.size() - at >= 2) {
      const char tag = pending_[at];
      const std::size_t line_end = pending_.find('\n', at + 1);
      if (line_end == std::string::npos) {
        broken_ = pending_.size() - at > 24;  // no length runs that long
        break;
      }
      std::size_t length = 0;
      const char* first = pending_.data() + at + 1;
      const char* last = pending_.data() + line_end;
      auto [end, ec] = std::from_chars(first, last, length);
      if (ec != std::errc() || end != last || first == last) {
        broken_ = true;
        break;
      }
      if (pending_.size() - (line_end + 1) < length) break;
      take(tag, std::string_view(pending_).substr(line_end + 1, length));
      at = line_end + 1 + length;
    }
    pending_.erase(0, at);
  }

  // Whether every byte that came belonged to a whole record.
  bool complete() const { return !broken_ && pending_.empty(); }
  const std::optional<std::string>& compile_error() const { return compile_error_; }
  std::vector<JqRowResult>& results() { return results_; }

 private:
  void take(char tag, std::string_view bytes) {
    if (tag == 'v') {
      Json parsed = Json::parse(bytes, nullptr, false);
      results_.emplace_back(parsed.is_discarded() ? Json(nullptr) : std::move(parsed));
    } else if (tag == 'e') {
      results_.emplace_back(std::unexpected(std::string(bytes)));
    } else if (tag == 'c') {
      compile_error_ = std::string(bytes);
    } else {
      broken_ = true;
    }
  }

  std::string pending_;
  std::vector<JqRowResult> results_;
  std::optional<std::string> compile_error_;
  bool broken_ = false;
};

std::string jq_helper_ending(const ChildResult& ran) {
  std::string said(trim_view(utf8_lossy(ran.err)));
  std::string how = ran.term_signal != 0 ? fmt::format("was killed by signal {}", ran.term_signal)
                                         : fmt::format("exited with code {}", ran.exit_code);
  return said.empty() ? how : fmt::format("{}: {}", how, said);
}

// A helper that ran out of memory: it says so itself (exit 3), or the jq library, which aborts.
bool jq_helper_out_of_memory(const ChildResult& ran) {
  if (ran.term_signal == 0 && ran.exit_code == 3) return true;
  return ran.term_signal == SIGABRT && ran.err.find("cannot allocate memory") != std::string::npos;
}

struct JqWork {
  std::string node;
  std::string filter;
  bool stop_at_first_error = true;
};

// Runs the filter over `inputs` (frames, one per row, in order) in the helper; the result of each
// row that it ran (all, or up to the first failing one when the work stops there). `rows` maps
// the position among the inputs to the row number for the messages.
Result<std::vector<JqRowResult>> run_jq_helper(const NativeCall& call, const JqWork& work, const std::string& inputs,
                                               const std::vector<std::size_t>& rows) {
  std::string exchange;
  append_jq_frame(exchange, work.filter);
  append_jq_frame(exchange, std::to_string(std::size_t{256} << 20));
  append_jq_frame(exchange, work.stop_at_first_error ? "stop" : "go on");
  exchange += inputs;

  ChildSpec spec;
  spec.program = std::filesystem::path(bridge_folder()) / kJqHelperProgram;
  spec.input = ChildInput::Text;
  spec.input_text = exchange;
  spec.out = ChildOutput::Stream;
  spec.err = ChildOutput::Capture;
  spec.err_limit = kJqHelperStderrLimit;
  spec.memory_limit = kJqMemoryLimit;
  JqReplyReader replies;
  ChildWatch watch;
  watch.cancel = call.ctx.cancel.get();
  watch.on_stdout = [&](std::string_view piece) { replies.feed(piece); };
  auto ran = run_child(spec, watch);
  if (!ran) {
    return query_error(fmt::format("xf.jq: node '{}': the jq helper {} could not be started: {}", work.node,
                                   spec.program.string(), os_error_text(ran.error().os_error)));
  }
  switch (ran->end) {
    case ChildEnd::Cancelled:
      return cancelled_error();
    case ChildEnd::OutputLimit:
      return query_error(fmt::format("xf.jq: node '{}': the jq helper printed more than {} bytes on standard error",
                                     work.node, kJqHelperStderrLimit));
    case ChildEnd::TimedOut:
    case ChildEnd::Finished:
      break;
  }
  if (!ran->succeeded()) {
    if (jq_helper_out_of_memory(*ran)) {
      const std::size_t at = std::min(replies.results().size(), rows.empty() ? 0 : rows.size() - 1);
      return query_error(fmt::format("xf.jq: node '{}': the filter needed more than its memory limit of {} MiB on row {}",
                                     work.node, kJqMemoryLimit >> 20, rows.empty() ? 1 : rows[at] + 1));
    }
    return query_error(fmt::format("xf.jq: node '{}': the jq helper {}", work.node, jq_helper_ending(*ran)));
  }
  if (replies.compile_error()) return config_error(*replies.compile_error());
  const std::size_t got = replies.results().size();
  const bool stopped_early = got < rows.size() && got > 0 && !replies.results().back() && work.stop_at_first_error;
  if (!replies.complete() || got > rows.size() || (got < rows.size() && !stopped_early)) {
    return query_error(fmt::format("xf.jq: node '{}': the jq helper answered {} of {} row(s) and ended", work.node,
                                   got, rows.size()));
  }
  return std::move(replies.results());
}

}  // namespace

Result<std::string> run_jq_transform(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const Json& s = call.settings.get();
  const std::string column = row_step_setting(s, "column");
  JqWork work;
  work.filter = row_step_setting(s, "filter");
  std::string output_column = row_step_setting(s, "output_column");
  if (output_column.empty()) output_column = "jq";
  const bool null_mode = select_reads_as("xf.jq", "onError", row_step_setting(s, "on_error"), "null");
  work.stop_at_first_error = !null_mode;

  // Compiled here only to refuse a bad filter before the upstream is read; the helper compiles
  // it again for the rows.
  TRY(JqFilter::compile(work.filter));
  TRY_ASSIGN(RowStepInput start, start_row_step(call));
  const std::string& output = start.output;
  work.node = output;
  if (!start.rows) return fmt::format("xf.jq: 0 upstream rows -> {}", output);
  auto& read = *start.rows;

  // Each row's input text, in order; a row whose value jq cannot take gets its error here and
  // is not sent. With the first failure ending the work, nothing after such a row is sent.
  std::string inputs;
  std::vector<std::size_t> sent;
  std::vector<std::optional<std::string>> input_errors(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    static const Json kNull(nullptr);
    const Json* value = &kNull;
    if (read[i]->is_object())
      if (auto it = read[i]->find(column); it != read[i]->end()) value = &*it;
    auto text = jq_column_input(*value);
    if (!text) {
      input_errors[i] = std::move(text.error());
      if (work.stop_at_first_error) break;
      continue;
    }
    append_jq_frame(inputs, *text);
    sent.push_back(i);
  }
  std::vector<JqRowResult> results;
  if (!sent.empty()) {
    TRY_ASSIGN(results, run_jq_helper(call, work, inputs, sent));
  }
  inputs.clear();
  inputs.shrink_to_fit();

  std::vector<JsonValue> out;
  out.reserve(read.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < read.size(); ++i) {
    JqRowResult result = std::unexpected(std::string());
    if (input_errors[i]) {
      result = std::unexpected(std::move(*input_errors[i]));
    } else if (next < sent.size() && sent[next] == i && next < results.size()) {
      result = std::move(results[next++]);
    } else {
      break;  // past the row that ended the work, which failed below
    }
    if (!result) {
      if (call.ctx.cancelled()) return cancelled_error();
      if (!null_mode) {
        return query_error(fmt::format(
            "xf.jq: filter failed on a row (column `{}`): {}. Set On error to 'null' to skip such rows.", column,
            result.error()));
      }
      result = Json(nullptr);
    }
    out.emplace_back(row_with_member(std::move(*read[i]), output_column, std::move(*result)));
  }
  TRY(land_row_step_output(call, output, out));
  return fmt::format("xf.jq: transformed {} row(s) into {}", out.size(), output);
}

}  // namespace sorbel
