#pragma once
// The check every database sink of the layer makes before it commits: the rows the server says
// it took (COPY's count, the affected rows of the INSERTs, SQLite's changes) are the rows sent.
// A server that takes fewer or more without an error (a trigger that skips rows, a constraint
// that ignores conflicts) would otherwise turn a partial write into "wrote n rows".

#include <cstdint>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// Nothing when `taken` equals `sent`; otherwise Query "{family}: {sent} row(s) sent, but the
// database reports {taken} written; the write was rolled back". The caller rolls back before it
// returns the error, so the table stays as it was.
Result<void> check_rows_taken(std::string_view family, std::uint64_t sent, std::uint64_t taken);

}  // namespace sorbel
