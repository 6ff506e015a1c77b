#pragma once
// The SharePoint stages over the session of sharepoint/session.h.
//
// src.sharepoint reads a list's items page by page (OData next links, which must stay on the
// site's origin) or downloads one library file that DuckDB then reads by its format;
// snk.sharepoint adds the upstream rows as list items, one request each, or has DuckDB write the
// upstream as one file and uploads it into a library folder. Files cross through staging files
// created exclusively (mode 0600) in the run's private folder, the folder of the run database;
// a download is written under a partial name and renamed once complete, so that DuckDB never
// reads half a file.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// The largest library file downloaded, and the largest file uploaded (uploads travel whole in
// memory).
inline constexpr std::uint64_t kSharePointMaxDownloadBytes = 16ull << 30;
inline constexpr std::uint64_t kSharePointMaxUploadBytes = 2ull << 30;
// A runaway guard on a list that keeps sending new next links.
inline constexpr std::uint64_t kSharePointMaxListPages = 100000;

// src.sharepoint. Settings {"node_id", "site_url", "username", "password", "mode": "list" |
// "file", "list_name", "select", "filter" (text or null), "page_size", "file_url", "format"
// (text or null)}.
// Summaries: "sharepoint: read {n} items of list {quoted} in {p} page(s) into {relation}";
// "sharepoint: read {file url} ({bytes} bytes) into {relation}".
// Errors besides the session's: Query "sharepoint: list {quoted} sent the same next page twice
// ({url}); stopped rather than loop"; Query "sharepoint: list {quoted} sent a next page outside
// the site {origin} ({url}); refused to follow it"; Query "sharepoint: list {quoted} sent more
// than {n} pages; stopped"; Query "sharepoint: {url} answered a list page without a "value"
// array"; the zero-record error of the landing; Query "sharepoint: read {file
// url}: {}"; Query "sharepoint: write {path}: {}"; DuckDB's errors, unchanged.
Result<std::string> run_sharepoint_source(const NativeCall& call);

// snk.sharepoint. Settings {"relation", "site_url", "username", "password", "mode": "list" |
// "file", "list_name", "folder_url", "file_name", "format" (text or null), "overwrite"}.
// Summaries: "sharepoint: 0 rows to add to list {quoted}"; "sharepoint: added {n} items to list
// {quoted}"; "sharepoint: 0 rows; left {folder}/{file} as it was"; "sharepoint: uploaded {n} rows
// as {folder}/{file} ({bytes} bytes)".
// Errors: Query "{inner error} (row {i} of {n}; the rows before it were added)"; Cancelled
// between items; Query "sharepoint: read {path}: {}"; the session's and DuckDB's, unchanged.
Result<std::string> run_sharepoint_sink(const NativeCall& call);

}  // namespace sorbel
