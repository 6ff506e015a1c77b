#include "duckdb-shell/confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/base/unique_fd.h"

// Newer than the system's headers where those stop at an older Landlock.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace sorbel::shell {

namespace {

std::optional<FileConfinement>& confinement_slot() {
  static std::optional<FileConfinement> confinement;
  return confinement;
}

std::string landlock_refusal(int error) {
  return fmt::format(
      "Error: this system cannot keep the program from writing files (Landlock: {}), so no session is held to "
      "a workspace's files here",
      std::strerror(error));
}

std::string sql_list(const std::vector<std::string>& items, bool folders) {
  std::string list = "[";
  for (const std::string& item : items) {
    if (list.size() > 1) list += ", ";
    list += quote_sql_literal(folders && !item.ends_with('/') ? item + "/" : item);
  }
  return list + "]";
}

}  // namespace

std::expected<FileConfinement, std::string> read_confinement_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad())
    return std::unexpected(fmt::format("Error: cannot read the confinement file {}: {}", path, std::strerror(errno)));
  auto parsed = parse_file_confinement(text.str());
  if (!parsed) return std::unexpected("Error: " + parsed.error());
  return parsed;
}

std::expected<void, std::string> restrict_writes_to(const std::string& folder) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return std::unexpected(landlock_refusal(errno));
  // Every kind of change the running Landlock knows; reading stays DuckDB's to decide.
  __u64 writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                 LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                 LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                 LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) writes |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) writes |= LANDLOCK_ACCESS_FS_TRUNCATE;
  landlock_ruleset_attr ruleset_attr{};
  ruleset_attr.handled_access_fs = writes;
  // Both descriptors are closed on every way out.
  const UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset_attr, sizeof ruleset_attr, 0)));
  if (!ruleset.valid()) return std::unexpected(landlock_refusal(errno));
  const UniqueFd private_folder(::open(folder.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY));
  if (!private_folder.valid())
    return std::unexpected(fmt::format("Error: cannot open the private folder {}: {}", folder, std::strerror(errno)));
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = writes;
  beneath.parent_fd = private_folder.get();
  if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0)
    return std::unexpected(landlock_refusal(errno));
  // Landlock binds only a process that cannot gain privileges by exec.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected(landlock_refusal(errno));
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return std::unexpected(landlock_refusal(errno));
  return {};
}

std::string confinement_settings_sql(const FileConfinement& confinement) {
  std::vector<std::string> folders = confinement.folders;
  folders.push_back(confinement.writable);
  // The temporary folder and the lists first: once external access is off, DuckDB refuses to
  // change them, to turn external access back on or to load an extension. Other settings
  // (TimeZone, threads) stay the script's, as in any session.
  return fmt::format(
      "SET temp_directory = {};\nSET allowed_directories = {};\nSET allowed_paths = {};\n"
      "SET enable_external_access = false;\n",
      quote_sql_literal(confinement.writable + "/tmp"), sql_list(folders, true), sql_list(confinement.files, false));
}

const FileConfinement* session_confinement() {
  const auto& slot = confinement_slot();
  return slot ? &*slot : nullptr;
}

void set_session_confinement(FileConfinement confinement) { confinement_slot() = std::move(confinement); }

std::optional<std::string> confined_open_refusal(const std::string& path) {
  const FileConfinement* confinement = session_confinement();
  if (!confinement || file_confinement_allows(*confinement, path)) return std::nullopt;
  return fmt::format(
      "Permission Error: Cannot access file \"{}\" - file system operations are disabled by configuration", path);
}

}  // namespace sorbel::shell
