#pragma once
// What a stage that reads one file reader is, declared by the code that writes the reader's
// SELECT, so that the run decides how to count it, which file a text scan reads and which read
// it may replace from the declaration rather than from the SQL's text. A builder writes the
// SELECT through scan_select, which declares it; the stage's compiler keeps the declaration
// only when the SELECT it was made for is the stage's whole view (PlanStage::scan).
//
// Declarations are collected on the compiling thread as stage_reach.h's are: compile_node_stage
// opens a ScanScope for the node. Outside a scope (SQL built for a preview, an export, a check)
// a declaration goes nowhere.

#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

enum class ScanReader { Csv, Json, Parquet };

struct StageScan {
  ScanReader reader = ScanReader::Csv;
  std::string function;   // the table function as the SELECT calls it: "read_csv_auto"
  std::string file;       // the one file, pattern or URL it reads, as declared (file_literal)
  std::string arguments;  // the call's arguments as written, the file's literal first
  std::string select;     // "SELECT <columns> FROM <function>(<arguments>)", as written
  // The reader guesses the columns' types from the file (no declared columns, auto detection on).
  bool guesses_types = false;
  // "SELECT * FROM" a text reader (CSV, JSON): a count costs a parse of the whole file.
  bool text_scan = false;
  // A count of it reads the files' footers only, never a column (Parquet, "*" or plain names).
  bool metadata_counted = false;
  bool operator==(const StageScan&) const = default;
};

// Collects the scans declared on this thread while it lives into `into` (appended). Scopes
// nest: an inner one collects for itself, and the outer one resumes when it ends.
class ScanScope {
 public:
  explicit ScanScope(std::vector<StageScan>& into);
  ~ScanScope();
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;

 private:
  std::vector<StageScan>* previous_;
};

// The SELECT of `columns` ("*", or quoted names joined by ", ") from `function` over
// `arguments` (the file's literal, written by file_literal, then the options), declared as a
// scan of `file` by `reader`: a text scan when `columns` is "*" and the reader is a text
// reader, counted from metadata when the reader is Parquet.
std::string scan_select(ScanReader reader, std::string_view function, std::string_view columns,
                        std::string_view file, std::string_view arguments, bool guesses_types);

// The scan scan_select declares, without declaring it: for a compiler that makes the stage's
// view itself (declare_view_scan).
StageScan file_scan(ScanReader reader, std::string_view function, std::string_view columns,
                    std::string_view file, std::string_view arguments, bool guesses_types);

// "csv", "json" or "parquet".
std::string_view scan_reader_name(ScanReader reader);

}  // namespace sorbel
