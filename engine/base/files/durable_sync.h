#pragma once
// Making what a write placed survive a power cut: the data of a file, and the folder entry that
// names it. A rename is durable only when the renamed file's data was synced before it and its
// folder after it; a commit (a log entry, a metadata file, a catalog row) that names a file is
// trustworthy only when that file was synced before it.

#include <expected>
#include <filesystem>
#include <string>

namespace sorbel {

// fsyncs `path` and, when it is a folder, everything below it: every regular file and every
// folder, links never followed, several at once (nothing names them until the caller's rename,
// so their order does not matter). Error: the system's reason, naming an entry that failed.
std::expected<void, std::string> sync_tree(const std::filesystem::path& path);

// fsyncs the folder `folder` itself ("." when empty), which makes the names created, renamed or
// removed in it durable. Error: the system's reason, naming the folder.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// sync_folder of the folder open as `folder` (a descriptor, O_PATH or not; AT_FDCWD: the current
// folder). `shown` is the folder's path, for the message.
std::expected<void, std::string> sync_open_folder(int folder, const std::filesystem::path& shown);

// sync_folder of the folder holding `path`.
std::expected<void, std::string> sync_parent_folder(const std::filesystem::path& path);

// Renames `from` onto `to` (replacing it) durably: sync_tree of `from` before the rename, the
// folder of `to` synced after (and the folder of `from` when it is another). Error: the system's
// reason, naming the entry; when only a sync after the rename failed, `to` already is the new
// file.
std::expected<void, std::string> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace sorbel
