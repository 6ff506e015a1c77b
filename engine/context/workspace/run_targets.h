#pragma once
// The files a run writes, checked before it writes any of them (before a sink's folders are
// made). A run's targets are the local paths of the fields the component catalog marks as
// save paths: a sink's file or database, a dead-letter file, a checkpoint's storage, a file
// copy's destination. They are judged as they will be written: relative to the working folder,
// with "." and ".." resolved and the part of the path that exists resolved through its links.
//
// - For every run: a target that is a protected file of the workspace (protected_files.h: the
//   .sorbel folder, secrets files, logs/, runs/, state/, .git/) is refused, whoever runs it,
//   from any face, so a run can neither rewrite the audit log or a receipt nor plant a key.
// - For a run on the word of someone below admin, also a target outside the workspace and one
//   in the workspace's pipelines folder, whose files are deployed by being there
//   (deployed_pipelines.h).
//
// A target that is empty, a URL ("s3://...") or still holds a placeholder filled during the
// run is not judged here; nor is the part a chunked extract's slice writes into its own staging
// folder under .sorbel/chunks/ (its node "sorbel_chunk_part", added by the engine).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// The refusal of the first target of an enabled node that breaks the rule, in document order:
// "node {id}: {key} {path} is in a place that holds {what a protected file holds}, which
// no run writes", "node {id}:
// {key} {path} lies outside the workspace {workspace}, and a run started below admin writes
// only inside it", "node {id}: {key} {path} lies in the workspace's pipelines folder, where only
// an admin deploys". None when every target passes. Without a workspace only the names decide
// (protected_file_kind_anywhere). A target that is one of `engine_files`, files the engine made
// for this run to write (the file a sub-run hands its rows back in, in the parent run's private
// folder), is the engine's write and passes.
std::optional<std::string> run_target_refusal(const std::vector<PipelineNode>& nodes,
                                              const std::optional<std::filesystem::path>& workspace,
                                              bool below_admin,
                                              const std::vector<std::filesystem::path>& engine_files = {});

// The run's own records go into the workspace's state/, logs/ and runs/ folders (saved state,
// the run log, receipts and histories): the refusal of a run when one of them is a link that
// leads out of the workspace, as the tools refuse a write through one: "the workspace's {name}
// folder leads outside the workspace ({reason}), and a run writes its records only inside it".
// None when each is missing or inside.
std::optional<std::string> run_record_folders_refusal(const std::filesystem::path& workspace);

}  // namespace sorbel
