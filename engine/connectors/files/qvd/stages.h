#pragma once
// The QVD stages: src.qvd reads one QVD file into the node's table, snk.qvd writes its upstream
// rows into one (format in qvd/format.h).

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// QVD files are read whole; a larger one is refused before it is read.
inline constexpr std::uint64_t kQvdMaxFileBytes = std::uint64_t{4} << 30;

// Settings {"node_id", "path"}. Summary "qvd: materialized {n} records into {node}".
// Errors (Query): "qvd: read {path}: {why}" and "qvd: {path}: {format error}" (parse_qvd_file);
// the spill's errors (a file of no records: the empty-result error).
Result<std::string> read_qvd(const NativeCall& call);

// Settings {"relation", "path"}. HUGEINT columns are read cast to BIGINT. The file is written
// beside the target under a hidden name and renamed onto it; missing folders are created.
// Summary "qvd: wrote {n} records to {path}". Errors (Query): "qvd: create {folder}: {why}",
// "qvd: write {path}: {why}", "qvd: column {} holds a text with a NUL character, ..."; the
// upstream queries' errors.
Result<std::string> write_qvd(const NativeCall& call);

}  // namespace sorbel
