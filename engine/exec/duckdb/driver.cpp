#include "engine/exec/duckdb/driver.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/context/engine_settings.h"
#include "engine/context/policy.h"
#include "engine/context/sql_screen.h"
#include "engine/context/workspace/workspace_confinement.h"
#include "engine/exec/duckdb/error_text.h"
#include "engine/base/process/child_process.h"
#include "engine/base/files/file_confinement.h"
#include "engine/base/files/file_text.h"
#include "engine/base/sql/text.h"
#include "engine/base/utf8.h"
#include "engine/base/text.h"
#include "engine/base/row_text_frame.h"
#include "engine/base/unclosed_exit.h"
#include "engine/exec/loop/run_cleanup.h"
#include "engine/exec/duckdb/stage_script.h"

namespace sorbel {

// ---------------------------------------------------------------------------------------------
// Policy hooks

Result<void> screen_sql_policy_hook(std::string_view sql) {
  if (auto refusal = screen_sql_for_policy(sql)) return query_error(std::move(*refusal));
  return {};
}
bool restricted_network_mode_hook() { return restricted_network_mode(); }
bool policy_allows_unsigned_hook() { return policy_allows_unsigned_extensions(); }

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

// ---------------------------------------------------------------------------------------------
// The DuckDB process

// How a call starts its DuckDB program, its script not yet given.
ChildSpec duckdb_call_spec(const std::filesystem::path& program, const std::vector<std::string>& args,
                           bool keep_output, std::vector<std::string> env_set) {
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env_set = std::move(env_set);
  spec.input = ChildInput::Text;
  spec.out = keep_output ? ChildOutput::Capture : ChildOutput::Stream;
  spec.err = ChildOutput::Capture;
  return spec;
}

// The arguments of a call's DuckDB program, those of its confinement left out.
std::vector<std::string> duckdb_call_args(const std::optional<std::string>& database, bool json,
                                          bool open_after_script) {
  std::vector<std::string> args;
  if (database) {
    args = {*database, "-storage-version", "v1.5.0", "-no-init"};
  } else {
    args = {":memory:", "-no-init"};
  }
  if (json) args.emplace_back("-json");
  if (allow_unsigned_extensions()) args.emplace_back("-unsigned");
  args.emplace_back("-bail");
  if (open_after_script) args.emplace_back("-open-after-script");
  return args;
}

// Runs the DuckDB program of `spec` with `input` as its script on standard input. With a cancel
// flag, a set flag kills the process and ends the wait.
std::expected<ChildResult, ChildError> run_duckdb_child(ChildSpec spec, std::string_view input,
                                                        const std::atomic<bool>* cancel,
                                                        std::optional<std::chrono::steady_clock::duration> time_limit,
                                                        std::function<void(std::string_view)> on_output) {
  spec.input_text = input;
  ChildWatch watch;
  watch.cancel = cancel;
  if (time_limit) watch.deadline = std::chrono::steady_clock::now() + *time_limit;
  watch.on_stdout = std::move(on_output);
  return run_child(spec, watch);
}

// run_duckdb_child of a call's program with `args`, collecting both outputs (standard output
// only to `on_output` without `keep_output`).
std::expected<ChildResult, ChildError> run_duckdb_process(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          std::string_view input,
                                                          const std::atomic<bool>* cancel,
                                                          std::optional<std::chrono::steady_clock::duration> time_limit = std::nullopt,
                                                          std::function<void(std::string_view)> on_output = nullptr,
                                                          bool keep_output = true,
                                                          std::vector<std::string> env_set = {}) {
  return run_duckdb_child(duckdb_call_spec(program, args, keep_output, std::move(env_set)), input, cancel, time_limit,
                          std::move(on_output));
}

// ---------------------------------------------------------------------------------------------
// Completion marker

// Where one DuckDB call proves that it ran its whole script: the script ends by writing a file
// into a folder made for the call, and an exit code of 0 without that file is a failure. The
// folder is private (mkdtemp, mode 0700) in the system's temporary folder, named like a run
// folder and carrying an owner record, so that a later run sweeps it when this process was
// killed before it could remove it.
class DuckdbCallMarker {
 public:
  static Result<DuckdbCallMarker> create() {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // No run database lives in it: the owner record names none.
    auto folder = create_run_folder(tmp, "done_", "");
    if (!folder) {
      return other_error(fmt::format("could not create a folder for DuckDB's completion marker in {}: {}",
                                     utf8_lossy(tmp.string()), std::strerror(errno)));
    }
    return DuckdbCallMarker{std::move(*folder)};
  }
  DuckdbCallMarker(DuckdbCallMarker&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }
  DuckdbCallMarker& operator=(DuckdbCallMarker&&) = delete;
  DuckdbCallMarker(const DuckdbCallMarker&) = delete;
  DuckdbCallMarker& operator=(const DuckdbCallMarker&) = delete;
  ~DuckdbCallMarker() {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::filesystem::path file() const { return folder_ / "done.json"; }
  // The caller's script followed by the statement that writes the marker.
  std::string script(std::string_view sql) const { return std::string(sql) + stage_done_marker_sql(file()); }
  bool written() const {
    std::error_code ec;
    return std::filesystem::is_regular_file(file(), ec) && std::filesystem::file_size(file(), ec) > 0 && !ec;
  }
  // The "-confine" arguments of a call held to `confinement`: its lists written into this
  // folder, which is then the one folder the program may write into (the marker, DuckDB's
  // temporary files). Error: Other when the file cannot be written.
  Result<std::vector<std::string>> confine_arguments(const WorkspaceConfinement& confinement) const {
    FileConfinement files = confinement.files;
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(folder_, ec);
    files.writable = (ec ? folder_ : canonical).string();
    const std::filesystem::path list = folder_ / "confinement";
    if (auto written = write_file_atomically(list, file_confinement_text(files), false); !written)
      return other_error(fmt::format("could not write the file list of a confined DuckDB call: {}",
                                     written.error().message()));
    return std::vector<std::string>{"-confine", list.string()};
  }

 private:
  explicit DuckdbCallMarker(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

std::string unfinished_call_text(const std::filesystem::path& program) {
  return fmt::format(
      "DuckDB exited without finishing its script: the completion marker was not written, so "
      "nothing it was asked to do can count as done (is {} the DuckDB program?)",
      utf8_lossy(program.string()));
}

// ---------------------------------------------------------------------------------------------
// JSON output reader

class JsonStreamReader {
 public:
  explicit JsonStreamReader(std::string_view text) : s_(text) {}

  DuckdbJsonArrays read_all() {
    DuckdbJsonArrays result;
    skip_ws();
    while (pos_ < s_.size()) {
      if (s_[pos_] == '[') {
        std::vector<JsonValue> items;
        if (!read_array_items(items, 1)) break;
        result.arrays.push_back(std::move(items));
      } else {
        Json ignored;
        char first = s_[pos_];
        if (!read_value(ignored, 0)) break;
        bool self_delimiting = first == '{' || first == '"';
        if (!self_delimiting && pos_ < s_.size() && !may_follow_scalar(s_[pos_])) {
          fail("trailing characters");
          break;
        }
      }
      skip_ws();
    }
    if (!error_.empty()) result.error = error_;
    return result;
  }

  std::optional<Json> read_one() {
    skip_ws();
    Json value;
    if (!read_value(value, 0)) return std::nullopt;
    skip_ws();
    if (pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  static constexpr int kMaxDepth = 128;

  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool may_follow_scalar(char c) {
    return is_ws(c) || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' || c == '"';
  }

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  bool fail(std::string_view what) { return fail_at(what, pos_); }
  bool fail_at(std::string_view what, std::size_t at) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t column = at >= s_.size() ? at - line_start : at - line_start + 1;
    error_ = fmt::format("{} at line {} column {}", what, line, column);
    return false;
  }

  bool read_value(Json& out, int depth) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    char c = s_[pos_];
    switch (c) {
      case '[': {
        std::vector<JsonValue> items;
        if (!read_array_items(items, depth + 1)) return false;
        out = Json::array();
        for (auto& item : items) out.push_back(std::move(*item));
        return true;
      }
      case '{': return read_object(out, depth + 1);
      case '"': {
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return read_literal("true", out, Json(true));
      case 'f': return read_literal("false", out, Json(false));
      case 'n': return read_literal("null", out, Json(nullptr));
      // DuckDB prints a non-finite float as a bare token; it reads as the double it names.
      case 'N': return read_literal("NaN", out, Json(std::numeric_limits<double>::quiet_NaN()));
      case 'I': return read_literal("Infinity", out, Json(std::numeric_limits<double>::infinity()));
      default:
        if (c == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] == 'I') {
          ++pos_;
          return read_literal("Infinity", out, Json(-std::numeric_limits<double>::infinity()));
        }
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return fail("expected value");
    }
  }

  bool read_literal(std::string_view word, Json& out, Json value) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) {
        pos_ = s_.size();
        return fail("EOF while parsing a value");
      }
      if (s_[pos_ + i] != word[i]) return fail_at("expected ident", pos_ + i);
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool read_array_items(std::vector<JsonValue>& items, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;  // '['
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json item;
      if (!read_value(item, depth)) return false;
      items.emplace_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail("expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma");
    }
  }

  bool read_object(Json& out, int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;  // '{'
    out = Json::object();
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (!read_string(key)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      skip_ws();
      Json value;
      if (!read_value(value, depth)) return false;
      out[key] = std::move(value);
      skip_ws();
      if (pos_ >= s_.size()) return fail("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail("trailing comma");
    }
  }

  bool read_hex4(unsigned& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char c = s_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
      value = value * 16 + d;
      ++pos_;
    }
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) { sorbel::utf8_append(out, cp); }

  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      std::size_t start = pos_;
      while (pos_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(start, pos_ - start));
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        Utf8Char ch = utf8_decode_strict(s_, pos_);
        if (!ch.valid) return fail("invalid unicode code point");
        out.append(s_.substr(pos_, ch.len));
        pos_ += ch.len;
        continue;
      }
      // backslash
      ++pos_;
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape");
            pos_ += 2;
            unsigned low;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  bool read_number(Json& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    auto digit_at = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    if (!digit_at(pos_)) return pos_ >= s_.size() ? fail("EOF while parsing a value") : fail("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit_at(pos_)) ++pos_;
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digit_at(pos_)) return pos_ >= s_.size() ? fail("EOF while parsing a value") : fail("invalid number");
      while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit_at(pos_)) return pos_ >= s_.size() ? fail("EOF while parsing a value") : fail("invalid number");
      while (digit_at(pos_)) ++pos_;
    }
    (void)negative;
    (void)integral;
    // Every digit DuckDB printed is kept: a number a double or a 64-bit integer cannot hold
    // stays an exact number.
    out = json_number_value(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};


}  // namespace

EngineError duckdb_json_error(std::string_view parse_error) {
  return EngineError::query(fmt::format("the DuckDB output could not be read as JSON: {}", parse_error));
}

// ---------------------------------------------------------------------------------------------
// Public entry points

std::string duckdb_killed_text(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) {
    return fmt::format("the DuckDB program was killed by signal {} (SIG{})", signal, abbrev);
  }
  return fmt::format("the DuckDB program was killed by signal {}", signal);
}

bool allow_unsigned_extensions() {
  if (!current_engine_settings().allow_unsigned_extensions) return false;
  return policy_allows_unsigned_hook();
}

Result<std::string> run_duckdb_cli(const EngineContext& ctx, const std::optional<std::string>& database,
                                   std::string_view sql, bool json) {
  return run_duckdb_cli_within(ctx, database, sql, json, std::nullopt);
}

namespace {

// How a call hands standard output over: collected and returned (the default), or only passed
// to `on_output`, with `kept_output` (may be null) standing for it in the text of a failure.
struct CliOutput {
  std::function<void(std::string_view)> on_output;
  bool keep = true;
  const std::string* kept_output = nullptr;
  std::vector<std::string> env_set;
  bool open_after_script = false;
  // Row texts with this message column ("" for none), asked for by the script when the call
  // can take a DuckDB started ahead on the run's database (row_stream_spec).
  std::optional<std::string> row_texts;
};

// The start of a row stream on `database`: the start of the run's own DuckDB, so that a program
// parked on the run's database serves either (engine/base/row_text_frame.h). None where a
// call's arguments are its own (confinement) or the call names no database.
std::optional<ChildSpec> row_stream_spec(const EngineContext& ctx, const std::optional<std::string>& database) {
  if (!database || ctx.confinement) return std::nullopt;
  return script_duckdb_spec(ctx, *database);
}

// The lines a row stream's script starts with: in memory while the run's database has no file
// yet (a row stream only reads, and nothing can be read from a file that is not there), then the
// row-texts line.
std::string row_stream_script_head(const std::string& database, std::string_view message_column) {
  std::error_code ec;
  std::string head = std::filesystem::exists(database, ec) || ec ? std::string() : std::string(kInMemoryScriptLine);
  return head + row_texts_script_line(message_column);
}

Result<std::string> run_duckdb_cli_call(const EngineContext& ctx, const std::optional<std::string>& database,
                                        std::string_view sql, bool json,
                                        std::optional<std::chrono::steady_clock::duration> time_limit,
                                        CliOutput output) {
  TRY(screen_sql_policy_hook(sql));
  std::error_code ec;
  if (!std::filesystem::exists(ctx.duckdb_bin, ec))
    return config_error(fmt::format("DuckDB engine isn't installed (expected at {}). Open Setup to install it.",
                                    ctx.duckdb_bin.string()));

  TRY_ASSIGN(DuckdbCallMarker marker, DuckdbCallMarker::create());
  std::expected<ChildResult, ChildError> child;
  if (auto stream = output.row_texts ? row_stream_spec(ctx, database) : std::nullopt) {
    const std::string input = row_stream_script_head(*database, *output.row_texts) + marker.script(sql);
    child = run_duckdb_child(std::move(*stream), input, ctx.cancel.get(), time_limit, std::move(output.on_output));
  } else {
    std::vector<std::string> args = duckdb_call_args(database, json, output.open_after_script);
    if (ctx.confinement) {
      TRY_ASSIGN(std::vector<std::string> confine, marker.confine_arguments(*ctx.confinement));
      args.insert(args.end(), confine.begin(), confine.end());
    }
    if (output.row_texts) output.env_set.push_back(fmt::format("{}={}", kRowTextsVariable, *output.row_texts));
    child = run_duckdb_process(ctx.duckdb_bin, args, marker.script(sql), ctx.cancel.get(), time_limit,
                               std::move(output.on_output), output.keep, std::move(output.env_set));
  }
  if (!child) {
    const std::string os_text = os_error_text(child.error().os_error);
    if (child.error().step == ChildStep::Wait) return other_error(os_text);
    return other_error("could not start duckdb: " + os_text);
  }
  if (child->end == ChildEnd::Cancelled) return cancelled_error();
  if (child->end == ChildEnd::TimedOut && time_limit)
    return query_error(fmt::format("DuckDB did not finish within {} ms and was stopped",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(*time_limit).count()));
  if (child->succeeded()) {
    if (!marker.written()) return query_error(unfinished_call_text(ctx.duckdb_bin));
    if (!output.keep) return std::string();
    // Valid output (nearly always) is handed over as it is, not copied.
    if (is_valid_utf8(child->out)) return std::move(child->out);
    return utf8_lossy(child->out);
  }
  std::string err = duckdb_error_message(utf8_lossy(child->err));
  if (child->term_signal != 0) {
    std::string killed = duckdb_killed_text(child->term_signal);
    if (!err.empty()) return query_error(fmt::format("{}: {}", killed, err));
    return query_error(std::move(killed));
  }
  if (!err.empty()) return query_error(std::move(err));
  std::string out = utf8_lossy(output.keep || output.kept_output == nullptr ? child->out : *output.kept_output);
  if (auto t = trim_view(out); !t.empty()) return query_error(std::string(t));
  return query_error("DuckDB CLI exited with an error");
}

}  // namespace

Result<std::string> run_duckdb_cli_within(const EngineContext& ctx, const std::optional<std::string>& database,
                                          std::string_view sql, bool json,
                                          std::optional<std::chrono::steady_clock::duration> time_limit) {
  return run_duckdb_cli_call(ctx, database, sql, json, time_limit, CliOutput{});
}

Result<std::string> run_duckdb_cli_feeding(const EngineContext& ctx, const std::optional<std::string>& database,
                                           std::string_view sql, bool json,
                                           std::function<void(std::string_view)> on_output) {
  return run_duckdb_cli_call(ctx, database, sql, json, std::nullopt, CliOutput{.on_output = std::move(on_output)});
}

Result<void> run_duckdb_row_stream(const EngineContext& ctx, const std::optional<std::string>& database,
                                   std::string_view sql, std::string_view message_column,
                                   std::function<void(std::string_view)> on_output,
                                   const std::string* kept_output) {
  TRY(run_duckdb_cli_call(ctx, database, sql, true, std::nullopt,
                          CliOutput{.on_output = std::move(on_output),
                                    .keep = false,
                                    .kept_output = kept_output,
                                    .open_after_script = true,
                                    .row_texts = std::string(message_column)}));
  return {};
}

std::optional<ParkedChild> park_duckdb_row_stream(const EngineContext& ctx, const std::optional<std::string>& database) {
  auto spec = row_stream_spec(ctx, database);
  if (!spec || holds_parked_child(*spec)) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(ctx.duckdb_bin, ec)) return std::nullopt;
  auto parked = park_child(*spec);
  if (!parked) return std::nullopt;
  return std::move(*parked);
}

ChildSpec script_duckdb_spec(const EngineContext& ctx, const std::filesystem::path& database) {
  std::vector<std::string> args = {database.string(), "-storage-version", "v1.5.0", "-no-init"};
  if (allow_unsigned_extensions()) args.emplace_back("-unsigned");
  args.emplace_back("-bail");
  // DuckDB starts on an in-memory database while it waits for the script, which says whether the
  // session opens the file (kInMemoryScriptLine).
  args.emplace_back("-open-after-script");
  ChildSpec spec;
  spec.program = ctx.duckdb_bin;
  spec.args = std::move(args);
  // The run database lives as long as the run, and what the script commits is in its log: our
  // program need not close it, which takes milliseconds after a large query.
  spec.env_set.push_back(fmt::format("{}={}", kExitUnclosedVariable, database.string()));
  spec.input = ChildInput::Text;
  // A pipe, which a row stream reads its rows from; a run's script prints nothing there that
  // anyone keeps.
  spec.out = ChildOutput::Stream;
  spec.err = ChildOutput::Capture;
  return spec;
}

Result<ParkedChild> park_script_duckdb(const EngineContext& ctx, const std::filesystem::path& database) {
  // The same setup as the whole-run script's process, so that the run takes this child over.
  auto parked = park_child(script_duckdb_spec(ctx, database));
  if (!parked) return other_error("could not start duckdb: " + os_error_text(parked.error().os_error));
  return std::move(*parked);
}

namespace {

Result<std::string> run_duckdb_sql_call(const std::filesystem::path& duckdb_bin,
                                        const std::filesystem::path& database, std::string_view sql,
                                        const std::atomic<bool>* cancel, bool json) {
  TRY(screen_sql_policy_hook(sql));
  // The statement goes on standard input rather than after -c: an argument list is visible to
  // every user of the machine, and these statements may carry credentials. -bail keeps the
  // one-shot meaning of -c: the first failing statement ends the script.
  std::vector<std::string> args = {utf8_lossy(database.string()), "-storage-version", "v1.5.0", "-no-init"};
  if (json) args.emplace_back("-json");
  if (allow_unsigned_extensions()) args.emplace_back("-unsigned");
  args.emplace_back("-bail");
  TRY_ASSIGN(DuckdbCallMarker marker, DuckdbCallMarker::create());
  auto child = run_duckdb_process(duckdb_bin, args, marker.script(sql), cancel);
  if (!child) return query_error("duckdb CLI: " + os_error_text(child.error().os_error));
  if (child->end == ChildEnd::Cancelled) return cancelled_error();
  if (child->succeeded()) {
    if (!marker.written()) return query_error("duckdb statement failed: " + unfinished_call_text(duckdb_bin));
    if (!json) return std::string();
    if (is_valid_utf8(child->out)) return std::move(child->out);
    return utf8_lossy(child->out);
  }
  std::string err = duckdb_error_message(utf8_lossy(child->err));
  if (child->term_signal != 0) {
    std::string killed = duckdb_killed_text(child->term_signal);
    if (err.empty()) return query_error(fmt::format("duckdb statement failed: {}", killed));
    return query_error(
        fmt::format("duckdb statement failed: {}: {}", killed, utf8_prefix(err, 500)));
  }
  return query_error(fmt::format("duckdb statement failed: {}", utf8_prefix(err, 500)));
}

}  // namespace

Result<void> run_duckdb_sql(const std::filesystem::path& duckdb_bin,
                            const std::filesystem::path& database, std::string_view sql,
                            const std::atomic<bool>* cancel) {
  TRY(run_duckdb_sql_call(duckdb_bin, database, sql, cancel, false));
  return {};
}

Result<std::string> run_duckdb_sql_json(const std::filesystem::path& duckdb_bin,
                                        const std::filesystem::path& database, std::string_view sql,
                                        const std::atomic<bool>* cancel) {
  return run_duckdb_sql_call(duckdb_bin, database, sql, cancel, true);
}


DuckdbJsonArrays parse_duckdb_json(std::string_view output) {
  if (trim_view(output).empty()) return {};
  return JsonStreamReader(output).read_all();
}

std::optional<Json> parse_duckdb_json_value(std::string_view text) {
  return JsonStreamReader(text).read_one();
}

std::vector<std::vector<JsonValue>> parse_duckdb_json_result(std::string_view output) {
  return parse_duckdb_json(output).arrays;
}

Result<std::vector<JsonValue>> duckdb_query_json_rows(const EngineContext& ctx,
                                                      const std::optional<std::string>& database,
                                                      std::string_view sql) {
  TRY_ASSIGN(std::string output, run_duckdb_cli(ctx, database, sql, true));
  DuckdbJsonArrays parsed = parse_duckdb_json(output);
  if (parsed.error) return std::unexpected(duckdb_json_error(*parsed.error));
  if (parsed.arrays.empty()) return std::vector<JsonValue>{};
  return std::move(parsed.arrays.front());
}

const std::vector<std::string>& list_duckdb_functions(const EngineContext& ctx) {
  static std::once_flag once;
  static std::vector<std::string> names;
  std::call_once(once, [&] {
    auto output = run_duckdb_cli(ctx, std::nullopt,
                                 "SELECT DISTINCT function_name FROM duckdb_functions() ORDER BY 1;", true);
    if (!output) return;
    auto arrays = parse_duckdb_json_result(*output);
    if (arrays.empty()) return;
    for (const JsonValue& row : arrays.back()) {
      if (!row->is_object()) continue;
      auto it = row->find("function_name");
      if (it != row->end() && it->is_string()) names.push_back(it->get<std::string>());
    }
  });
  return names;
}

}  // namespace sorbel
