#pragma once
// The protected-file rule (protected_files.h) as DuckDB can hold it: what DuckDB may open when
// it binds or reads SQL, or a pipeline, that someone below admin handed in (the editor's and the
// MCP server's analyses, completion, source inspection and lineage). Such work never runs a
// pipeline as written and deployed, so it may read the workspace's ordinary files and nothing
// else: not the protected ones, nothing outside the workspace, whatever the path's spelling (a
// "..", a glob, a link made earlier), and it writes nowhere but into its own private folder.

#include <filesystem>
#include <memory>
#include <string>

#include "engine/base/files/file_confinement.h"

namespace sorbel {

struct WorkspaceConfinement {
  FileConfinement files;  // the readable entries; `writable` is filled per DuckDB call
  // How work that cannot be held to the files is refused, after what it is: a source read by
  // running it ("needs the admin role; you have operator").
  std::string refusal;
  // Whether ${ENV:NAME} references of probed sources are filled from this process's environment.
  // The MCP server's environment is its host's own; the editor's is the service's, which its
  // callers below admin may not read (an error would show a value).
  bool reads_environment = false;
};

// The entries of `workspace` (canonical) that may be read: walking without following links, a
// folder with no protected file or folder anywhere below it (a nested workspace's `.sorbel`
// included, judged against that workspace) is listed whole; otherwise its files and clean folders
// are listed one by one and the protected ones left out. Links are not listed: DuckDB, and our
// program's own readers, follow a link and judge where it leads. Neither are fifos, sockets and
// devices (a read would wait for a writer), names that are not UTF-8, nor what lies beyond the
// first 200000 entries walked (a larger workspace reads only what was walked). Never fails: a
// folder that cannot be listed is left out.
std::shared_ptr<const WorkspaceConfinement> confine_to_workspace(const std::filesystem::path& workspace,
                                                                 std::string refusal, bool reads_environment);

}  // namespace sorbel
