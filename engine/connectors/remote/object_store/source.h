#pragma once
// The object-store and web sources of the engine's own layer (run_object_source: src.s3,
// src.minio, src.r2, src.b2, src.gcs, src.http where httpfs cannot be loaded): the object the
// node's SQL names, or every object its key pattern matches, is fetched into the stage's folder
// (object_store/layer.h), by the S3 client for s3:// and gs:// and by the HTTP agent for http(s)://,
// then the node's SQL reads the copies with the reader and options it would have used remotely.
//
// A pattern is read as DuckDB reads one (object_store/glob.h) and only for object stores; a web
// address is fetched as written.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Summary "{store}: read {n} object(s), {size} from {url}". Errors: the store's own ("s3 GetObject {bucket}/{key}: HTTP 403: ...", "http GET {url}: HTTP 404: ..."),
// Query "No files found that match the pattern \"{url}\"", "{url} matches more than 100000
// objects", "{url} names no object", a body shorter than announced, the folder's; DuckDB's error
// of the read, with the copies' folder shown as the store location; Cancelled.
Result<std::string> run_object_source(const NativeCall& call);

// The same source as a plain view of its copies, for a stage whose SQL is the one view of its
// reader (settings "view"): the objects are fetched as run_object_source fetches them, then
// counted, and the view shares the session of the stages that read it. One Parquet copy read
// whole (settings "footer_count") is counted from its footer; any other in a DuckDB session of
// its own. None when the copies cannot be counted: the executor then reads them and says why.
// Errors: run_object_source's of the fetch.
Result<std::optional<NativeView>> plan_object_view(const NativeCall& call);

}  // namespace sorbel
