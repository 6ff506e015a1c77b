/*
 * Serves SQL Server connections over db-lib through a table of plain functions. A connect resolves
 * the host, puts its options in a section of the process's configuration file, opens the link by
 * that section's name and removes the section again. A query is then sent with send_query and read
 * by turns of next_result and next_row, while execute runs a batch and drops its rows. The
 * connection's flags carry the reading position between these calls. Errors reach the callers
 * through a per-thread sink that db-lib's process-wide handlers fill, so each function that can
 * fail sets up its own sink first.
 */
#include "tds_bridge.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

#include <sybdb.h>
#include <sybfront.h>

namespace sorbel {

// Holds the place in the query's answer. send_query sets awaiting_ok, next_result trades it for
// in_rows once a result has columns, and next_row clears in_rows at the last row or on an error.
struct TdsConnection {
  DBPROCESS* proc = nullptr;
  bool awaiting_ok = false;  // a query was sent; its first answer is not read yet
  bool in_rows = false;      // a result's rows are being read
  // One kind per column of the current result, written by next_result. next_row takes both the
  // number of cells and the way to read each one from here, so it must match the result being
  // read.
  std::vector<TdsColumnKind> kinds;
};

namespace {

// Type codes of db-lib that sybdb.h does not name.
constexpr int kUniqueType = 36;
constexpr int kXVarBinaryType = 165;
constexpr int kXVarCharType = 167;
constexpr int kXBinaryType = 173;
constexpr int kXCharType = 175;
constexpr int kXNVarCharType = 231;
constexpr int kXNCharType = 239;
constexpr int kXmlType = 241;
constexpr int kConnectFailed = 20009;  // SYBECONN: the TCP connect failed (errno in oserr)

// ---- messages ----

// What db-lib reported during one call. Its handlers are process-wide; each call of the bridge
// points the calling thread's sink at a record of its own, so that concurrent connections on
// other threads never mix their messages.
struct MessageSink {
  // Kept apart from the client's error because failure_text prefers it: the server's own words say
  // more than db-lib's general report of the same failure.
  std::string server_error;  // the first server message of severity above 10
  std::string client_error;  // the first client error
  std::string os_error;      // the system's text of the first failed TCP connect
  bool connect_failed = false;
};

// Null outside a bridge call; the handlers then drop what they are told.
thread_local MessageSink* t_sink = nullptr;

// Points the thread's sink at a record for the life of a block and puts the earlier one back after
// it. The record must outlive the scope, since db-lib's handlers write to it through a raw
// pointer.
class SinkScope {
 public:
  explicit SinkScope(MessageSink& sink) : previous_(t_sink) { t_sink = &sink; }
  ~SinkScope() { t_sink = previous_; }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  MessageSink* previous_;
};

// Keeps the first error, so that later ones set off by it cannot replace the cause. A failed TCP
// connect is also flagged, which is how connect tells an unreachable server from a refused login.
int on_client_error(DBPROCESS*, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  if (MessageSink* sink = t_sink) {
    if (sink->client_error.empty() && dberrstr != nullptr) sink->client_error = dberrstr;
    if (dberr == kConnectFailed && !sink->connect_failed) {
      sink->connect_failed = true;
      // A positive system code is turned into text here; without one, db-lib's own system text is
      // used if it gave any.
      if (oserr > 0)
        sink->os_error = std::strerror(oserr);
      else if (oserrstr != nullptr)
        sink->os_error = oserrstr;
    }
  }
  // Every failure ends the call that met it; nothing waits longer than it was told to.
  return INT_CANCEL;
}

int on_server_message(DBPROCESS*, DBINT, int, int severity, char* text, char*, char*, int) {
  // Severity 10 and below are notes ("Changed database context to ...").
  if (MessageSink* sink = t_sink; sink != nullptr && severity > 10 && sink->server_error.empty() && text)
    sink->server_error = text;
  // db-lib expects 0 from a message handler. The error is not lost: callers look at the sink as
  // well as at the return code.
  return 0;
}

std::string failure_text(const MessageSink& sink, std::string_view fallback) {
  if (!sink.server_error.empty()) return sink.server_error;
  if (!sink.client_error.empty()) return sink.client_error;
  return std::string(fallback);
}

// ---- the configuration file ----

struct ConfigFile {
  // Guards the sections, the counter and the file on disk. The other fields are written once in
  // init_library, before the first connect gets past call_once.
  std::mutex mutex;
  bool ready = false;
  std::string error;  // why the folder could not be made
  std::string dir;
  std::string path;
  // The file is always written whole from this map, so a change to the map counts only after
  // rewrite_config_locked.
  std::map<std::string, std::string> sections;  // name -> option lines
  // Numbers both section names and staged files, so neither repeats within the process.
  unsigned long long next = 0;
};

ConfigFile& config_file() {
  static ConfigFile* file = new ConfigFile;  // never destroyed: a connect may outlive main
  return *file;
}

std::once_flag g_init;

// The folder goes with the process; a section file still in it (a connect abandoned at exit)
// keeps it, and the next start makes a folder of its own anyway.
void remove_config_folder() {
  ConfigFile& file = config_file();
  std::lock_guard lock(file.mutex);
  // rmdir removes only an empty folder. That works because rewrite_config_locked deletes the file
  // when the last section goes.
  if (file.ready && file.sections.empty()) ::rmdir(file.dir.c_str());
}

// Runs once, on the first connect. If the folder cannot be made, ready stays false and add_section
// hands the stored error to this and every later connect.
void init_library() {
  dbinit();
  dberrhandle(on_client_error);
  dbmsghandle(on_server_message);
  dbsetversion(DBVERSION_74);
  ConfigFile& file = config_file();
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "sorbel-tds-XXXXXX").string();
  // mkdtemp replaces the X's in place, so after the call pattern holds the folder's real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    file.error = std::string("cannot create the client configuration folder: ") + std::strerror(errno);
    return;
  }
  file.dir = pattern;
  file.path = file.dir + "/freetds.conf";
  // From here on dbopen looks up section names in this file.
  dbsetifile(file.path.data());
  file.ready = true;
  std::atexit(remove_config_folder);
}

// Writes every live section to a new file and renames it over the old one, so that a connect
// reading the file meanwhile sees one whole version. Called with the mutex held.
std::string rewrite_config_locked(ConfigFile& file) {
  // With no section left the file goes too, which leaves the folder empty for removal at exit.
  if (file.sections.empty()) {
    ::unlink(file.path.c_str());
    return {};
  }
  std::string text;
  for (const auto& [name, lines] : file.sections) text += "[" + name + "]\n" + lines;
  // Staged in the same folder, so the rename stays within one file system and replaces the old
  // file in one step.
  const std::string staged = file.path + ".new-" + std::to_string(file.next++);
  // O_EXCL refuses a file that already exists, and mode 0600 keeps the settings readable by the
  // owner alone.
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("cannot write the client configuration: ") + std::strerror(errno);
  std::string_view rest = text;
  // write may take only part of the text, so the loop goes on with the rest; an interrupted call
  // is repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is taken before close and unlink, which may change errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(staged.c_str());
      return "cannot write the client configuration: " + why;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (::rename(staged.c_str(), file.path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(staged.c_str());
    return "cannot write the client configuration: " + why;
  }
  return {};
}

// FreeTDS reads a line up to 255 characters, ends a value at ";" or "#", and starts a section at
// "[": lines that would be cut or would open another section are refused.
std::string check_config_lines(std::string_view lines) {
  // Walks the lines without copying them. The last one is checked even without a newline, and a
  // final newline adds no empty line.
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(start, end - start);
    // Stops a little short of FreeTDS's limit, so a line that passes is never cut.
    if (line.size() > 250) return "a client configuration line is too long";
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == ';' || c == '#' || c == '[' || c == ']')
        return "a client configuration value holds a character FreeTDS cannot read";
    start = end + 1;
  }
  return {};
}

// Registers the options under a fresh name and writes the file before returning, since dbopen
// reads it next. In process 4321 with the counter at 7, the section is "sorbel-4321-7" and the
// staged file ends in ".new-8".
std::string add_section(const std::string& lines, std::string& name) {
  ConfigFile& file = config_file();
  std::lock_guard lock(file.mutex);
  if (!file.ready) return file.error;
  name = "sorbel-" + std::to_string(::getpid()) + "-" + std::to_string(file.next++);
  file.sections[name] = lines;
  std::string error = rewrite_config_locked(file);
  // A section that did not reach the disk is taken out of the map again, so later rewrites do not
  // carry it.
  if (!error.empty()) file.sections.erase(name);
  return error;
}

// The result of the rewrite is ignored: the connect is already decided, and the next rewrite
// starts from the map, where the section is gone.
void remove_section(const std::string& name) {
  ConfigFile& file = config_file();
  std::lock_guard lock(file.mutex);
  file.sections.erase(name);
  (void)rewrite_config_locked(file);
}

// ---- connect ----

TdsConnectResult fail(TdsFailure failure, std::string error) {
  TdsConnectResult out;
  out.failure = failure;
  out.error = std::move(error);
  return out;
}

// The order matters: the library is set up first, the name is resolved, the section is written,
// and only then is dbopen called. Once the section exists, each way out removes it.
TdsConnectResult connect(const TdsLogin& login, int backstop_seconds) {
  std::call_once(g_init, init_library);
  for (char c : login.host)
    if (static_cast<unsigned char>(c) < 0x20 || c == ';' || c == '#')
      return fail(TdsFailure::Local, "the host name holds a character FreeTDS cannot read");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(login.port);
  // Only the outcome of the lookup is used and the addresses are freed at once, so that a bad name
  // gives the resolver's text. With EAI_SYSTEM the real cause is in errno.
  if (int rc = ::getaddrinfo(login.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail(TdsFailure::Connect, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  ::freeaddrinfo(found);

  std::string lines = login.config_lines;
  // Without this newline the timeout would be glued to the caller's last option.
  if (!lines.empty() && lines.back() != '\n') lines.push_back('\n');
  // The limit is at least one second: a backstop of 0 or less is written as 1.
  lines += "connect timeout = " + std::to_string(backstop_seconds < 1 ? 1 : backstop_seconds) + "\n";
  if (std::string bad = check_config_lines(lines); !bad.empty()) return fail(TdsFailure::Local, bad);
  std::string section;
  if (std::string error = add_section(lines, section); !error.empty()) return fail(TdsFailure::Local, error);

  LOGINREC* record = dblogin();
  if (record == nullptr) {
    remove_section(section);
    return fail(TdsFailure::Local, "out of memory");
  }
  DBSETLUSER(record, login.user.c_str());
  DBSETLPWD(record, login.password.c_str());
  // With no database named, the server picks the login's default.
  if (!login.database.empty()) DBSETLDBNAME(record, login.database.c_str());
  // Makes character data arrive as UTF-8, which lets read_cell copy text bytes unchanged.
  DBSETLCHARSET(record, "UTF-8");
  DBSETLVERSION(record, DBVERSION_74);

  // Declared outside the block because it is read after dbopen has returned and the scope has
  // ended.
  MessageSink sink;
  DBPROCESS* proc = nullptr;
  {
    SinkScope scope(sink);
    proc = dbopen(record, section.c_str());
  }
  // dbopen has read the file by now, so the section and the login record go at once, whether or
  // not it succeeded.
  remove_section(section);
  dbloginfree(record);
  if (proc == nullptr) {
    // The TCP failure is looked at first; any other failure happened after the server was reached
    // and counts as a handshake failure.
    if (sink.connect_failed)
      return fail(TdsFailure::Connect, sink.os_error.empty() ? sink.client_error : sink.os_error);
    // FreeTDS names the server by the section it was given, which means nothing to the reader.
    std::string text = failure_text(sink, "the server refused the login");
    const std::string where = login.host + ":" + port;
    // The search goes on behind the inserted text, so it ends even if the host's name happened to
    // contain the section's.
    for (std::size_t at = text.find(section); at != std::string::npos; at = text.find(section, at + where.size()))
      text.replace(at, section.size(), where);
    return fail(TdsFailure::Handshake, std::move(text));
  }
  TdsConnectResult out;
  // The caller owns the connection from here and gives it back through close.
  out.connection = new TdsConnection{proc};
  return out;
}

// Accepts null. The sink only keeps messages from dbclose away from an outer record; its content
// is dropped.
void close(TdsConnection* connection) {
  if (connection == nullptr) return;
  MessageSink sink;
  {
    SinkScope scope(sink);
    dbclose(connection->proc);
  }
  delete connection;
}

// ---- statements ----

std::string queue_batch(TdsConnection* c, const std::string& sql, MessageSink& sink) {
  // dbcmd takes a C string and would stop at the NUL, so a cut statement would run in place of the
  // one asked for.
  if (sql.find('\0') != std::string::npos) return "the statement holds a NUL character";
  // dbcmd appends to the command buffer, so text left by an earlier batch has to go first.
  dbfreebuf(c->proc);
  if (dbcmd(c->proc, sql.c_str()) == FAIL) return failure_text(sink, "the statement could not be queued");
  return {};
}

// Each result is read to its last row before dbresults is called again, as db-lib requires. That
// also brings up errors from later statements of the batch.
std::string execute(TdsConnection* c, const std::string& sql) {
  MessageSink sink;
  SinkScope scope(sink);
  if (std::string error = queue_batch(c, sql, sink); !error.empty()) return error;
  bool failed = dbsqlexec(c->proc) == FAIL;
  while (!failed) {
    RETCODE rc = dbresults(c->proc);
    if (rc == NO_MORE_RESULTS) break;
    if (rc == FAIL) {
      failed = true;
      break;
    }
    for (STATUS row = dbnextrow(c->proc); row != NO_MORE_ROWS; row = dbnextrow(c->proc))
      if (row == FAIL) {
        failed = true;
        break;
      }
  }
  // The return codes can all be good although a statement failed, so a recorded server error
  // counts as failure too. dbcancel discards the rest of the answer and leaves the connection fit
  // for another batch.
  if (failed || !sink.server_error.empty()) {
    dbcancel(c->proc);
    return failure_text(sink, "the statement failed");
  }
  return {};
}

std::string send_query(TdsConnection* c, const std::string& sql) {
  MessageSink sink;
  SinkScope scope(sink);
  if (std::string error = queue_batch(c, sql, sink); !error.empty()) return error;
  if (dbsqlsend(c->proc) == FAIL) return failure_text(sink, "the query could not be sent");
  // dbsqlsend does not wait for the server. An error in the query itself shows up in the first
  // next_result, which must call dbsqlok before anything else.
  c->awaiting_ok = true;
  c->in_rows = false;
  return {};
}

// Maps both the fixed and the nullable type codes. SYBDATETIMN can hold values of 4 or 8 bytes,
// which read_cell tells apart by length, not by kind.
TdsColumnKind kind_of(int type) {
  switch (type) {
    case SYBBIT:
    case SYBBITN: return TdsColumnKind::Bit;
    case SYBINT1:
    case SYBINT2:
    case SYBINT4:
    case SYBINT8:
    case SYBINTN: return TdsColumnKind::Integer;
    case SYBREAL:
    case SYBFLT8:
    case SYBFLTN: return TdsColumnKind::Float;
    case SYBMONEY:
    case SYBMONEY4:
    case SYBMONEYN: return TdsColumnKind::Money;
    case SYBDECIMAL:
    case SYBNUMERIC: return TdsColumnKind::Decimal;
    case kUniqueType: return TdsColumnKind::Guid;
    case SYBDATETIME:
    case SYBDATETIMN: return TdsColumnKind::DateTime;
    case SYBDATETIME4: return TdsColumnKind::SmallDateTime;
    case SYBMSDATETIME2: return TdsColumnKind::DateTime2;
    case SYBMSDATE: return TdsColumnKind::Date;
    case SYBMSTIME: return TdsColumnKind::Time;
    case SYBMSDATETIMEOFFSET: return TdsColumnKind::DateTimeOffset;
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE:
    case kXBinaryType:
    case kXVarBinaryType: return TdsColumnKind::Binary;
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT:
    case SYBNTEXT:
    case SYBNVARCHAR:
    case kXCharType:
    case kXVarCharType:
    case kXNVarCharType:
    case kXNCharType:
    case kXmlType: return TdsColumnKind::Text;
    default: return TdsColumnKind::Other;
  }
}

// Drops what is left of the current result's rows.
bool drain_rows(TdsConnection* c) {
  if (!c->in_rows) return true;
  // Cleared before reading, so that a failure halfway does not leave the connection marked as
  // inside a result.
  c->in_rows = false;
  for (STATUS row = dbnextrow(c->proc); row != NO_MORE_ROWS; row = dbnextrow(c->proc))
    if (row == FAIL) return false;
  return true;
}

// May be called before the current rows are used up: the rest is dropped first. When it returns 0,
// columns still holds the previous result's columns.
int next_result(TdsConnection* c, std::vector<TdsColumn>& columns, std::string& error) {
  MessageSink sink;
  SinkScope scope(sink);
  // The shared way out on errors: the text is saved, the reading state cleared and the rest of the
  // answer cancelled.
  auto failed = [&](std::string_view fallback) {
    error = failure_text(sink, fallback);
    c->in_rows = false;
    dbcancel(c->proc);
    return -1;
  };
  if (c->awaiting_ok) {
    c->awaiting_ok = false;
    if (dbsqlok(c->proc) == FAIL) return failed("the query failed");
  }
  if (!drain_rows(c)) return failed("reading the rows failed");
  while (true) {
    RETCODE rc = dbresults(c->proc);
    // Looked at before the return code, so an error that comes along with NO_MORE_RESULTS is not
    // taken for a normal end.
    if (!sink.server_error.empty()) return failed("the query failed");
    if (rc == NO_MORE_RESULTS) return 0;
    if (rc == FAIL) return failed("the query failed");
    const int count = dbnumcols(c->proc);
    if (count <= 0) continue;  // a statement without a result set (a row count, a SET)
    columns.clear();
    c->kinds.clear();
    // db-lib counts columns from 1, so column i has its kind at index i - 1.
    for (int i = 1; i <= count; ++i) {
      TdsColumn column;
      if (const char* name = dbcolname(c->proc, i)) column.name = name;
      column.kind = kind_of(dbcoltype(c->proc, i));
      if (column.kind == TdsColumnKind::Decimal)
        if (DBTYPEINFO* info = dbcoltypeinfo(c->proc, i)) column.scale = info->scale;
      c->kinds.push_back(column.kind);
      columns.push_back(std::move(column));
    }
    c->in_rows = true;
    return 1;
  }
}

// FreeTDS's text of a value (decimals, GUIDs and types without a conversion of our own).
bool convert_to_text(DBPROCESS* proc, int type, const BYTE* data, DBINT length, std::string& out) {
  if (!dbwillconvert(type, SYBCHAR)) return false;
  // Room for the text form, which is longer than the stored bytes: a 16-byte GUID gets 16 * 4 +
  // 128 = 192 characters.
  std::string buffer(static_cast<std::size_t>(length) * 4 + 128, '\0');
  DBINT n = dbconvert(proc, type, data, length, SYBCHAR, reinterpret_cast<BYTE*>(buffer.data()),
                      static_cast<DBINT>(buffer.size()));
  if (n < 0) return false;
  // The length is capped at the buffer, then trailing spaces and NULs are trimmed as padding.
  buffer.resize(std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size()));
  while (!buffer.empty() && (buffer.back() == ' ' || buffer.back() == '\0')) buffer.pop_back();
  out = std::move(buffer);
  return true;
}

void read_cell(DBPROCESS* proc, int column, TdsColumnKind kind, TdsCell& cell) {
  // Cells are reused from row to row, so old values must be cleared. The cell starts as null and
  // stays so on the early returns below.
  cell = TdsCell{};
  const BYTE* data = dbdata(proc, column);
  const DBINT length = dbdatlen(proc, column);
  if (data == nullptr) return;
  // For these kinds a length of 0 is a real empty value; for the fixed-size kinds it means there
  // is nothing to read.
  const bool sized = kind == TdsColumnKind::Text || kind == TdsColumnKind::Binary || kind == TdsColumnKind::Other;
  if (length <= 0 && !sized) return;
  const int type = dbcoltype(proc, column);
  cell.null = false;
  switch (kind) {
    case TdsColumnKind::Bit: cell.integer = data[0] != 0 ? 1 : 0; return;
    case TdsColumnKind::Integer:
      if (length == 1) {
        // tinyint is unsigned in SQL Server, so the byte is read as 0 to 255; the wider types are
        // signed.
        cell.integer = data[0];
      } else if (length == 2) {
        std::int16_t v;
        // Copied instead of read through a cast pointer, because the data need not be aligned for
        // the type.
        std::memcpy(&v, data, 2);
        cell.integer = v;
      } else if (length == 4) {
        std::int32_t v;
        std::memcpy(&v, data, 4);
        cell.integer = v;
      } else {
        std::int64_t v;
        std::memcpy(&v, data, 8);
        cell.integer = v;
      }
      return;
    case TdsColumnKind::Float:
      if (length == 4) {
        float v;
        std::memcpy(&v, data, 4);
        cell.number = v;
      } else {
        std::memcpy(&cell.number, data, 8);
      }
      return;
    case TdsColumnKind::Money: {
      DBFLT8 v = 0;
      // The amount goes through db-lib's conversion to a double; if that fails the cell becomes
      // null and the row is kept.
      if (dbconvert(proc, type, data, length, SYBFLT8, reinterpret_cast<BYTE*>(&v), sizeof v) < 0) cell.null = true;
      cell.number = v;
      return;
    }
    case TdsColumnKind::Decimal:
    case TdsColumnKind::Guid:
    case TdsColumnKind::Other:
      if (!convert_to_text(proc, type, data, length, cell.text)) cell.null = true;
      return;
    case TdsColumnKind::DateTime:
    case TdsColumnKind::SmallDateTime:
      if (length == 4) {
        DBDATETIME4 v;
        std::memcpy(&v, data, sizeof v);
        cell.days = v.days;
        // Minutes are scaled to datetime's unit of 1/300 s so that both types read alike: 10:30 is
        // 630 minutes, and 630 * 60 * 300 = 11340000.
        cell.time = static_cast<std::int64_t>(v.minutes) * 60 * 300;
      } else {
        DBDATETIME v;
        std::memcpy(&v, data, sizeof v);
        cell.days = v.dtdays;
        cell.time = v.dttime;
      }
      return;
    case TdsColumnKind::DateTime2:
    case TdsColumnKind::Date:
    case TdsColumnKind::Time:
    case TdsColumnKind::DateTimeOffset: {
      // All four types arrive in this one struct; the column's kind tells the reader which of the
      // three fields count.
      DBDATETIMEALL v;
      std::memcpy(&v, data, sizeof v);
      cell.days = v.date;
      cell.time = static_cast<std::int64_t>(v.time);
      cell.offset_minutes = v.offset;
      return;
    }
    case TdsColumnKind::Binary:
    case TdsColumnKind::Text: cell.text.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)); return;
  }
}

int next_row(TdsConnection* c, std::vector<TdsCell>& cells, std::string& error) {
  MessageSink sink;
  SinkScope scope(sink);
  // Outside a result this returns 0 without touching db-lib, so a call after the last row does no
  // harm.
  if (!c->in_rows) return 0;
  while (true) {
    STATUS row = dbnextrow(c->proc);
    if (row == NO_MORE_ROWS) {
      c->in_rows = false;
      // A server error that came with the end of the rows turns the end into a failure, so a
      // result that broke off is not taken as complete.
      if (!sink.server_error.empty()) {
        error = sink.server_error;
        dbcancel(c->proc);
        return -1;
      }
      return 0;
    }
    if (row == FAIL) {
      c->in_rows = false;
      error = failure_text(sink, "reading a row failed");
      dbcancel(c->proc);
      return -1;
    }
    if (row != REG_ROW) continue;  // a COMPUTE row: not part of the result set
    // Sized by the kinds of the current result, so one vector can serve results of different
    // widths.
    cells.resize(c->kinds.size());
    for (std::size_t i = 0; i < c->kinds.size(); ++i)
      read_cell(c->proc, static_cast<int>(i) + 1, c->kinds[i], cells[i]);
    return 1;
  }
}

}  // namespace

}  // namespace sorbel

// C linkage gives the symbol a plain name, and default visibility exports it even when the library
// hides its symbols.
extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_tds() {
  // Filled by position: the order must be that of the fields in TdsBridge.
  static const sorbel::TdsBridge table{sorbel::connect,    sorbel::close,       sorbel::execute,
                                       sorbel::send_query, sorbel::next_result, sorbel::next_row};
  return &table;
}
