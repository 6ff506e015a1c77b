#pragma once
// snk.huggingface: pushes the whole upstream relation, as one Parquet file written by DuckDB,
// into a dataset repository on the Hugging Face Hub with one commit: create the repository (one
// that exists is accepted), ask the Hub how the file travels (preupload), upload it through the
// Git LFS batch protocol when the Hub wants LFS, then commit it to the branch.
//
// The Hub is https://huggingface.co; SORBEL_HF_ENDPOINT (scheme, host and port only) points the
// stage at another one. Requests go through the shared HTTP agent and its policy checks; the
// token travels only in the Authorization header of the Hub's own requests (never to the LFS
// upload address) and never appears in a message. The repository and revision are
// percent-encoded into the request paths. The Parquet file is staged exclusively (mode 0600) in
// the run's private folder and removed once read. Nothing is retried.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The largest Parquet file pushed: it travels whole in memory (twice, as base64, when the Hub
// takes it inline).
inline constexpr std::uint64_t kHubMaxFileBytes = 4ull << 30;
// The largest JSON answer read from the Hub.
inline constexpr std::size_t kHubMaxAnswerBytes = 16u << 20;

// The settings {"relation", "repo" (owner/name), "path", "revision", "token", "commit_message",
// "private"}.
// Summary "huggingface: pushed {path} ({bytes} bytes) to {repo} @ {revision}".
// Errors: Cancelled when the run is cancelled on entry (or a request is stopped); DuckDB's
// export error unchanged; Config "SORBEL_HF_ENDPOINT ..." for an unusable endpoint; Query
// "huggingface: read staged parquet: {}", "huggingface: create repo: {}", "huggingface: create
// repo failed ({status}): {body prefix}", "huggingface: preupload: {}", "huggingface: preupload
// response: {}", "huggingface: lfs batch: {}", "huggingface: lfs batch response: {}",
// "huggingface: lfs upload href missing", "huggingface: lfs upload: {}", "huggingface: commit:
// {}". A request's failure text is the transport error, or "HTTP {status} from {url}: {first
// 300 characters of the body}".
Result<std::string> run_huggingface_sink(const NativeCall& call);

}  // namespace sorbel
