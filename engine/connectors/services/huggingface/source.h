#pragma once
// src.huggingface where httpfs cannot be loaded (run_huggingface_source): the dataset file the
// node names (hf://datasets/{owner}/{name}[@{revision}]/{path}), or every file of the revision
// its path pattern matches (object_store/glob.h, over the Hub's recursive tree listing), is fetched
// from the Hub's resolve address into the stage's folder (engine/connectors/remote/object_store/layer.h),
// then the node's SQL reads the copies as DuckDB reads hf:// paths: by their endings.
//
// The Hub is https://huggingface.co, or SORBEL_HF_ENDPOINT (hub_base_url). The token travels in
// the Authorization header of the Hub's own requests; a download the Hub hands over to its file
// host (another origin) follows without it. It never appears in a message.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Summary "huggingface: read {n} object(s), {size} from {address}". Errors:
// "http GET {url}: HTTP 401: ..." and the Hub's other answers; Query "No files found that match
// the pattern \"{address}\"", "{address} names no file", "the Hub's file listing is not JSON:
// {reason}", "the Hub's file listing of {repo} runs past {n} pages"; DuckDB's error of the read;
// Cancelled.
Result<std::string> run_huggingface_source(const NativeCall& call);

}  // namespace sorbel
