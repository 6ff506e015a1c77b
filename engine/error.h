#pragma once
// The one error type of the engine and the macros that pass it up.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace sorbel {

// The kind of an engine failure. The numbering is stable (0 to 4) and is the order in which
// callers match on it.
enum class ErrorKind { Config = 0, Unsupported = 1, Query = 2, Cancelled = 3, Other = 4 };

// `text` without the source locations client libraries append to their messages (" (conn.c:2088)"):
// they name a file of the library, not anything the person running the pipeline can act on.
std::string without_source_locations(std::string text);

// An engine step's error: a kind and its final text. Created once, moved up, never changed.
// Cancelled carries no text.
class EngineError {
 public:
  static EngineError config(std::string message) { return {ErrorKind::Config, std::move(message)}; }
  static EngineError unsupported(std::string message) {
    return {ErrorKind::Unsupported, std::move(message)};
  }
  static EngineError query(std::string message) { return {ErrorKind::Query, std::move(message)}; }
  static EngineError cancelled() { return {ErrorKind::Cancelled, {}}; }
  static EngineError other(std::string message) { return {ErrorKind::Other, std::move(message)}; }

  ErrorKind kind() const { return kind_; }
  // The message without its prefix; empty for Cancelled.
  const std::string& message() const { return message_; }
  // The display form: "config: {}", "unsupported: {}", "query: {}", "cancelled", or the bare
  // message for Other.
  std::string display() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(ErrorKind kind, std::string message)
      : kind_(kind), message_(without_source_locations(std::move(message))) {}
  ErrorKind kind_;
  std::string message_;
};

// Writes the display form to `out`; the sink's own result is returned unchanged.
template <class Sink>
auto engine_error_fmt(const EngineError& e, Sink& out) {
  return out(e.display());
}

template <class T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> config_error(std::string m) {
  return std::unexpected(EngineError::config(std::move(m)));
}
inline std::unexpected<EngineError> unsupported_error(std::string m) {
  return std::unexpected(EngineError::unsupported(std::move(m)));
}
inline std::unexpected<EngineError> query_error(std::string m) {
  return std::unexpected(EngineError::query(std::move(m)));
}
inline std::unexpected<EngineError> other_error(std::string m) {
  return std::unexpected(EngineError::other(std::move(m)));
}
inline std::unexpected<EngineError> cancelled_error() {
  return std::unexpected(EngineError::cancelled());
}

}  // namespace sorbel

#define SORBEL_CONCAT_INNER(a, b) a##b
#define SORBEL_CONCAT(a, b) SORBEL_CONCAT_INNER(a, b)

// TRY(expr): evaluates an expected-valued expression and returns its error from the
// enclosing function, which must itself return some std::expected<_, EngineError>.
#define TRY(expr)                                             \
  do {                                                        \
    if (auto r_ = (expr); !r_)                                \
      return std::unexpected(std::move(r_).error());          \
  } while (0)

#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                       \
  auto tmp = (expr);                                          \
  if (!tmp) return std::unexpected(std::move(tmp).error());   \
  lhs = std::move(*tmp)

// TRY_ASSIGN(lhs, expr): like TRY, then moves the value into `lhs` (which may declare it).
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(SORBEL_CONCAT(try_tmp_, __COUNTER__), lhs, expr)
