#include "duckdb-shell/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/base/bridge_module.h"
#include "engine/base/duckdb_capi.h"
#include "engine/base/extension_downloads.h"
#include "duckdb-shell/confinement.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/process/usable_processors.h"
#include "engine/base/unclosed_exit.h"
#include "duckdb-shell/functions/spatial/gdal_bridge/gdal_bridge.h"
#include "duckdb-shell/functions/spatial/gdal_copy.h"
#include "duckdb-shell/functions/spatial/geometry_bridge/geometry_bridge.h"
#include "duckdb-shell/error_location.h"
#include "duckdb-shell/json_output.h"
#include "duckdb-shell/ordered_chunk_writer.h"
#include "duckdb-shell/row_text_output.h"
#include "duckdb-shell/functions/sorbel_functions.h"
#include "engine/base/row_text_frame.h"
#include "engine/base/sql/failure_detail.h"
#include "engine/base/sql/kept_parquet.h"
#include "engine/base/json/text.h"
#include "duckdb-shell/statement_splitter.h"
#include "engine/base/text.h"

namespace sorbel::shell {
namespace {

// The engine's markers: a COPY of one constant row into a JSON file, which proves that the
// script reached it. DuckDB's COPY of such a row costs a pipeline, its threads and a writer,
// about 2 ms each; these are written here with the very bytes DuckDB writes (the process's write
// confinement holds for them alike). Any other COPY, and any marker whose file cannot be written
// here, goes to DuckDB.
struct MarkerCopy {
  std::string path;
  std::string_view bytes;
};

std::optional<MarkerCopy> constant_marker_copy(std::string_view text) {
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == ';'))
    text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  struct Form {
    std::string_view head;
    std::string_view bytes;
  };
  static constexpr Form kForms[] = {
      {"COPY (SELECT NULL AS _sorbel_r) TO '", "{\"_sorbel_r\":null}\n"},
      {"COPY (SELECT 1 AS _sorbel_done) TO '", "{\"_sorbel_done\":1}\n"},
  };
  constexpr std::string_view kTail = "' (FORMAT 'json', ARRAY false)";
  for (const Form& form : kForms) {
    if (!text.starts_with(form.head) || !text.ends_with(kTail)) continue;
    const std::string_view literal = text.substr(form.head.size(), text.size() - form.head.size() - kTail.size());
    MarkerCopy out{std::string(), form.bytes};
    for (std::size_t i = 0; i < literal.size(); ++i) {
      if (literal[i] == '\'') {
        if (i + 1 >= literal.size() || literal[i + 1] != '\'') return std::nullopt;
        ++i;
      }
      out.path += literal[i];
    }
    if (out.path.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// A marker folder that holds a file named "marks" takes the null-count markers as lines of that
// one file (the marker's file name and a newline, appended in one write) instead of a file each:
// creating a file costs the kernel more than the rest of the marker. The file stays open for the
// next marker into the same folder.
constexpr std::string_view kMarkLogName = "marks";

struct MarkLog {
  std::string folder;
  int fd = -1;  // -1: the folder has no log
  ~MarkLog() {
    if (fd >= 0) ::close(fd);
  }
};

// True when the marker is in its folder's log; false when the folder has none (or the write
// failed), and the marker is written as its own file.
bool append_to_mark_log(const MarkerCopy& marker) {
  static MarkLog log;
  const std::size_t slash = marker.path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= marker.path.size()) return false;
  const std::string_view folder = std::string_view(marker.path).substr(0, slash);
  if (log.folder != folder) {
    if (log.fd >= 0) ::close(log.fd);
    log.folder = std::string(folder);
    const std::string path = log.folder + "/" + std::string(kMarkLogName);
    log.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (log.fd >= 0 && (::fstat(log.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(log.fd);
      log.fd = -1;
    }
  }
  if (log.fd < 0) return false;
  const std::string line = marker.path.substr(slash + 1) + "\n";
  while (true) {
    const ssize_t n = ::write(log.fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(line.size());
  }
}

bool write_marker_file(const MarkerCopy& marker) {
  if (marker.bytes == std::string_view("{\"_sorbel_r\":null}\n") && append_to_mark_log(marker)) return true;
  const int fd = ::open(marker.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::string_view rest = marker.bytes;
  bool ok = true;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}


constexpr std::size_t kFlushBytes = 1 << 20;
// The first writes of a result are smaller: a reader that works on the rows as they come (a
// sink publishing them) starts on the first ones instead of waiting for a full buffer.
constexpr std::size_t kFirstFlushBytes = 32 << 10;
// Threads that print row texts: a few keep pace with what DuckDB hands over.
constexpr std::size_t kRowTextWorkers = 4;
// DuckDB's error excerpt shows a few dozen columns of the line before the error, so blanks
// standing for script text further back than this on the statement's line never change it.
constexpr std::size_t kLineHeadColumns = 256;

// Buffers standard output so that large results leave in big writes.
class Output {
 public:
  explicit Output(std::FILE* file) : file_(file) { buffer_.reserve(kFlushBytes + 4096); }
  ~Output() { flush(); }
  std::string& buffer() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() < flush_bytes_) return;
    flush();
    flush_bytes_ = std::min(flush_bytes_ * 2, kFlushBytes);
  }
  void flush() {
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    buffer_.clear();
    std::fflush(file_);
  }
  // After a statement: what it printed goes out, and the next result starts with small writes.
  void end_result() {
    flush();
    flush_bytes_ = kFirstFlushBytes;
  }

 private:
  std::FILE* file_;
  std::string buffer_;
  std::size_t flush_bytes_ = kFirstFlushBytes;
};

struct DatabaseCloser {
  void operator()(_duckdb_database* db) const { duckdb_close(&db); }
};
struct ConnectionCloser {
  void operator()(_duckdb_connection* c) const { duckdb_disconnect(&c); }
};
struct ConfigCloser {
  void operator()(_duckdb_config* c) const { duckdb_destroy_config(&c); }
};
struct PreparedCloser {
  void operator()(_duckdb_prepared_statement* p) const { duckdb_destroy_prepare(&p); }
};
struct ExtractedCloser {
  void operator()(_duckdb_extracted_statements* e) const { duckdb_destroy_extracted(&e); }
};
struct ChunkCloser {
  void operator()(_duckdb_data_chunk* c) const { duckdb_destroy_data_chunk(&c); }
};
using Database = std::unique_ptr<_duckdb_database, DatabaseCloser>;
using Connection = std::unique_ptr<_duckdb_connection, ConnectionCloser>;
using Config = std::unique_ptr<_duckdb_config, ConfigCloser>;
using Prepared = std::unique_ptr<_duckdb_prepared_statement, PreparedCloser>;
using Extracted = std::unique_ptr<_duckdb_extracted_statements, ExtractedCloser>;
using Chunk = std::unique_ptr<_duckdb_data_chunk, ChunkCloser>;

class Result {
 public:
  Result() = default;
  ~Result() { duckdb_destroy_result(&result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  duckdb_result* get() { return &result_; }

 private:
  duckdb_result result_{};
};

class LogicalType {
 public:
  explicit LogicalType(duckdb_logical_type type) : type_(type) {}
  ~LogicalType() {
    if (type_) duckdb_destroy_logical_type(&type_);
  }
  LogicalType(const LogicalType&) = delete;
  LogicalType& operator=(const LogicalType&) = delete;
  duckdb_logical_type get() const { return type_; }

 private:
  duckdb_logical_type type_;
};

// Takes the next word (letters, digits, "_", or a quoted name) of `rest`, lower-cased.
std::string next_word(std::string_view& rest) {
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return {};
  if (rest.front() == '\'' || rest.front() == '"') {
    char quote = rest.front();
    auto close = rest.find(quote, 1);
    if (close == std::string_view::npos) return {};
    std::string word = ascii_lower(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    return word;
  }
  std::size_t n = 0;
  while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) ++n;
  std::string word = ascii_lower(rest.substr(0, n));
  rest.remove_prefix(n);
  return word;
}

// The extension named by "[FORCE] INSTALL name [FROM repository]", or nothing for any other statement.
std::optional<std::string> install_target(std::string_view text) {
  std::string_view rest = text;
  std::string word = next_word(rest);
  if (word == "force") word = next_word(rest);
  if (word != "install") return std::nullopt;
  std::string name = next_word(rest);
  if (name.empty()) return std::nullopt;
  std::string after = next_word(rest);
  if (!after.empty() && after != "from") return std::nullopt;
  if (after == "from") {
    next_word(rest);
    if (!next_word(rest).empty()) return std::nullopt;
  }
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) return std::nullopt;
  return name;
}

extern "C" char* duckdb_geometry_type_get_crs(duckdb_logical_type type);

// "LOAD sorbel_geometry": the statement that asks for our geometry layer instead of an extension.
bool is_geometry_layer_load(std::string_view text) {
  std::string_view rest = text;
  if (next_word(rest) != "load" || next_word(rest) != "sorbel_geometry") return false;
  while (!rest.empty() && (is_ascii_space(rest.front()) || rest.front() == ';')) rest.remove_prefix(1);
  return rest.empty();
}

// Whether the statement calls a function named ST_... or sorbel_crs_unit: a name starting at a
// character that cannot be part of an identifier, followed by "(" after optional blanks.
bool mentions_geometry_function(std::string_view text) {
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = 0; at + 3 < text.size(); ++at) {
    const char c0 = text[at];
    if ((c0 != 's' && c0 != 'S') || (at > 0 && ident(text[at - 1]))) continue;
    const bool st = (text[at + 1] == 't' || text[at + 1] == 'T') && text[at + 2] == '_';
    const bool unit = !st && ascii_lower(text.substr(at, 15)) == "sorbel_crs_unit";
    if (!st && !unit) continue;
    std::size_t end = at + (st ? 3 : 15);
    while (end < text.size() && ident(text[end])) ++end;
    while (end < text.size() && is_ascii_space(text[end])) ++end;
    if (end < text.size() && text[end] == '(') return true;
  }
  return false;
}

// Whether the statement calls the function `name` (lower case): the name, in any case, at a
// character that cannot be part of an identifier, then "(" after optional blanks.
bool calls_function(std::string_view text, std::string_view name) {
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = 0; at + name.size() < text.size(); ++at) {
    if ((at > 0 && ident(text[at - 1])) || ascii_lower(text.substr(at, name.size())) != name) continue;
    std::size_t end = at + name.size();
    while (end < text.size() && is_ascii_space(text[end])) ++end;
    if (end < text.size() && text[end] == '(') return true;
  }
  return false;
}

class Session {
 public:
  Session(const ShellOptions& options, std::FILE* out, std::FILE* err) : options_(options), out_(out), err_(err) {}

  bool open() { return open_at(options_.database, std::nullopt); }

  // Starts a session whose script comes later, on a database file another process may hold
  // until then: DuckDB itself starts now, on an in-memory database, with the file's own settings
  // (its folder for temporary files), and the file is attached once the script is in
  // (attach_database), so that only the opening of the file waits for the script. False, with
  // nothing started, where the session cannot start so (it then opens the usual way): a confined
  // session, which checks the file before DuckDB starts, no file, or a file whose database
  // name DuckDB keeps for itself.
  bool start_before_database() {
    if (options_.confine || !attachable_later(options_.database)) return false;
    attach_later_ = true;
    return open_at(":memory:", options_.database + ".tmp");
  }

  // Attaches the file of start_before_database and makes it the session's only database, as
  // if it had been opened: DuckDB names it as it names an opened file, statements without a
  // database name go to it, and the in-memory database is gone. DuckDB's error, as the opening
  // reports it, when the file cannot be attached.
  bool attach_database() {
    std::string path_literal = "'";
    for (char c : options_.database) path_literal += c == '\'' ? std::string("''") : std::string(1, c);
    path_literal += "'";
    std::string error;
    if (!run_quietly("ATTACH " + path_literal, &error)) {
      report(error);
      return false;
    }
    std::vector<std::string> names;
    {
      Result result;
      if (duckdb_query(conn_.get(),
                       "SELECT database_name FROM duckdb_databases() WHERE NOT internal AND database_name <> 'memory'",
                       result.get()) == DuckDBSuccess) {
        while (Chunk chunk{duckdb_fetch_chunk(*result.get())}) {
          duckdb_vector column = duckdb_data_chunk_get_vector(chunk.get(), 0);
          for (idx_t row = 0, n = duckdb_data_chunk_get_size(chunk.get()); row < n; ++row)
            names.emplace_back(string_at(column, row));
        }
      }
    }
    if (names.size() != 1) {
      report("Error: the attached database could not be found");
      return false;
    }
    const std::string& name = names.front();
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    if (!run_quietly("USE " + quoted, &error) || !run_quietly("DETACH \"memory\"", &error)) {
      report(error);
      return false;
    }
    return true;
  }

  bool attaches_later() const { return attach_later_; }

 private:
  // Whether a file can be attached in place of opening it: DuckDB names the database after the
  // file's name up to its first dot, and "memory", "system" and "temp" are taken.
  static bool attachable_later(std::string_view path) {
    if (path.empty() || path.starts_with(":memory:")) return false;
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    const std::string lowered = ascii_lower(name);
    return !lowered.empty() && lowered != "memory" && lowered != "system" && lowered != "temp";
  }

  // Runs a statement of the session's own; DuckDB's error in `error` when it fails.
  bool run_quietly(const std::string& sql, std::string* error) {
    Result result;
    if (duckdb_query(conn_.get(), sql.c_str(), result.get()) == DuckDBSuccess) return true;
    const char* text = duckdb_result_error(result.get());
    *error = text ? text : "Error: " + sql + " failed";
    return false;
  }

  // Opens DuckDB on `path`; `temporary_directory`, when given, is the folder for its temporary
  // files.
  bool open_at(const std::string& path, const std::optional<std::string>& temporary_directory) {
    if (options_.confine && !confine()) return false;
    duckdb_config raw_config = nullptr;
    if (duckdb_create_config(&raw_config) != DuckDBSuccess) {
      report("Error: could not create the database configuration");
      return false;
    }
    Config config(raw_config);
    if (options_.storage_version &&
        duckdb_set_config(raw_config, "storage_compatibility_version", options_.storage_version->c_str()) !=
            DuckDBSuccess) {
      report(fmt::format("Error: invalid storage version: {}", *options_.storage_version));
      return false;
    }
    // DuckDB takes a thread per core of the host; a process held to fewer processors (an
    // affinity mask, a container's CPU quota) gets as many threads as it may use, and memory
    // that follows them. A script's own "PRAGMA threads" still decides.
    if (const std::uint32_t usable = usable_processors(); usable < std::thread::hardware_concurrency() &&
        duckdb_set_config(raw_config, "threads", std::to_string(usable).c_str()) != DuckDBSuccess) {
      report("Error: could not set threads");
      return false;
    }
    // Automatic installation stays off unless the user opted in, whatever the script says
    // first: a session that forgot to turn it off would fetch native code from the network.
    for (const DuckdbOption& option : duckdb_no_download_options()) {
      if (duckdb_set_config(raw_config, option.name, option.value) != DuckDBSuccess) {
        report(fmt::format("Error: could not set {}", option.name));
        return false;
      }
    }
    if (options_.allow_unsigned &&
        duckdb_set_config(raw_config, "allow_unsigned_extensions", "true") != DuckDBSuccess) {
      report("Error: could not allow unsigned extensions");
      return false;
    }
    if (temporary_directory &&
        duckdb_set_config(raw_config, "temp_directory", temporary_directory->c_str()) != DuckDBSuccess) {
      report("Error: could not set temp_directory");
      return false;
    }
    duckdb_database raw_db = nullptr;
    char* open_error = nullptr;
    if (duckdb_open_ext(path.c_str(), &raw_db, raw_config, &open_error) != DuckDBSuccess) {
      report(open_error ? std::string(open_error)
                        : fmt::format("Error: unable to open database \"{}\"", options_.database));
      if (open_error) duckdb_free(open_error);
      if (raw_db) duckdb_close(&raw_db);
      return false;
    }
    db_.reset(raw_db);
    duckdb_connection raw_conn = nullptr;
    if (duckdb_connect(raw_db, &raw_conn) != DuckDBSuccess) {
      report(fmt::format("Error: could not connect to database \"{}\"", options_.database));
      return false;
    }
    conn_.reset(raw_conn);
    if (const FileConfinement* confinement = session_confinement()) {
      Result settings;
      if (duckdb_query(raw_conn, confinement_settings_sql(*confinement).c_str(), settings.get()) != DuckDBSuccess) {
        const char* error = duckdb_result_error(settings.get());
        report(fmt::format("Error: the session could not be held to its files: {}", error ? error : "unknown"));
        return false;
      }
    }
    // Functions of our own stand in for extensions that cannot be loaded here; a refusal only
    // leaves them out.
    (void)register_sorbel_functions(raw_conn);
    return true;
  }

 public:
  // Reads the confinement file, holds this process's writes to its private folder and keeps the
  // lists for the settings and the program's own readers; a database file must be one of them.
  bool confine() {
    auto confinement = read_confinement_file(*options_.confine);
    if (!confinement) {
      report(confinement.error());
      return false;
    }
    if (auto held = restrict_writes_to(confinement->writable); !held) {
      report(held.error());
      return false;
    }
    set_session_confinement(std::move(*confinement));
    if (options_.database != ":memory:")
      if (auto refused = confined_open_refusal(options_.database)) {
        report(*refused);
        return false;
      }
    return true;
  }

  int run(std::string_view script) {
    bool failed = false;
    const std::vector<ScriptStatement> statements = split_statements(script);
    for (std::size_t i = 0; i < statements.size(); ++i) {
      // The detail of a failure is skipped after a statement that succeeded.
      if (is_on_failure_statement(statements[i].text)) continue;
      std::size_t detail_end = i + 1;
      while (detail_end < statements.size() && is_on_failure_statement(statements[detail_end].text)) ++detail_end;
      bool ok = detail_end == i + 1 ? run_statement(statements[i])
                                    : run_with_failure_detail(statements, i, detail_end);
      out_.end_result();
      if (!ok) {
        failed = true;
        if (options_.bail) break;
      }
    }
    return failed ? 1 : 0;
  }

 private:
  // A statement's error from DuckDB, its line pointer moved to where the statement stands in
  // the script.
  void report_statement_error(const char* error) {
    report(error ? place_error_message(error, place_) : std::string("Error: the statement failed"));
  }

  // Runs statements[at], and when it fails the statements marked as its failure's detail
  // (failure_detail.h) after it, up to `end`: the first of them that fails reports its error
  // in place of the statement's own. They print nothing.
  bool run_with_failure_detail(const std::vector<ScriptStatement>& statements, std::size_t at, std::size_t end) {
    std::string own;
    held_report_ = &own;
    const bool ok = run_statement(statements[at]);
    held_report_ = nullptr;
    if (ok) return true;
    for (std::size_t k = at + 1; k < end; ++k) {
      place_ = StatementPlace{.first_line = 1, .lines_before = statements[k].line};
      const std::string text(statements[k].text);
      Result result;
      if (duckdb_query(conn_.get(), text.c_str(), result.get()) != DuckDBSuccess) {
        report_statement_error(duckdb_result_error(result.get()));
        return false;
      }
    }
    report(own);
    return false;
  }

  void report(std::string_view message) {
    if (held_report_) {
      if (!held_report_->empty()) *held_report_ += '\n';
      *held_report_ += message;
      return;
    }
    out_.flush();
    std::fwrite(message.data(), 1, message.size(), err_);
    std::fputc('\n', err_);
    std::fflush(err_);
  }

  // Extensions linked into the library: installing them needs no download and must not
  // fail where there is no network.
  const std::set<std::string>& builtin_extensions() {
    if (builtin_) return *builtin_;
    builtin_.emplace();
    duckdb_prepared_statement raw = nullptr;
    duckdb_prepare(conn_.get(),
                   "SELECT lower(extension_name) FROM duckdb_extensions() WHERE install_mode = 'STATICALLY_LINKED'",
                   &raw);
    Prepared prepared(raw);
    Result result;
    if (raw && duckdb_execute_prepared_streaming(raw, result.get()) == DuckDBSuccess) {
      while (Chunk chunk{duckdb_fetch_chunk(*result.get())}) {
        duckdb_vector names = duckdb_data_chunk_get_vector(chunk.get(), 0);
        for (idx_t row = 0, n = duckdb_data_chunk_get_size(chunk.get()); row < n; ++row) {
          builtin_->emplace(string_at(names, row));
        }
      }
    }
    return *builtin_;
  }

  // Whether DuckDB's spatial extension is installed (or built in), asked once.
  bool spatial_installed() {
    if (spatial_installed_) return *spatial_installed_;
    spatial_installed_ = false;
    duckdb_prepared_statement raw = nullptr;
    duckdb_prepare(conn_.get(), "SELECT count(*) FROM duckdb_extensions() WHERE extension_name = 'spatial' AND installed",
                   &raw);
    Prepared prepared(raw);
    Result result;
    if (raw && duckdb_execute_prepared_streaming(raw, result.get()) == DuckDBSuccess) {
      while (Chunk chunk{duckdb_fetch_chunk(*result.get())}) {
        auto* count = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk.get(), 0)));
        if (duckdb_data_chunk_get_size(chunk.get()) > 0) spatial_installed_ = count[0] > 0;
      }
    }
    return *spatial_installed_;
  }

  // COPY ... (FORMAT GDAL): the query's rows written through the GDAL bridge, its columns
  // other than numbers, booleans, texts and geometries cast to text first.
  bool run_gdal_copy(const GdalCopy& copy) {
    auto fail = [&](const std::string& why) {
      // A run writes the file into a hidden partial folder beside it: the message names the file.
      report(fmt::format("Error: COPY to '{}' (GDAL {}): {}", partial_set_target(copy.path).string(), copy.driver, why));
      return false;
    };
    if (!geometry_loaded_ && !load_geometry_layer()) return false;
    auto table = bridge_table<GdalBridge>("gdal");
    if (!table) return fail(table.error().message());
    duckdb_prepared_statement raw = nullptr;
    if (duckdb_prepare(conn_.get(), copy.query.c_str(), &raw) != DuckDBSuccess) {
      Prepared bad(raw);
      return fail(raw ? duckdb_prepare_error(raw) : "the query cannot be prepared");
    }
    Prepared probe(raw);
    const idx_t count = duckdb_prepared_statement_column_count(raw);
    std::vector<std::string> names;
    std::vector<int> types;
    std::string select, crs;
    for (idx_t i = 0; i < count; ++i) {
      const char* name = duckdb_prepared_statement_column_name(raw, i);
      names.emplace_back(name ? name : "");
      duckdb_free(const_cast<char*>(name));
      LogicalType type(duckdb_prepared_statement_column_logical_type(raw, i));
      int id = static_cast<int>(duckdb_get_type_id(type.get()));
      std::string quoted = "\"";
      for (char c : names.back()) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += "\"";
      if (id == 40 && crs.empty() && std::find(types.begin(), types.end(), 40) == types.end()) {
        if (char* text = duckdb_geometry_type_get_crs(type.get())) {
          crs = text;
          duckdb_free(text);
        }
      }
      const bool kept = id == 1 || (id >= 2 && id <= 8) || id == 10 || id == 11 || id == 17 || id == 40;
      if (!kept) id = 17;
      select += (select.empty() ? "" : ", ") + (kept ? quoted : fmt::format("CAST({0} AS VARCHAR) AS {0}", quoted));
      types.push_back(id);
    }
    std::vector<const char*> name_ptrs;
    for (const std::string& n : names) name_ptrs.push_back(n.c_str());
    const std::string wrapped = fmt::format("SELECT {} FROM ({}) __gdal_rows", select.empty() ? "*" : select, copy.query);
    duckdb_prepared_statement raw_rows = nullptr;
    duckdb_prepare(conn_.get(), wrapped.c_str(), &raw_rows);
    Prepared rows(raw_rows);
    Result result;
    if (!raw_rows || duckdb_execute_prepared_streaming(raw_rows, result.get()) != DuckDBSuccess)
      return fail(raw_rows && duckdb_result_error(result.get()) ? duckdb_result_error(result.get()) : "the query failed");
    std::string error;
    void* writer = (*table)->open_writer(copy.path.c_str(), copy.driver.c_str(), copy.layer_options.c_str(),
                                         static_cast<int>(count), name_ptrs.data(), types.data(), crs.c_str(), &error);
    if (!writer) return fail(error);
    bool ok = true;
    while (Chunk chunk{duckdb_fetch_chunk(*result.get())}) {
      if (duckdb_data_chunk_get_size(chunk.get()) == 0) break;
      if (!(*table)->write_chunk(writer, chunk.get(), &error)) {
        ok = false;
        break;
      }
    }
    if (const char* e = duckdb_result_error(result.get()); ok && e && *e) {
      ok = false;
      error = e;
    }
    std::string close_error;
    const bool closed = (*table)->close_writer(writer, &close_error);
    if (!ok) return fail(error);
    if (!closed) return fail(close_error);
    return true;
  }

  // A COPY to Parquet whose geometry columns carry a CRS other than PROJJSON, as the same COPY
  // with each such column stamped with its CRS written as PROJJSON (by PROJ, through the
  // geometry layer), so that DuckDB can write the GeoParquet metadata. Nothing when no column
  // needs it or the query does not prepare (DuckDB then reports it as the statement runs);
  // `error` filled when a CRS cannot be written as PROJJSON.
  // `raw` is the query prepared.
  std::optional<std::string> parquet_crs_statement(const ParquetCopy& copy, duckdb_prepared_statement raw,
                                                   std::string& error) {
    std::string replaced;
    for (idx_t i = 0, n = duckdb_prepared_statement_column_count(raw); i < n; ++i) {
      LogicalType type(duckdb_prepared_statement_column_logical_type(raw, i));
      if (static_cast<int>(duckdb_get_type_id(type.get())) != 40) continue;  // GEOMETRY
      std::string crs;
      if (char* text = duckdb_geometry_type_get_crs(type.get())) {
        crs = text;
        duckdb_free(text);
      }
      if (trim_view(crs).empty() || trim_view(crs).starts_with('{')) continue;
      const char* raw_name = duckdb_prepared_statement_column_name(raw, i);
      const std::string name = raw_name ? raw_name : "";
      duckdb_free(const_cast<char*>(raw_name));
      if (!geometry_loaded_ && !load_geometry_layer()) {
        error = "the geometry layer could not be loaded";
        return std::nullopt;
      }
      auto table = bridge_table<GeometryBridge>("geometry");
      std::string projjson, why;
      if (!table) {
        error = table.error().message();
        return std::nullopt;
      }
      if (!(*table)->crs_projjson(crs.c_str(), &projjson, &why)) {
        error = fmt::format("the CRS of column \"{}\" cannot be written as the PROJJSON GeoParquet needs: {}", name, why);
        return std::nullopt;
      }
      std::string quoted = "\"";
      for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += "\"";
      std::string literal = "'";
      for (char c : projjson) literal += c == '\'' ? std::string("''") : std::string(1, c);
      literal += "'";
      replaced += fmt::format("{}ST_SetCRS({}, {}) AS {}", replaced.empty() ? "" : ", ", quoted, literal, quoted);
    }
    if (replaced.empty()) return std::nullopt;
    // The query goes on lines of its own, so that a comment ending it cannot hide the rest.
    return fmt::format("COPY (SELECT * REPLACE ({}) FROM (\n{}\n) AS sorbel_parquet_rows){}", replaced, copy.query,
                       copy.target);
  }

  // Whether DuckDB's Parquet writer may change a value of a column of the type `id`: the types
  // of kParquetChangedTypeWords, and the nested types, whose members are left to
  // parquet_exact_columns_sql to judge on their type text.
  static bool parquet_may_change(duckdb_type id) {
    switch (id) {
      case DUCKDB_TYPE_INTERVAL:
      case DUCKDB_TYPE_HUGEINT:
      case DUCKDB_TYPE_UHUGEINT:
      case DUCKDB_TYPE_TIME_TZ:
      case DUCKDB_TYPE_LIST:
      case DUCKDB_TYPE_STRUCT:
      case DUCKDB_TYPE_MAP:
      case DUCKDB_TYPE_UNION:
      case DUCKDB_TYPE_ARRAY:
        return true;
      default:
        return false;
    }
  }

  // The one text `sql` answers: nothing for NULL or no row. False after reporting an error.
  bool query_one_text(const std::string& sql, std::optional<std::string>& text) {
    Result result;
    if (duckdb_query(conn_.get(), sql.c_str(), result.get()) != DuckDBSuccess) {
      report_statement_error(duckdb_result_error(result.get()));
      return false;
    }
    while (Chunk chunk{duckdb_fetch_chunk(*result.get())}) {
      if (duckdb_data_chunk_get_size(chunk.get()) == 0) break;
      duckdb_vector column = duckdb_data_chunk_get_vector(chunk.get(), 0);
      uint64_t* validity = duckdb_vector_get_validity(column);
      if (!validity || duckdb_validity_row_is_valid(validity, 0)) text = string_at(column, 0);
      break;
    }
    return true;
  }

  // The target of a COPY (" TO '...' (...)") with the kept types `kept_json` added to its
  // options as the file's key/value metadata.
  static std::string with_kept_types_option(std::string_view target, std::string_view kept_json) {
    std::string literal = "'";
    for (char c : kept_json) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    const std::string option = fmt::format("KV_METADATA {{'{}': {}}}", kKeptTypesKey, literal);
    std::size_t end = target.size();
    while (end > 0 && (target[end - 1] == ';' || is_ascii_space(target[end - 1]))) --end;
    if (end > 0 && target[end - 1] == ')')
      return fmt::format("{}, {}{}", target.substr(0, end - 1), option, target.substr(end - 1));
    return fmt::format("{} ({}){}", target.substr(0, end), option, target.substr(end));
  }

  // A COPY to Parquet as this program runs it: a query marked kParquetExactMark whose columns'
  // types Parquet may change written through the select list that keeps every value (set by
  // parquet_exact_columns_sql, run here first), and the geometry CRS stamped where the spatial
  // extension is not installed (parquet_crs_statement). One preparation of the query answers
  // both. Nothing when the statement runs as it stands; false after reporting an error.
  bool parquet_copy_statement(ParquetCopy copy, std::optional<std::string>& statement) {
    const bool exact = trim_view(copy.query).starts_with(trim_view(kParquetExactMark));
    if (!exact && spatial_installed()) return true;
    duckdb_prepared_statement raw = nullptr;
    const bool prepared_ok = duckdb_prepare(conn_.get(), copy.query.c_str(), &raw) == DuckDBSuccess;
    Prepared probe(raw);
    // DuckDB reports a query that does not prepare as the statement runs.
    if (!prepared_ok) return true;
    bool changed = false;
    bool geometry = false;
    for (idx_t i = 0, n = duckdb_prepared_statement_column_count(raw); i < n; ++i) {
      LogicalType type(duckdb_prepared_statement_column_logical_type(raw, i));
      const duckdb_type id = duckdb_get_type_id(type.get());
      changed = changed || (exact && parquet_may_change(id));
      geometry = geometry || id == DUCKDB_TYPE_GEOMETRY;
    }
    // Only a geometry column has a CRS to stamp: the extensions are asked about then alone.
    const bool stamp = geometry && !spatial_installed();
    if (changed) {
      Result set;
      if (duckdb_query(conn_.get(), parquet_exact_columns_sql(copy.query).c_str(), set.get()) != DuckDBSuccess) {
        report_statement_error(duckdb_result_error(set.get()));
        return false;
      }
      // The columns the form changes are recorded in the file, so that an engine read restores them.
      std::optional<std::string> kept;
      if (!query_one_text(parquet_exact_kept_types_sql(copy.query), kept)) return false;
      if (kept && *kept != "{}") copy.target = with_kept_types_option(copy.target, *kept);
      copy.query = parquet_exact_select_sql(copy.query, "");
      statement = fmt::format("COPY ({}){}", copy.query, copy.target);
      if (!stamp) return true;
      probe.reset();
      raw = nullptr;
      if (duckdb_prepare(conn_.get(), copy.query.c_str(), &raw) != DuckDBSuccess) {
        Prepared bad(raw);
        return true;
      }
      probe.reset(raw);
    }
    if (!stamp) return true;
    std::string error;
    if (auto stamped = parquet_crs_statement(copy, raw, error)) statement = std::move(stamped);
    if (!error.empty()) {
      report(fmt::format("Error: COPY to Parquet: {}", error));
      return false;
    }
    return true;
  }

  // Loads the part of the geometry layer whose missing function DuckDB's `error` names (an ST_
  // function, or ST_Read), where the spatial extension is not installed. True when it loaded
  // something that was not loaded before.
  bool loaded_layer_for(std::string_view error) {
    const std::string lowered = ascii_lower(error);
    // The .xls reader is ours alone, whatever extensions are installed.
    if (!gdal_loaded_ && lowered.find("function with name \"sorbel_read_xls\"") != std::string::npos)
      return load_gdal_reader();
    if (lowered.find("function with name \"st_") == std::string::npos || spatial_installed()) return false;
    if (!geometry_loaded_) return load_geometry_layer();
    if (!gdal_loaded_ && lowered.find("function with name \"st_read\"") != std::string::npos) return load_gdal_reader();
    return false;
  }

  // Registers the layer's file reader (ST_Read over GDAL) on the session's connection, once.
  bool load_gdal_reader() {
    // GDAL opens files (and URLs) of its own, past DuckDB's checks.
    if (session_confinement()) {
      report("Error: ST_Read is not available in a session held to a workspace's files");
      return false;
    }
    auto table = bridge_table<GdalBridge>("gdal");
    if (!table) {
      report(fmt::format("Error: {}", table.error().message()));
      return false;
    }
    if (const char* failed = (*table)->register_functions(conn_.get())) {
      report(fmt::format("Error: the function {} could not be registered", failed));
      return false;
    }
    gdal_loaded_ = true;
    return true;
  }

  // Registers the geometry layer's functions on the session's connection, once.
  bool load_geometry_layer() {
    if (geometry_loaded_) return true;
    auto table = bridge_table<GeometryBridge>("geometry");
    if (!table) {
      report(fmt::format("Error: {}", table.error().message()));
      return false;
    }
    if (const char* failed = (*table)->register_functions(conn_.get())) {
      report(fmt::format("Error: the geometry function {} could not be registered", failed));
      return false;
    }
    geometry_loaded_ = true;
    return true;
  }

  bool run_statement(const ScriptStatement& statement) {
    if (statement.is_dot_command) {
      report(fmt::format("Error: dot-commands are not supported: {}", statement.text));
      return false;
    }
    if (auto name = install_target(statement.text); name && builtin_extensions().contains(*name)) {
      return true;
    }
    if (is_geometry_layer_load(statement.text)) return load_geometry_layer();
    // Views a geometry stage left in the run database call the layer's functions: a session
    // that reads them has the layer loaded first, unless DuckDB's own extension is installed.
    if (!geometry_loaded_ && mentions_geometry_function(statement.text) && !spatial_installed() &&
        !load_geometry_layer())
      return false;
    if (geometry_loaded_ && !gdal_loaded_ && calls_function(statement.text, "st_read") && !load_gdal_reader())
      return false;
    if (!gdal_loaded_ && calls_function(statement.text, "sorbel_read_xls") && !load_gdal_reader()) return false;
    if (auto copy = parse_gdal_copy(statement.text); copy && !spatial_installed()) return run_gdal_copy(*copy);
    if (auto marker = constant_marker_copy(statement.text); marker && write_marker_file(*marker)) return true;
    std::optional<std::string> stamped;
    if (auto copy = parse_parquet_copy(statement.text)) {
      place_ = StatementPlace{.first_line = 1, .lines_before = statement.line};
      if (!parquet_copy_statement(std::move(*copy), stamped)) return false;
    }
    // DuckDB sees the statement without the script's lines before it, so the work per
    // statement does not grow with its place; place_error_message numbers an error's line
    // over the script afterwards. Blanks for the bytes before the statement on its line keep
    // DuckDB's excerpt and caret as they are in the script.
    std::string text(std::min(statement.column, kLineHeadColumns), ' ');
    text += stamped ? *stamped : statement.text;
    place_ = StatementPlace{.first_line = 1, .lines_before = statement.line};
    duckdb_extracted_statements raw = nullptr;
    idx_t count = duckdb_extract_statements(conn_.get(), text.c_str(), &raw);
    Extracted extracted(raw);
    if (count == 0) {
      const char* error = raw ? duckdb_extract_statements_error(raw) : nullptr;
      if (error) {
        report_statement_error(error);
        return false;
      }
      return true;
    }
    for (idx_t i = 0; i < count; ++i) {
      duckdb_prepared_statement raw_prepared = nullptr;
      duckdb_state state = duckdb_prepare_extracted_statement(conn_.get(), raw, i, &raw_prepared);
      Prepared prepared(raw_prepared);
      if (state != DuckDBSuccess) {
        const char* error = raw_prepared ? duckdb_prepare_error(raw_prepared) : nullptr;
        if (!error) {
          report("Error: could not prepare the statement");
          return false;
        }
        // A view a geometry stage left calls the layer's functions, which the statement's own
        // text does not name: the layer is loaded, and the statement prepared again.
        if (i == 0 && loaded_layer_for(error)) return run_statement(statement);
        report_statement_error(error);
        return false;
      }
      // The text can only be wrapped when it is this one statement.
      if (!run_prepared(std::move(prepared), count == 1 ? &text : nullptr)) return false;
    }
    return true;
  }

  // For a query whose columns hold types printed by their text form, the same query with
  // those columns converted by DuckDB: top-level ones cast to VARCHAR, nested ones through
  // to_json (marked in `raw_json`). Positional references keep duplicate column names apart.
  Prepared text_cast_query(duckdb_prepared_statement prepared, const std::string& text, std::vector<bool>& raw_json) {
    if (duckdb_prepared_statement_type(prepared) != DUCKDB_STATEMENT_TYPE_SELECT) return nullptr;
    idx_t columns = duckdb_prepared_statement_column_count(prepared);
    std::vector<int> kind(columns, 0);  // 0 as it is, 1 cast, 2 to_json
    bool any = false;
    for (idx_t i = 0; i < columns; ++i) {
      LogicalType type(duckdb_prepared_statement_column_logical_type(prepared, i));
      if (!type.get()) return nullptr;
      ValueFormat format = make_value_format(type.get());
      if (printed_as_text(format.type)) {
        kind[i] = 1;
      } else if (holds_text_type(format)) {
        kind[i] = 2;
      }
      any = any || kind[i] != 0;
    }
    if (!any) return nullptr;
    std::string sql = "SELECT ";
    for (idx_t i = 0; i < columns; ++i) {
      if (i) sql += ", ";
      std::string ref = fmt::format("#{}", i + 1);
      sql += kind[i] == 1 ? fmt::format("CAST({} AS VARCHAR)", ref)
             : kind[i] == 2 ? fmt::format("to_json({})", ref)
                            : ref;
    }
    // A statement after the script's first line starts a line of its own, as in the script,
    // so that an error's line pointer shows it without the wrapper; the closing parenthesis
    // goes on a line of its own in case the statement ends in a comment.
    sql += " FROM (";
    if (place_.lines_before > 0) sql += '\n';
    sql += text;
    sql += "\n) AS sorbel_shell_result";
    duckdb_prepared_statement raw = nullptr;
    duckdb_state state = duckdb_prepare(conn_.get(), sql.c_str(), &raw);
    Prepared wrapped(raw);
    if (state != DuckDBSuccess) return nullptr;
    raw_json.assign(columns, false);
    for (idx_t i = 0; i < columns; ++i) raw_json[i] = kind[i] == 2;
    return wrapped;
  }

  bool run_prepared(Prepared prepared, const std::string* text) {
    std::vector<std::string> names;
    std::vector<bool> raw_json;
    if (text) {
      if (Prepared wrapped = text_cast_query(prepared.get(), *text, raw_json)) {
        // Names come from the statement itself; the wrapper's would be "#1"-style.
        idx_t columns = duckdb_prepared_statement_column_count(prepared.get());
        for (idx_t i = 0; i < columns; ++i) {
          // The library hands out a copy of the name that the caller frees.
          const char* name = duckdb_prepared_statement_column_name(prepared.get(), i);
          names.emplace_back(name ? name : "");
          if (name) duckdb_free(const_cast<char*>(name));
        }
        prepared = std::move(wrapped);
        if (place_.lines_before > 0) place_.first_line = 2;
      }
    }
    Result result;
    if (duckdb_execute_prepared_streaming(prepared.get(), result.get()) != DuckDBSuccess) {
      report_statement_error(duckdb_result_error(result.get()));
      return false;
    }
    if (duckdb_result_return_type(*result.get()) != DUCKDB_RESULT_TYPE_QUERY_RESULT) return true;
    return print_rows(result, std::move(names), raw_json);
  }

  bool print_rows(Result& result, std::vector<std::string> names, const std::vector<bool>& raw_json) {
    idx_t columns = duckdb_column_count(result.get());
    std::vector<ValueFormat> formats;
    std::vector<std::string> keys;
    for (idx_t i = 0; i < columns; ++i) {
      LogicalType type(duckdb_column_logical_type(result.get(), i));
      formats.push_back(make_value_format(type.get()));
      if (i < raw_json.size() && raw_json[i]) formats.back().raw_json = true;
      if (holds_text_type(formats.back())) {
        report(fmt::format(
            "Error: column \"{}\" of this statement has a type the shell prints only for queries; "
            "cast it to VARCHAR",
            duckdb_column_name(result.get(), i)));
        return false;
      }
      if (names.size() <= i) names.emplace_back(duckdb_column_name(result.get(), i));
      std::string key;
      append_json_string(key, names[i]);
      key.push_back(':');
      keys.push_back(std::move(key));
    }

    if (options_.json && options_.row_texts) {
      if (auto layout = row_text_layout(names, formats, *options_.row_texts)) return print_row_texts(result, *layout);
    }

    std::string& buf = out_.buffer();
    bool first = true;
    if (options_.json) {
      // A query without rows prints "[]": one array per row-returning statement keeps the
      // readers, which pick the first or last array of the output, aligned with the statements.
      buf.push_back('[');
    } else if (!options_.noheader) {
      for (idx_t i = 0; i < columns; ++i) {
        if (i) buf.push_back(column_separator());
        if (options_.csv) append_csv_field(buf, names[i]);
        else buf += names[i];
      }
      buf.push_back('\n');
    }
    std::vector<duckdb_vector> vectors(columns);
    while (Chunk chunk{duckdb_fetch_chunk(*result.get())}) {
      idx_t rows = duckdb_data_chunk_get_size(chunk.get());
      for (idx_t i = 0; i < columns; ++i) vectors[i] = duckdb_data_chunk_get_vector(chunk.get(), i);
      for (idx_t row = 0; row < rows; ++row) {
        if (options_.json) {
          if (!first) buf += ",\n";
          buf.push_back('{');
          for (idx_t i = 0; i < columns; ++i) {
            if (i) buf.push_back(',');
            buf += keys[i];
            append_json_value(buf, vectors[i], formats[i], row);
          }
          buf.push_back('}');
        } else {
          append_text_row(buf, vectors, formats, row);
        }
        first = false;
      }
      out_.maybe_flush();
    }
    // A streaming result reports a failure met while fetching through its error.
    if (const char* error = duckdb_result_error(result.get())) {
      if (options_.json) buf += "\n";
      report_statement_error(error);
      return false;
    }
    if (options_.json) buf += "]\n";
    return true;
  }

  bool print_row_texts(Result& result, const RowTextLayout& layout) {
    std::string& buf = out_.buffer();
    buf.push_back(kRowTextsBegin);
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kRowTextWorkers);
    std::vector<RowTextScratch> scratch(workers);
    std::vector<std::vector<RowTextColumn>> vectors(workers, std::vector<RowTextColumn>(layout.formats.size()));
    OrderedChunkWriter writer(
        [&](std::string& out, duckdb_data_chunk chunk, std::size_t worker) {
          std::vector<RowTextColumn>& columns = vectors[worker];
          row_text_columns(chunk, columns);
          const idx_t rows = duckdb_data_chunk_get_size(chunk);
          for (idx_t row = 0; row < rows; ++row) append_row_text_record(out, layout, columns, row, scratch[worker]);
        },
        workers);
    while (duckdb_data_chunk chunk = duckdb_fetch_chunk(*result.get())) {
      writer.add(chunk, buf);
      out_.maybe_flush();
    }
    writer.finish(buf);
    if (const char* error = duckdb_result_error(result.get())) {
      report_statement_error(error);
      return false;
    }
    buf.push_back(kRowTextsEnd);
    buf.push_back('\n');
    return true;
  }

  // DuckDB's list mode separates columns with "|", its csv mode with ","; our default text mode
  // with tabs.
  char column_separator() const { return options_.csv ? ',' : options_.list ? '|' : '\t'; }

  // A field of csv mode: quoted, its quotes doubled, when it holds the separator, a quote or a
  // line break.
  static void append_csv_field(std::string& buf, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
      buf += text;
      return;
    }
    buf.push_back('"');
    for (char c : text) {
      if (c == '"') buf.push_back('"');
      buf.push_back(c);
    }
    buf.push_back('"');
  }

  void append_text_row(std::string& buf, const std::vector<duckdb_vector>& vectors,
                       const std::vector<ValueFormat>& formats, idx_t row) const {
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      if (i) buf.push_back(column_separator());
      uint64_t* validity = duckdb_vector_get_validity(vectors[i]);
      if (validity && !duckdb_validity_row_is_valid(validity, row)) {
        if (!options_.csv) buf += "NULL";
      } else if (options_.csv) {
        std::string field;
        if (formats[i].type == DUCKDB_TYPE_VARCHAR && !formats[i].raw_json) field = string_at(vectors[i], row);
        else append_json_value(field, vectors[i], formats[i], row);
        append_csv_field(buf, field);
      } else if (formats[i].type == DUCKDB_TYPE_VARCHAR && !formats[i].raw_json) {
        buf += string_at(vectors[i], row);
      } else {
        append_json_value(buf, vectors[i], formats[i], row);
      }
    }
    buf.push_back('\n');
  }

  const ShellOptions& options_;
  Output out_;
  std::FILE* err_;
  Database db_;
  Connection conn_;
  std::optional<std::set<std::string>> builtin_;
  bool geometry_loaded_ = false;
  // The database file is attached once the script is in (start_before_database).
  bool attach_later_ = false;
  bool gdal_loaded_ = false;
  std::optional<bool> spatial_installed_;
  // Where report() keeps its messages while a statement with a failure detail runs.
  std::string* held_report_ = nullptr;
  // Where the running statement stands in the script, for its error messages.
  StatementPlace place_;
};

}  // namespace

const char* const kShellUsage =
    "usage: duckdb [DATABASE] [OPTIONS]\n"
    "\n"
    "Runs the SQL script read from standard input (or given with -c) against DATABASE\n"
    "(default :memory:), one statement at a time, and prints each result. This is\n"
    "Sorbel's own small DuckDB program, with the options Sorbel's engine uses.\n"
    "\n"
    "OPTIONS (one or two dashes):\n"
    "    -c SQL                 run SQL instead of reading standard input; several -c run in\n"
    "                           the order given, in one session\n"
    "    -json                  print results as JSON arrays of objects\n"
    "    -bail                  stop at the first statement that fails\n"
    "    -storage-version V     open the database with this storage compatibility version\n"
    "    -unsigned              allow unsigned extensions\n"
    "    -confine FILE          read only the files and folders FILE lists and write only\n"
    "                           into the private folder it names (needs Landlock)\n"
    "    -no-init               accepted; no start-up file is ever read\n"
    "    -list                  separate the columns of a row with \"|\" instead of a tab\n"
    "    -csv                   print results as CSV: \",\" between columns, a value quoted when\n"
    "                           it holds a comma, a quote or a line break, NULL as nothing\n"
    "    -noheader              print no line of column names before the rows\n"
    "    -open-after-script     open DATABASE only once the whole script has been read; a\n"
    "                           script whose first line is \"-- sorbel: the database stays in\n"
    "                           memory\" runs in memory and makes no file; a line\n"
    "                           \"-- sorbel: row texts \"NAME\"\" first (or after that\n"
    "                           one) prints results as -json with SORBEL_DUCKDB_ROW_TEXTS=NAME\n"
    "    -version               print the DuckDB version and source id\n"
    "    -help, -h              print this help\n"
    "\n"
    "Where DuckDB's spatial extension is not installed, a statement that calls an ST_ function\n"
    "first loads this program's own geometry functions (on GEOS and PROJ), ST_Read reads local\n"
    "spatial files through GDAL, and COPY (query) TO 'file' (FORMAT GDAL, DRIVER 'name') writes\n"
    "one.\n"
    "\n"
    "DuckDB installs no extension by itself (autoinstall_known_extensions is off) unless\n"
    "SORBEL_EXTENSION_DOWNLOADS is 1, true, yes or on; INSTALL still installs, and an extension\n"
    "already in DuckDB's extension folder still loads.\n"
    "\n"
    "With SORBEL_DUCKDB_EXIT_UNCLOSED naming DATABASE, a script that succeeded ends the program\n"
    "without closing DATABASE (what it committed is in its write-ahead log); a script that\n"
    "attaches a database closes both as usual.\n"
    "\n"
    "Exit code: 0 when every statement succeeded, 1 otherwise.\n";

std::string script_of_commands(std::string_view first, std::string_view next) {
  std::string script(first);
  // The first command's last statement ends before the next one starts, even when it was
  // written without ";" (or ends in a line comment, which the line break closes).
  const std::vector<ScriptStatement> statements = split_statements(first);
  if (!statements.empty()) {
    const ScriptStatement& last = statements.back();
    const std::size_t end = last.offset + last.text.size();
    if (!last.is_dot_command && (end >= first.size() || first[end] != ';')) script += "\n;";
  }
  script += "\n";
  script += next;
  return script;
}

std::expected<ShellOptions, std::string> parse_shell_args(std::span<const std::string_view> args) {
  ShellOptions options;
  bool have_database = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() > 1 && arg[0] == '-') {
      std::string_view flag = arg.substr(arg.starts_with("--") ? 2 : 1);
      auto value = [&]() -> std::optional<std::string> {
        if (i + 1 >= args.size()) return std::nullopt;
        return std::string(args[++i]);
      };
      if (flag == "json") {
        options.json = true;
      } else if (flag == "bail") {
        options.bail = true;
      } else if (flag == "no-init") {
        options.no_init = true;
      } else if (flag == "unsigned") {
        options.allow_unsigned = true;
      } else if (flag == "confine") {
        options.confine = value();
        if (!options.confine) return std::unexpected("Error: missing argument to -confine");
      } else if (flag == "storage-version") {
        options.storage_version = value();
        if (!options.storage_version) return std::unexpected("Error: missing argument to -storage-version");
      } else if (flag == "c") {
        auto command = value();
        if (!command) return std::unexpected("Error: missing argument to -c");
        options.command = options.command ? script_of_commands(*options.command, *command) : std::move(*command);
      } else if (flag == "csv") {
        options.csv = true;
      } else if (flag == "help" || flag == "h") {
        options.help = true;
      } else if (flag == "version") {
        options.version = true;
      } else if (flag == "noheader") {
        options.noheader = true;
      } else if (flag == "list") {
        options.list = true;
      } else if (flag == "open-after-script") {
        options.open_after_script = true;
      } else {
        return std::unexpected(fmt::format("Error: unknown option: {}", arg));
      }
    } else if (!have_database) {
      options.database = std::string(arg);
      have_database = true;
    } else {
      return std::unexpected(fmt::format("Error: unexpected argument: {}", arg));
    }
  }
  return options;
}

int print_version(std::FILE* out, std::FILE* err) {
  std::string library = duckdb_library_version();
  std::string quoted;
  for (char c : library) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  ShellOptions options;
  options.noheader = true;
  return run_script(options, fmt::format("SELECT '{}' || ' ' || source_id FROM pragma_version();", quoted), out,
                    err);
}

namespace {

// After a script that succeeded, with ShellOptions::exit_unclosed: ends the process at once, its output
// flushed, instead of letting DuckDB close the database (stopping its threads, freeing its
// buffers and catalog takes several milliseconds after a large query, and nothing of it is
// needed). A script that names ATTACH may have written another database, which closing
// checkpoints: that one ends as usual.
void exit_unclosed_after(const ShellOptions& options, std::string_view script, int code, std::FILE* out,
                         std::FILE* err) {
  // Any mention counts (DETACH, a string, a comment): the usual close is never wrong.
  if (!options.exit_unclosed || code != 0 || ascii_lower(script).find("attach") != std::string::npos) return;
  if (std::fflush(out) != 0 || std::fflush(err) != 0) return;
  std::_Exit(0);
}

}  // namespace

int run_script(const ShellOptions& options, std::string_view script, std::FILE* out, std::FILE* err) {
  Session session(options, out, err);
  if (!session.open()) return 1;
  const int code = session.run(script);
  exit_unclosed_after(options, script, code, out, err);
  return code;
}

int run_script_read_first(const ShellOptions& given, const std::function<std::string()>& read_script,
                          std::FILE* out, std::FILE* err) {
  // The session reads these options as it prints, so that a script asking for row texts
  // (row_texts_script_column) is printed as it asks.
  ShellOptions options = given;
  Session session(options, out, err);
  // A start that failed has said why; the script is still read, as its writer expects.
  const bool started = session.start_before_database();
  const std::string script = read_script();
  if (auto column = row_texts_script_column(script)) {
    options.json = true;
    options.row_texts = std::move(*column);
  }
  // A script that needs no file stays on the in-memory database the session started on.
  const bool in_memory = script.starts_with(kInMemoryScriptLine);
  if (session.attaches_later()) {
    if (!started || (!in_memory && !session.attach_database())) return 1;
  } else if (!session.open()) {
    return 1;
  }
  const int code = session.run(script);
  exit_unclosed_after(options, script, code, out, err);
  return code;
}

int run_script_when_open(const ShellOptions& options, const std::function<std::string()>& read_script,
                         std::FILE* out, std::FILE* err) {
  Session session(options, out, err);
  if (!session.open()) return 1;
  const std::string script = read_script();
  const int code = session.run(script);
  exit_unclosed_after(options, script, code, out, err);
  return code;
}

}  // namespace sorbel::shell
