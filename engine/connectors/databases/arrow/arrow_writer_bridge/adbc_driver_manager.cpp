#include "engine/connectors/databases/arrow/arrow_writer_bridge/adbc_driver_manager.h"

#include <dlfcn.h>

#include <cstring>

#include "engine/connectors/databases/arrow/adbc/driver_names.h"
#include "engine/connectors/databases/arrow/writer_protocol.h"

namespace sorbel::arrow_writer {

namespace {

const char* status_name(AdbcStatusCode s) {
  switch (s) {
    case ADBC_STATUS_OK: return "OK";
    case ADBC_STATUS_NOT_IMPLEMENTED: return "NOT_IMPLEMENTED";
    case ADBC_STATUS_NOT_FOUND: return "NOT_FOUND";
    case ADBC_STATUS_ALREADY_EXISTS: return "ALREADY_EXISTS";
    case ADBC_STATUS_INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case ADBC_STATUS_INVALID_STATE: return "INVALID_STATE";
    case ADBC_STATUS_INVALID_DATA: return "INVALID_DATA";
    case ADBC_STATUS_INTEGRITY: return "INTEGRITY";
    case ADBC_STATUS_INTERNAL: return "INTERNAL";
    case ADBC_STATUS_IO: return "IO";
    case ADBC_STATUS_CANCELLED: return "CANCELLED";
    case ADBC_STATUS_TIMEOUT: return "TIMEOUT";
    case ADBC_STATUS_UNAUTHENTICATED: return "UNAUTHENTICATED";
    case ADBC_STATUS_UNAUTHORIZED: return "UNAUTHORIZED";
    default: return "UNKNOWN";
  }
}

std::string dl_error_text() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "unknown error";
}

}  // namespace

std::string adbc_error_text(AdbcStatusCode status, AdbcError& error) {
  std::string text = error.message != nullptr && error.message[0] != '\0'
                         ? std::string(error.message)
                         : std::string("ADBC status ") + status_name(status);
  if (error.release != nullptr) error.release(&error);
  error = AdbcError{};
  return text;
}

Outcome<std::unique_ptr<AdbcSession>> AdbcSession::open(
    const std::string& driver, const std::optional<std::string>& entrypoint,
    const std::vector<std::pair<std::string, std::string>>& options) {
  auto fail = [](std::string_view step, std::string message) {
    return std::unexpected(Failure{step, std::move(message)});
  };
  std::unique_ptr<AdbcSession> s(new AdbcSession());
  if (adbc_driver_is_path(driver)) {
    s->library_ = ::dlopen(driver.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (s->library_ == nullptr) return fail(kStepLoadDriver, dl_error_text());
  } else {
    const std::string file = adbc_library_file_name(driver);
    s->library_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (s->library_ == nullptr) return fail(kStepLoadDriver, dl_error_text());
  }
  void* init = nullptr;
  if (entrypoint) {
    init = ::dlsym(s->library_, entrypoint->c_str());
    if (init == nullptr) return fail(kStepLoadDriver, "the library has no init function " + *entrypoint);
  } else {
    const std::string derived = adbc_init_symbol(driver);
    init = ::dlsym(s->library_, derived.c_str());
    if (init == nullptr) init = ::dlsym(s->library_, std::string(kAdbcFallbackInitSymbol).c_str());
    if (init == nullptr)
      return fail(kStepLoadDriver, "the library has neither of the init functions " + derived + " and " +
                                       std::string(kAdbcFallbackInitSymbol));
  }
  auto init_fn = reinterpret_cast<AdbcDriverInitFunc>(init);
  AdbcError error{};
  AdbcStatusCode st = init_fn(ADBC_VERSION_1_1_0, &s->driver_, &error);
  if (st == ADBC_STATUS_NOT_IMPLEMENTED) {
    // A 1.0.0 driver fills only the first part of the table; the rest stays null.
    if (error.release) error.release(&error);
    error = AdbcError{};
    s->driver_ = AdbcDriver{};
    st = init_fn(ADBC_VERSION_1_0_0, &s->driver_, &error);
  }
  if (st != ADBC_STATUS_OK) return fail(kStepLoadDriver, "init refused: " + adbc_error_text(st, error));
  s->driver_ready_ = true;

  if (s->driver_.DatabaseNew == nullptr || s->driver_.ConnectionNew == nullptr || s->driver_.StatementNew == nullptr)
    return fail(kStepLoadDriver, "the driver's function table is incomplete");
  st = s->driver_.DatabaseNew(&s->database_, &error);
  if (st != ADBC_STATUS_OK) return fail(kStepOpenDatabase, adbc_error_text(st, error));
  s->database_.private_driver = &s->driver_;
  s->database_ready_ = true;
  for (const auto& [key, value] : options) {
    st = s->driver_.DatabaseSetOption(&s->database_, key.c_str(), value.c_str(), &error);
    if (st != ADBC_STATUS_OK) return fail(kStepOpenDatabase, adbc_error_text(st, error));
  }
  st = s->driver_.DatabaseInit(&s->database_, &error);
  if (st != ADBC_STATUS_OK) return fail(kStepOpenDatabase, adbc_error_text(st, error));

  st = s->driver_.ConnectionNew(&s->connection_, &error);
  if (st != ADBC_STATUS_OK) return fail(kStepConnect, adbc_error_text(st, error));
  s->connection_.private_driver = &s->driver_;
  s->connection_ready_ = true;
  st = s->driver_.ConnectionInit(&s->connection_, &s->database_, &error);
  if (st != ADBC_STATUS_OK) return fail(kStepConnect, adbc_error_text(st, error));
  return s;
}

AdbcSession::~AdbcSession() {
  AdbcError error{};
  if (connection_ready_ && driver_.ConnectionRelease) driver_.ConnectionRelease(&connection_, &error);
  if (error.release) error.release(&error);
  error = AdbcError{};
  if (database_ready_ && driver_.DatabaseRelease) driver_.DatabaseRelease(&database_, &error);
  if (error.release) error.release(&error);
  error = AdbcError{};
  if (driver_ready_ && driver_.release) driver_.release(&driver_, &error);
  if (error.release) error.release(&error);
  // The library stays loaded: drivers leave threads and exit handlers behind, and the process
  // ends with the job anyway.
}

Outcome<AdbcStatementHandle> AdbcSession::new_statement() {
  AdbcStatement st_handle{};
  AdbcError error{};
  AdbcStatusCode st = driver_.StatementNew(&connection_, &st_handle, &error);
  if (st != ADBC_STATUS_OK) return std::unexpected(Failure{kStepStatement, adbc_error_text(st, error)});
  st_handle.private_driver = &driver_;
  return AdbcStatementHandle(&driver_, st_handle);
}

AdbcStatementHandle::AdbcStatementHandle(AdbcStatementHandle&& other) noexcept
    : driver_(other.driver_), statement_(other.statement_) {
  other.driver_ = nullptr;
}

AdbcStatementHandle::~AdbcStatementHandle() {
  if (driver_ == nullptr || driver_->StatementRelease == nullptr) return;
  AdbcError error{};
  driver_->StatementRelease(&statement_, &error);
  if (error.release) error.release(&error);
}

Outcome<void> AdbcStatementHandle::set_sql(const std::string& sql, std::string_view step) {
  // A query with a NUL would reach the driver cut short.
  if (sql.find('\0') != std::string::npos) return std::unexpected(Failure{step, "the query holds a NUL character"});
  AdbcError error{};
  AdbcStatusCode st = driver_->StatementSetSqlQuery(&statement_, sql.c_str(), &error);
  if (st != ADBC_STATUS_OK) return std::unexpected(Failure{step, adbc_error_text(st, error)});
  return {};
}

Outcome<void> AdbcStatementHandle::set_option(const char* key, const std::string& value, std::string_view step) {
  AdbcError error{};
  if (driver_->StatementSetOption == nullptr) return std::unexpected(Failure{step, "the driver takes no statement options"});
  AdbcStatusCode st = driver_->StatementSetOption(&statement_, key, value.c_str(), &error);
  if (st != ADBC_STATUS_OK) return std::unexpected(Failure{step, adbc_error_text(st, error)});
  return {};
}

Outcome<void> AdbcStatementHandle::bind_stream(ArrowArrayStream* stream, std::string_view step) {
  AdbcError error{};
  if (driver_->StatementBindStream == nullptr) return std::unexpected(Failure{step, "the driver cannot bind a stream"});
  AdbcStatusCode st = driver_->StatementBindStream(&statement_, stream, &error);
  if (st != ADBC_STATUS_OK) return std::unexpected(Failure{step, adbc_error_text(st, error)});
  return {};
}

Outcome<void> AdbcStatementHandle::execute_query(ArrowArrayStream* out, std::string_view step) {
  AdbcError error{};
  int64_t rows = -1;
  *out = ArrowArrayStream{};
  AdbcStatusCode st = driver_->StatementExecuteQuery(&statement_, out, &rows, &error);
  if (st != ADBC_STATUS_OK) return std::unexpected(Failure{step, adbc_error_text(st, error)});
  if (out->release == nullptr) return std::unexpected(Failure{step, "the driver gave no result stream"});
  return {};
}

Outcome<std::int64_t> AdbcStatementHandle::execute_update(std::string_view step) {
  AdbcError error{};
  int64_t rows = -1;
  AdbcStatusCode st = driver_->StatementExecuteQuery(&statement_, nullptr, &rows, &error);
  if (st != ADBC_STATUS_OK) return std::unexpected(Failure{step, adbc_error_text(st, error)});
  return static_cast<std::int64_t>(rows);
}

}  // namespace sorbel::arrow_writer
