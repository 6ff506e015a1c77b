#pragma once
// Our ADBC driver manager, inside the Arrow writer helper: loads a driver library, finds its
// init function, and wraps the database, connection and statement handles so that each is
// released, in reverse order of creation, whatever way a job ends. Every failure names the
// helper step it belongs to (arrow/writer_protocol.h) and carries the driver's own text.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/connectors/databases/arrow/adbc/api.h"

namespace sorbel::arrow_writer {

struct Failure {
  std::string_view step;
  std::string message;
};

template <class T>
using Outcome = std::expected<T, Failure>;

// The text of an ADBC error (its message, else the status's name), releasing the error.
std::string adbc_error_text(AdbcStatusCode status, AdbcError& error);

class AdbcStatementHandle;

// A loaded driver with one database and one connection on it.
class AdbcSession {
 public:
  // Loads the driver (a path, or a bare name through the system's library search), calls its
  // init function for ADBC 1.1.0 (1.0.0 when the driver knows only that), creates the database,
  // sets the options in order, initialises it, and opens a connection. Steps: load_driver,
  // open_database, connect.
  static Outcome<std::unique_ptr<AdbcSession>> open(const std::string& driver,
                                                   const std::optional<std::string>& entrypoint,
                                                   const std::vector<std::pair<std::string, std::string>>& options);
  ~AdbcSession();
  AdbcSession(const AdbcSession&) = delete;
  AdbcSession& operator=(const AdbcSession&) = delete;

  // Step: statement.
  Outcome<AdbcStatementHandle> new_statement();

 private:
  AdbcSession() = default;
  void* library_ = nullptr;
  AdbcDriver driver_{};
  AdbcDatabase database_{};
  AdbcConnection connection_{};
  bool driver_ready_ = false, database_ready_ = false, connection_ready_ = false;
};

class AdbcStatementHandle {
 public:
  AdbcStatementHandle(AdbcDriver* driver, AdbcStatement statement) : driver_(driver), statement_(statement) {}
  AdbcStatementHandle(AdbcStatementHandle&& other) noexcept;
  AdbcStatementHandle& operator=(AdbcStatementHandle&&) = delete;
  ~AdbcStatementHandle();

  Outcome<void> set_sql(const std::string& sql, std::string_view step);
  Outcome<void> set_option(const char* key, const std::string& value, std::string_view step);
  // Takes the stream over (its release becomes the driver's business).
  Outcome<void> bind_stream(ArrowArrayStream* stream, std::string_view step);
  // Executes and hands back the result stream (owned by the caller).
  Outcome<void> execute_query(ArrowArrayStream* out, std::string_view step);
  // Executes as an update: the affected rows, -1 when the driver gives none.
  Outcome<std::int64_t> execute_update(std::string_view step);

 private:
  AdbcDriver* driver_;
  AdbcStatement statement_;
};

}  // namespace sorbel::arrow_writer
