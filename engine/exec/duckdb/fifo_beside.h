#pragma once
// Rows handed to DuckDB, or taken from it, while both sides work: a named pipe that a DuckDB call
// reads or writes as a file, with the call on a thread of its own beside the work that feeds or
// drains the pipe. The pipe holds at most 1 MiB, so neither side runs ahead of the other by more.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// A FIFO at `path` (mode 0600, created exclusively), which this side holds open for reading and
// writing: DuckDB's open of it, for either, never waits while this side holds it, and no byte
// written before DuckDB opens it is lost. Every wait looks at `peer_done` (whether DuckDB's call
// has ended) every 100 ms, so that a DuckDB that stopped early is never waited for. Errors
// (Query): "passing the rows through {path}: {reason}".
class RowPipe {
 public:
  static Result<RowPipe> create(const std::filesystem::path& path);
  RowPipe(RowPipe&& other) noexcept;
  RowPipe(const RowPipe&) = delete;
  RowPipe& operator=(const RowPipe&) = delete;
  RowPipe& operator=(RowPipe&&) = delete;
  ~RowPipe();

  const std::filesystem::path& path() const { return path_; }

  // DuckDB reads. Buffers `bytes` and sends what fills the buffer. False once `peer_done()` holds
  // while the bytes wait for room: DuckDB has stopped reading.
  Result<bool> write(std::string_view bytes, const std::function<bool()>& peer_done);
  // The bytes written so far, the buffered ones included.
  std::uint64_t bytes_written() const { return written_; }
  // Sends what the buffer holds, waits until DuckDB has read all of it, then closes this side, so
  // that DuckDB reads the end of the rows. False when DuckDB's call ended first. Only after a
  // write: a DuckDB that has not opened the pipe yet shows itself only by reading from it (with
  // nothing written, a closed pipe would leave its open waiting for a writer).
  Result<bool> finish(const std::function<bool()>& peer_done);

  // DuckDB writes. The next bytes DuckDB wrote (at most 1 MiB, valid until the next call); empty
  // once `peer_done()` holds and the pipe is drained.
  Result<std::string_view> read(const std::function<bool()>& peer_done);

  // Closes this side: a reading DuckDB sees the end of the rows, a writing one a broken pipe.
  void close();

 private:
  RowPipe(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  Result<bool> send(std::string_view bytes, const std::function<bool()>& peer_done);
  Result<bool> flush(const std::function<bool()>& peer_done);
  EngineError failure(std::string_view reason) const;
  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

// A DuckDB call (`work`, given the context to run it with, on `database`) on a thread of its
// own, stopped by the run's stop or by stop(): its context is the caller's with a stop flag of
// its own, which follows the run's whenever done() or wait() looks. The driver kills and reaps
// DuckDB's process on a stop. Dropping it stops the call and waits for it.
//
// A DuckDB killed while it makes its database's file may leave a file no DuckDB opens again,
// and a caller that stops the call goes on with the database (a row too long for the pipe, read
// again from a file): so when the database had no file as the call started and the call was
// stopped, wait() removes such a half-made file, and the next call makes it anew. A whole file
// is never removed.
class DuckdbBeside {
 public:
  using Work = std::function<Result<std::vector<JsonValue>>(const EngineContext& ctx)>;
  static DuckdbBeside start(const EngineContext& ctx, const std::optional<std::string>& database, Work work);
  DuckdbBeside(DuckdbBeside&&) noexcept = default;
  DuckdbBeside& operator=(DuckdbBeside&&) noexcept = default;
  ~DuckdbBeside();

  // Whether the call has ended.
  bool done();
  // Ends the call: DuckDB is killed, and wait() gives Cancelled.
  void stop();
  // The call's outcome, once it has ended (at most once).
  Result<std::vector<JsonValue>> wait();

 private:
  DuckdbBeside() = default;
  void follow_run_stop();
  const EngineContext* run_ = nullptr;
  std::unique_ptr<EngineContext> own_;
  std::future<Result<std::vector<JsonValue>>> outcome_;
  std::string unmade_database_;  // the database, when it had no file as the call started
};

}  // namespace sorbel
