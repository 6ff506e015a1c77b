#include "engine/import/components/files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/import/components/mapping.h"
#include "engine/import/java/property_placeholders.h"
#include "engine/import/job/queries.h"
#include "engine/import/text_internal.h"

namespace sorbel {
namespace {

std::string unquoted_param_or(const TalendComponent& c, std::string_view name, std::string_view fallback) {
  auto it = c.params.find(std::string(name));
  return it == c.params.end() ? std::string(fallback) : unquote_parameter(it->second);
}

void file_note(const TalendComponent& c, std::vector<ImportIssue>& issues, std::string text) {
  issues.emplace_back(ImportIssue::Note{c.uniqueName, std::move(text)});
}

// A mask as the job writes it (a Java string literal, a context reference): its text.
std::optional<std::string> mask_text(std::string_view written) {
  if (auto literal = java_string_literal_text(written)) return literal;
  if (auto placeholder = java_value_to_placeholder_text(written)) return placeholder;
  return std::nullopt;
}

// The masks of the FILES table, in row order; blank ones are left out.
std::vector<std::string> file_masks(const TalendComponent& c, std::vector<ImportIssue>& issues) {
  std::vector<std::string> masks;
  auto table = c.tables.find("FILES");
  if (table == c.tables.end()) return masks;
  for (const TalendTableRow& row : table->second) {
    auto cell = row.find("FILEMASK");
    if (cell == row.end() || trim_unicode(cell->second).empty()) continue;
    auto text = mask_text(cell->second);
    if (!text) {
      file_note(c, issues,
           fmt::format("the file mask {} is a Java expression with no counterpart here, so it was left out. Set "
                       "the node's pattern by hand",
                       trim_unicode(cell->second)));
      continue;
    }
    if (!text->empty()) masks.push_back(std::move(*text));
  }
  return masks;
}

// The pattern of the node for the job's masks, or nothing (every file) with a finding.
std::optional<std::string> list_pattern(const TalendComponent& c, std::vector<ImportIssue>& issues) {
  std::vector<std::string> masks = file_masks(c, issues);
  if (masks.empty()) return std::nullopt;
  if (masks.size() > 1)
    file_note(c, issues,
         fmt::format("the job lists the files matching any of the masks {}, but the node takes one pattern, so it "
                     "lists only those matching {}. Add a file list for each further mask and merge their rows",
                     join_import_texts(masks, ", "), masks.front()));
  std::string mask = masks.front();
  // The check box is on unless the job turns it off: a mask is a glob then.
  if (flag_param(c, "GLOBEXPRESSIONS") == false) {
    auto glob = regex_mask_to_glob(mask);
    if (!glob) {
      file_note(c, issues,
           fmt::format("the file mask {} is a regular expression with no glob equivalent, so the node lists every "
                       "file of the folder. Write the node's pattern by hand",
                       mask));
      return std::nullopt;
    }
    mask = std::move(*glob);
  }
  if (ascii_upper(unquoted_param_or(c, "CASE_SENSITIVE", "YES")) == "NO") {
    if (mask.find("${") != std::string::npos) {
      file_note(c, issues,
           fmt::format("the job matches the file mask {} ignoring letter case, but the mask is read when the "
                       "pipeline runs, so the node matches it with case. Spell the pattern for both cases by hand",
                       mask));
    } else {
      mask = case_insensitive_glob(mask);
    }
  }
  return mask;
}

struct ListOrder {
  std::string_view param, what;
};
constexpr ListOrder kOrders[] = {{"ORDER_BY_FILESIZE", "size"}, {"ORDER_BY_MODIFIEDDATE", "modification date"}};

}  // namespace

std::string case_insensitive_glob(std::string_view glob) {
  std::string out;
  bool in_class = false;
  for (char ch : glob) {
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (ch == '[') in_class = true;
    if (ch == ']') in_class = false;
    if (!letter) {
      out += ch;
      continue;
    }
    const char lower = static_cast<char>(ch | 0x20), upper = static_cast<char>(ch & ~0x20);
    if (in_class) {
      out += lower;
      out += upper;
    } else {
      out += fmt::format("[{}{}]", lower, upper);
    }
  }
  return out;
}

std::optional<std::string> regex_mask_to_glob(std::string_view regex) {
  std::string_view r = regex;
  if (r.starts_with('^')) r.remove_prefix(1);
  if (r.ends_with('$') && !r.ends_with("\\$")) r.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const char ch = r[i];
    if (ch == '.') {
      if (i + 1 < r.size() && r[i + 1] == '*') {
        out += '*';
        ++i;
      } else if (i + 1 < r.size() && r[i + 1] == '+') {
        out += "?*";
        ++i;
      } else {
        out += '?';
      }
    } else if (ch == '\\') {
      if (++i == r.size()) return std::nullopt;
      const char escaped = r[i];
      // A glob cannot match its own special characters literally.
      if (escaped == '*' || escaped == '?' || escaped == '[' || escaped == ']') return std::nullopt;
      const bool word = (escaped >= 'a' && escaped <= 'z') || (escaped >= 'A' && escaped <= 'Z') ||
                        (escaped >= '0' && escaped <= '9');
      if (word) return std::nullopt;  // \d, \w, \s...: classes
      out += escaped;
    } else if (std::string_view("*+?[](){}|^$").find(ch) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out += ch;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void map_file_list(const TalendComponent& c, Json& props, std::vector<ImportIssue>& issues) {
  map_param_table(c, {{"DIRECTORY", "directory"}, {"FILE_NAME", "path"}}, props, issues);
  if (c.componentName != "tFileList") return;
  if (auto pattern = list_pattern(c, issues)) props["pattern"] = *pattern;
  if (flag_is_set(c, "INCLUDSUBDIR")) props["recursive"] = true;

  if (flag_is_set(c, "IFEXCLUDE")) {
    if (auto exclude = resolve_param_value(c, "EXCLUDEFILEMASK", issues); exclude && !exclude->empty())
      file_note(c, issues,
           fmt::format("the job leaves out the files matching {}, but the node has no exclusion, so it lists them "
                       "too. Filter them out in a step after the node",
                       *exclude));
  }
  if (const std::string mode = ascii_upper(unquoted_param_or(c, "LIST_MODE", "FILES")); mode != "FILES")
    file_note(c, issues,
         fmt::format("the job lists {} of the folder, but the node lists files only. Check what the iteration "
                     "expects",
                     mode == "DIRECTORIES" ? "the folders" : "the files and folders"));
  for (const ListOrder& order : kOrders)
    if (flag_is_set(c, order.param))
      file_note(c, issues,
           fmt::format("the job takes the files in order of {}, but the node lists them by name. Sort its rows "
                       "after the node if the order matters",
                       order.what));
  if (flag_is_set(c, "ORDER_ACTION_DESC"))
    file_note(c, issues, "the job takes the files in descending order, but the node lists them ascending. Sort its "
                    "rows after the node if the order matters");
}

void map_file_step(const TalendComponent& c, Json& props, std::vector<ImportIssue>& issues) {
  std::string op = "copy";
  if (c.componentName == "tFileArchive") {
    op = "archive";
  } else if (c.componentName == "tFileDelete") {
    op = "delete";
  } else if (flag_is_set(c, "REMOVE_FILE")) {
    op = "move";
  }
  props["op"] = op;
  // tFileArchive names the file or folder to pack SOURCE and the archive TARGET.
  map_param_table(c,
                  {{"FILENAME", "source"},
                   {"DESTINATION", "destination"},
                   {"SOURCE_FILE", "source"},
                   {"SOURCE", "source"},
                   {"TARGET", "destination"}},
                  props, issues);
  struct Flag {
    std::string_view param, key;
  };
  for (const Flag& flag : {Flag{"REPLACE_FILE", "overwrite"}, Flag{"FAILON", "failOnError"},
                           Flag{"OVERWRITE", "overwrite"}}) {
    auto written = c.params.find(std::string(flag.param));
    if (written == c.params.end() || trim_unicode(written->second).empty()) continue;
    if (auto set = flag_param(c, flag.param)) {
      props[std::string(flag.key)] = *set;
    } else {
      file_note(c, issues,
           fmt::format("{} is {}, which is neither true nor false, so the node's {} was left at its default. Set "
                       "it by hand",
                       flag.param, trim_unicode(written->second), flag.key));
    }
  }
}

}  // namespace sorbel
