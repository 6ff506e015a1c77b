#pragma once
// The legacy file components whose settings need more than one parameter each: the file list
// (tFileList, tFileExist), whose masks, letter case and subfolders decide which files it
// lists, and the file operations (tFileCopy, tFileDelete, tFileArchive), whose check boxes are
// flags of the node.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/import/job/model.h"

namespace sorbel {

// A file list's properties: DIRECTORY as `directory`, FILE_NAME as `path`, the mask of the FILES
// table (a glob, or a regular expression when GLOBEXPRESSIONS is false) as `pattern`, spelled
// to match either letter case when CASE_SENSITIVE is NO, and INCLUDSUBDIR as `recursive`. What
// the node cannot do the job's way (several masks, a regular expression without a glob
// equivalent, an exclusion mask, folders listed, another order) is named in a finding.
void map_file_list(const TalendComponent& component, Json& props, std::vector<ImportIssue>& issues);

// A file operation's properties: `op`, the source and destination paths, and the check boxes
// overwrite and failOnError as JSON booleans (a value that is neither true nor false is left out
// with a finding).
void map_file_step(const TalendComponent& component, Json& props, std::vector<ImportIssue>& issues);

// `glob` spelled so that every ASCII letter matches either case ("*.csv" gives "*.[cC][sS][vV]").
std::string case_insensitive_glob(std::string_view glob);

// The glob that matches what the whole-name regular expression `regex` matches, for the few
// forms that have one (".*\\.csv" gives "*.csv"); nothing for any other.
std::optional<std::string> regex_mask_to_glob(std::string_view regex);

}  // namespace sorbel
