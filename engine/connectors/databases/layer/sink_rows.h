#pragma once
// The rows a database sink of the layer writes, as DuckDB copies them out of the sink's input:
// one COPY, in a DuckDB call beside the sink's own work, into a pipe of the stage's folder, so
// that the rows reach the target while DuckDB still makes them and no file of them is written.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/connectors/databases/layer/layer_files.h"
#include "engine/error.h"
#include "engine/exec/duckdb/fifo_beside.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

class LayerSinkRows {
 public:
  // Starts `COPY (SELECT {select} FROM {relation}) TO {pipe} ({options}, ...)` after the stage's
  // session settings (native_session_preamble), into a pipe of a folder of the node's own
  // (RowFolder), and waits for DuckDB's first piece of rows or the end of its call. A sink opens
  // its target only after this: a relation slow to give its first row (a sort, an aggregation)
  // holds no lock on the target meanwhile and spends none of its statement limit, and a truncate
  // with no rows to take their place deletes nothing. `options` are the COPY's own ("FORMAT csv,
  // HEADER false"). The count is the copy's: the relation may be a view, which a second query
  // would read again. Errors: those of RowFolder and RowPipe; DuckDB's, when its call ended
  // before it wrote a byte; Cancelled on the run's stop.
  //
  // The run's stop, or dropping the object, kills DuckDB and waits for it.
  static Result<std::unique_ptr<LayerSinkRows>> start(const NativeCall& call, std::string family,
                                                      std::string_view node_id, std::string_view relation,
                                                      std::string_view select, std::string_view options);
  LayerSinkRows(const LayerSinkRows&) = delete;
  LayerSinkRows& operator=(const LayerSinkRows&) = delete;
  ~LayerSinkRows() = default;

  // Whether DuckDB wrote no rows at all (its call ended without a byte).
  bool empty() const { return first_.empty(); }
  // The next bytes of the rows, valid until the next call; the first piece first. Empty at their
  // end, once DuckDB's call has ended well and said how many rows it wrote. DuckDB's failure, or
  // a copy that did not say its count, is an error: rows cut short are never taken for all of
  // them.
  Result<std::string_view> next();
  // The rows DuckDB wrote; known once next() has given the end.
  std::optional<std::uint64_t> rows() const { return rows_; }

 private:
  LayerSinkRows(std::string family, RowFolder folder, RowPipe pipe);
  Result<std::string_view> read();

  std::string family_;
  RowFolder folder_;
  RowPipe pipe_;
  std::optional<DuckdbBeside> duckdb_;
  std::string_view first_;
  bool first_handed_ = false;
  bool ended_ = false;  // DuckDB's call was waited for
  std::optional<std::uint64_t> rows_;
};

}  // namespace sorbel
