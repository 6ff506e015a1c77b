/*
 * Runs a step's Python code over its upstream rows and lands the result as a table. The code is
 * wrapped in a generated script that takes an input and an output path, and a top-level def
 * decides how data travels: as JSON objects passed one by one to process, or as Parquet passed to
 * transform or transform_batches. In the JSON path the C++ side and the wrapper share a convention
 * for decimals, digits as text going in and marked text coming out, so both must change together.
 * Input, output and script files lie at paths derived from the database and the relation, and are
 * removed once Python's result has been taken over.
 */
#include "engine/code/python_step.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/code/code_rows_landing.h"
#include "engine/code/exchange_files.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/python/environment.h"
#include "engine/exec/spill/spill.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/compilers/code/python_compiler.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// What the interpreter may print on standard error before it is stopped: a traceback is far
// smaller, a flood of warnings is not worth holding.
constexpr std::size_t kPythonStderrLimit = 4 * 1024 * 1024;

// Compares text at column 0 only, so an indented method "def transform(" does not match. In "x =
// 1\ndef transform(t):" the first line ends at 5, the search resumes at 6 and finds the prefix
// there. A last line without a line end is tested too.
bool py_line_starts(std::string_view code, std::string_view prefix) {
  std::size_t start = 0;
  while (start <= code.size()) {
    auto nl = code.find('\n', start);
    std::string_view line = code.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.starts_with(prefix)) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

Result<void> write_py_file(const fs::path& path, std::string_view bytes, std::string_view what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing here flushes the buffer, so a full disk is seen by the test below; left to the
  // destructor, that failure would go unnoticed.
  if (out) out.close();
  if (!out) {
    // The stream need not leave a reason in errno, so 0 is reported as EIO instead of as success.
    return query_error(fmt::format("code.python: {}: {}", what, os_error_text(errno ? errno : EIO)));
  }
  return {};
}

std::string joined_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Takes all three paths whether or not each file was made, since removing a missing file is
// harmless, and ignores failures so that they cannot hide the step's own result.
void remove_py_files(const std::array<fs::path, 3>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
  }
}

}  // namespace

// The batch form wins when both functions are defined. The two prefixes cannot be confused, as
// "def transform(" ends in a parenthesis where the other name goes on. Code with neither is taken
// to define process(row), and if it does not, the script fails when it calls it.
PythonMode python_mode(std::string_view code) {
  if (py_line_starts(code, "def transform_batches(")) return PythonMode::Batch;
  if (py_line_starts(code, "def transform(")) return PythonMode::Table;
  return PythonMode::Row;
}

// Builds the row-mode script, with the step's code at module level after the input is loaded and
// before the loop that calls process. A row for which process returns None is left out of the
// output. On the way out a Decimal is written as the marker and its digits, and other values json
// cannot write become their str().
std::string python_row_wrapper(std::string_view code, const std::vector<std::string>& decimal_columns) {
  Json names = Json::array();
  for (const std::string& name : decimal_columns) names.push_back(name);
  // A JSON array of strings also reads as a Python list. It is a named local because the lines
  // below are views, which would dangle on a temporary.
  const std::string decimals = "__decimals = " + json_to_compact(names);
  // __float keeps a number as float only when the float's shortest text has the same value: 0.1
  // stays a float, while 0.12345678901234567890 becomes a Decimal and loses no digits. The
  // marker's backslashes are doubled so that the script holds Python escapes instead of raw zero
  // bytes.
  const std::vector<std::string_view> lines = {
      "import json, sys",
      "from decimal import Decimal as __Decimal",
      "__M = '\\x00DEC\\x00'",
      "def __float(__s):",
      "    __f = float(__s)",
      "    __d = __Decimal(__s)",
      "    return __f if __Decimal(repr(__f)) == __d else __d",
      decimals,
      "__rows = json.load(open(sys.argv[1], encoding='utf-8'), parse_float=__float)",
      "for __row in __rows:",
      "    for __c in __decimals:",
      "        if __row.get(__c) is not None:",
      "            __row[__c] = __Decimal(__row[__c])",
      code,
      "__out = []",
      "for __row in __rows:",
      "    __r = process(__row)",
      "    if __r is not None:",
      "        __out.append(__r)",
      "def __default(__o):",
      "    return __M + str(__o) if isinstance(__o, __Decimal) else str(__o)",
      "with open(sys.argv[2], 'w', encoding='utf-8') as __f:",
      "    json.dump(__out, __f, default=__default)",
  };
  return joined_lines(lines);
}

// Builds the script for both Parquet modes. pyarrow is imported before the step's code runs, so a
// missing package ends in a clear message and exit code 1. In both modes a None result means the
// input is kept, unlike row mode, where None drops the row. A result with to_arrow is converted
// through it, and one without a schema is taken for a pandas frame.
std::string python_vectorized_wrapper(std::string_view code, PythonMode mode) {
  const bool batch = mode == PythonMode::Batch;
  const std::string needs = fmt::format("        'a script defining {} needs pyarrow in ' + sys.executable",
                                        batch ? "transform_batches(batch)" : "transform(table)");
  std::vector<std::string_view> lines = {
      "import sys",
      "try:",
      "    import pyarrow.parquet as __pq",
      "except ImportError:",
      "    sys.stderr.write(",
      needs,
      "        + \"; install it, or define process(row) instead to keep the row-at-a-time mode\")",
      "    raise SystemExit(1)",
      "INPUT_PATH = sys.argv[1]",
      "OUTPUT_PATH = sys.argv[2]",
  };
  if (!batch) {
    // The whole input is one table in memory, and transform is called once, even when it has no
    // rows.
    lines.insert(lines.end(), {
        "__table = __pq.read_table(sys.argv[1])",
        code,
        "__out = transform(__table)",
        "if __out is None:",
        "    __out = __table",
        "if hasattr(__out, 'to_arrow'):",
        "    __out = __out.to_arrow()",
        "elif not hasattr(__out, 'schema'):",
        "    import pyarrow as __pa",
        "    __out = __pa.Table.from_pandas(__out)",
        "__pq.write_table(__out, sys.argv[2])",
    });
  } else {
    // Batches hold at most 65536 rows, so 150000 rows take at least three calls. The writer opens
    // with the schema of the first result, and later results must match it. If no batch arrives,
    // an empty table with the input's schema is written, so the output file still exists for
    // loading.
    lines.insert(lines.end(), {
        "__pf = __pq.ParquetFile(sys.argv[1])",
        code,
        "__writer = None",
        "__rows = 0",
        "import pyarrow as __pa",
        "for __batch in __pf.iter_batches(batch_size=65536):",
        "    __res = transform_batches(__batch)",
        "    if __res is None:",
        "        __res = __batch",
        "    if hasattr(__res, 'to_arrow'):",
        "        __res = __res.to_arrow()",
        "    if isinstance(__res, __pa.RecordBatch):",
        "        __res = __pa.Table.from_batches([__res])",
        "    elif not hasattr(__res, 'schema'):",
        "        __res = __pa.Table.from_pandas(__res)",
        "    if __writer is None:",
        "        __writer = __pq.ParquetWriter(sys.argv[2], __res.schema)",
        "    __writer.write_table(__res)",
        "    __rows += __res.num_rows",
        "if __writer is None:",
        "    __pq.write_table(__pf.schema_arrow.empty_table(), sys.argv[2])",
        "else:",
        "    __writer.close()",
    });
  }
  return joined_lines(lines);
}

namespace {

// Runs `script` with the input and output paths. Errors: the step's texts for a start failure
// and a non-zero exit (the trimmed standard error); Cancelled when the run was stopped, after
// the interpreter and everything it started have been killed.
Result<void> run_python_script(const EngineContext& ctx, const fs::path& script, const fs::path& input,
                               const fs::path& output) {
  ChildSpec spec;
  spec.program = resolve_python_bin();
  // The order is fixed by the wrappers, which read the input path from sys.argv[1] and the output
  // path from sys.argv[2].
  spec.args = {script.string(), input.string(), output.string()};
  spec.input = ChildInput::Null;
  // What the code prints on standard output is dropped; results travel only through the output
  // file, and standard error is kept for the failure text.
  spec.out = ChildOutput::Null;
  spec.err = ChildOutput::Capture;
  spec.err_limit = kPythonStderrLimit;
  ChildWatch watch;
  watch.cancel = ctx.cancel.get();
  auto child = run_child(spec, watch);
  if (!child) {
    return query_error(fmt::format("code.python: cannot run python: {} (install Python 3 or set SORBEL_PYTHON_BIN)",
                                   os_error_text(child.error().os_error)));
  }
  // How the run ended is looked at before its exit status, so that a stop made by the engine is
  // not reported as a failure of the script.
  if (child->end == ChildEnd::Cancelled) return cancelled_error();
  if (child->end == ChildEnd::OutputLimit) {
    return query_error(fmt::format("code.python: the interpreter printed more than {} bytes on standard error",
                                   kPythonStderrLimit));
  }
  if (!child->succeeded()) {
    // Standard error may hold bytes that are not UTF-8, so it is decoded leniently. A signal is
    // named only when nothing was printed, as in "code.python: the interpreter was killed by
    // signal 9".
    std::string err(trim_view(utf8_lossy(child->err)));
    if (err.empty() && child->term_signal != 0)
      err = fmt::format("the interpreter was killed by signal {}", child->term_signal);
    return query_error(fmt::format("code.python: {}", err));
  }
  return {};
}

// The input file's JSON for one value: as the engine writes JSON, but for NaN and the
// infinities, which go as the tokens Python's json reads as those floats.
void append_python_value(std::string& out, const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    const double d = value.get<double>();
    // NaN has to be tested first: it compares false with 0 and would otherwise go out as Infinity.
    out += std::isnan(d) ? "NaN" : (d < 0 ? "-Infinity" : "Infinity");
  } else if (value.is_array()) {
    // Arrays and objects are walked here instead of being passed on whole, because a NaN or an
    // infinity may sit at any depth.
    out += '[';
    bool first = true;
    for (const Json& item : value) {
      if (!first) out += ',';
      first = false;
      append_python_value(out, item);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, it.key());
      out += ':';
      append_python_value(out, it.value());
    }
    out += '}';
  } else {
    append_json_compact(out, value);
  }
}

// A row of the input file: a DECIMAL column's value as the text of its digits, which the
// wrapper makes a decimal.Decimal; every other value as append_python_value writes it.
void append_python_row(std::string& out, const Json& row, const std::vector<std::string>& decimals) {
  if (!row.is_object()) {
    append_python_value(out, row);
    return;
  }
  out += '{';
  bool first = true;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, it.key());
    out += ':';
    const bool decimal = std::find(decimals.begin(), decimals.end(), it.key()) != decimals.end();
    // Digits sent as a JSON string reach Python unrounded: 12.30 in a DECIMAL column "price" goes
    // as "price":"12.30". A value that yields no number text is written like any other, and the
    // wrapper leaves a null as None.
    auto text = decimal ? json_number_text(it.value()) : std::nullopt;
    if (text) append_json_string(out, *text);
    else append_python_value(out, it.value());
  }
  out += '}';
}

// The marker before a decimal.Decimal's text in the output file (the wrapper's __M).
constexpr std::string_view kPythonDecimalMarker{"\0DEC\0", 5};

// Carries the rows through JSON files, with the whole input and the whole output each held in
// memory in turn. The output table is written only after the complete output has been parsed and
// checked, so a script that fails lands no rows.
Result<std::string> run_row_mode(const NativeCall& call, const CodeStepSpec& spec) {
  const EngineContext& ctx = call.ctx;
  const std::string output(call.relation);
  TRY_ASSIGN(auto read, read_typed_rows_or_land_empty(ctx, call.database, spec.upstream, output));
  // With nothing read, the step ends here: no file is written and no interpreter is started.
  if (!read) return fmt::format("code.python: 0 upstream rows -> {}", output);
  std::vector<JsonValue> rows = std::move(read->rows);
  const std::vector<CodeColumn> columns = std::move(read->columns);
  // This one list drives both sides, the quoting of values in the input and the conversion in the
  // wrapper. A column missing from only one of them would reach process as text or fail to keep
  // its digits.
  std::vector<std::string> decimals;
  for (const CodeColumn& c : columns) {
    const std::string upper = ascii_upper(trim_view(c.type));
    if (upper.starts_with("DECIMAL") || upper.starts_with("NUMERIC")) decimals.push_back(c.name);
  }
  const auto files = exchange_file_paths(call.database, output);
  const auto& [in_path, out_path, script_path] = files;

  std::string input = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) input += ',';
    append_python_row(input, *rows[i], decimals);
  }
  input += ']';
  // The rows are now in the text, so they are released before Python starts. The text goes the
  // same way once written; clear alone would keep its capacity, hence the request to shrink.
  rows.clear();
  TRY(write_py_file(in_path, input, "write input"));
  input.clear();
  input.shrink_to_fit();

  // Not a plain TRY, because the exchange files must be removed before the error is returned.
  if (auto written = write_py_file(script_path, python_row_wrapper(spec.code, decimals), "write script"); !written) {
    remove_py_files(files);
    return std::unexpected(written.error());
  }
  if (auto ran = run_python_script(ctx, script_path, in_path, out_path); !ran) {
    remove_py_files(files);
    return std::unexpected(ran.error());
  }
  auto bytes = read_file_bytes(out_path);
  // Saved at once, since removing the files can overwrite errno.
  int read_errno = errno;
  remove_py_files(files);
  if (!bytes) {
    return query_error(fmt::format("code.python: read output: {}", os_error_text(read_errno ? read_errno : ENOENT)));
  }
  // Python writes NaN and the infinities as bare tokens, and integers of any size: read as
  // DuckDB's output is read, every digit kept.
  std::optional<Json> parsed = parse_duckdb_json_value(*bytes);
  if (!parsed) {
    // The first parse only tells that it failed; this second one, run on the failure path alone,
    // supplies the reason.
    DuckdbJsonArrays why = parse_duckdb_json(*bytes);
    return query_error(fmt::format("code.python: parse output: {}",
                                   why.error.value_or("the output is not one JSON value")));
  }
  if (!parsed->is_array()) return query_error("code.python: parse output: the output is not a JSON array");
  std::vector<JsonValue> out_rows;
  for (auto& element : *parsed) {
    // One element that is not an object, such as a list returned by process, fails the step before
    // anything is landed.
    if (!element.is_object())
      return query_error("code.python: parse output: every element of the output array must be an object");
    // Undoes the wrapper's marking: Decimal("1.50") arrives as the marker followed by 1.50 and
    // becomes a number again, where it would otherwise land as text.
    revive_marked_numbers(element, kPythonDecimalMarker);
    out_rows.emplace_back(std::move(element));
  }
  TRY(land_code_rows(ctx, call.database, output, "code.python", columns, out_rows));
  return fmt::format("code.python: transformed {} row(s) into {}", out_rows.size(), output);
}

// Table and batch modes: Parquet both ways, through DuckDB.
Result<std::string> python_transform_script(const NativeCall& call, const CodeStepSpec& spec, PythonMode mode) {
  const EngineContext& ctx = call.ctx;
  const std::string output(call.relation);
  auto files = exchange_file_paths(call.database, output);
  // The array is changed in place before the names are bound to it, so the cleanup below removes
  // the Parquet paths actually used. The script keeps its own name.
  files[0].replace_extension("parquet");
  files[1].replace_extension("parquet");
  const auto& [in_path, out_path, script_path] = files;
  TRY(run_duckdb_cli(ctx, call.database,
                     fmt::format("COPY (SELECT * FROM {}) TO '{}' (FORMAT PARQUET);", quote_ident(spec.upstream),
                                 escape_sql_literal(in_path.string())),
                     false));
  if (auto written = write_py_file(script_path, python_vectorized_wrapper(spec.code, mode), "write script");
      !written) {
    remove_py_files(files);
    return std::unexpected(written.error());
  }
  if (auto ran = run_python_script(ctx, script_path, in_path, out_path); !ran) {
    remove_py_files(files);
    return std::unexpected(ran.error());
  }
  std::error_code ec;
  // A clean exit does not prove that a file was written: step code that calls sys.exit(0) ends the
  // script before the wrapper's write.
  if (!fs::exists(out_path, ec)) {
    remove_py_files(files);
    return query_error("code.python: transform(table) wrote nothing back");
  }
  auto landed = run_duckdb_cli(ctx, call.database,
                               fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM read_parquet('{}');",
                                           quote_ident(output), escape_sql_literal(out_path.string())),
                               false);
  if (!landed) {
    remove_py_files(files);
    return std::unexpected(landed.error());
  }
  // Counted from the landed table, as the script reports no number back.
  const std::uint64_t count = count_table_rows(ctx, call.database, output);
  remove_py_files(files);
  return fmt::format("code.python: transformed {} row(s) into {} (vectorized)", count, output);
}

}  // namespace

// Tests for a cancel before the settings are read, so a run already stopped starts no query and no
// interpreter.
Result<std::string> run_python_transform(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  TRY_ASSIGN(CodeStepSpec spec, code_step_spec_from_json(*call.settings));
  PythonMode mode = python_mode(spec.code);
  if (mode == PythonMode::Row) return run_row_mode(call, spec);
  return python_transform_script(call, spec, mode);
}

}  // namespace sorbel
