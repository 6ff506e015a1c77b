#include "engine/context/placeholders/context_vars.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/context/placeholders/date_tokens.h"
#include "engine/context/placeholders/sql_literal_fill.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/base/files/file_text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

// The byte length of the white space starting at `i`, 0 when none starts there.
std::size_t space_len_at(std::string_view s, std::size_t i) {
  Utf8Char c = utf8_decode_strict(s, i);
  return c.valid && is_unicode_space(c.cp) ? c.len : 0;
}

// Workspace files are text: one that is not UTF-8 cannot be read as such.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_utf8_text_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  try {
    Json value = Json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// A context id names a file under contexts/, so it must stay one plain file name: an id that
// could reach another folder is skipped like a context whose file is missing.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::int64_t context_priority(const Json& context) {
  if (!context.is_object()) return 0;
  auto it = context.find("priority");
  if (it == context.end()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

void insert_repository_contexts(const std::filesystem::path& workspace, ContextVars& vars) {
  auto repo = read_json_file(workspace / "repository.json");
  if (!repo || !repo->is_array()) return;
  struct Kept {
    std::string name;
    Json value;
    std::int64_t priority;
  };
  std::vector<Kept> kept;
  for (const auto& item : *repo) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto id = item.find("id");
    if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "context")
      continue;
    if (id == item.end() || !id->is_string()) continue;
    const auto& id_text = id->get_ref<const std::string&>();
    auto name_it = item.find("name");
    std::string name = (name_it != item.end() && name_it->is_string())
                           ? name_it->get<std::string>()
                           : id_text;
    if (!is_plain_file_name(id_text)) continue;
    auto file = read_json_file(workspace / "contexts" / (id_text + ".json"));
    if (!file) continue;
    std::int64_t priority = context_priority(*file);
    kept.push_back({std::move(name), std::move(*file), priority});
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Kept& a, const Kept& b) { return a.priority < b.priority; });
  for (const auto& context : kept) {
    if (!context.value.is_object()) continue;
    auto variables = context.value.find("variables");
    if (variables == context.value.end() || !variables->is_array()) continue;
    for (const auto& var : *variables) {
      if (!var.is_object()) continue;
      auto key = var.find("key");
      auto value = var.find("value");
      if (key == var.end() || value == var.end() || !key->is_string() || !value->is_string())
        continue;
      const auto& k = key->get_ref<const std::string&>();
      const auto& v = value->get_ref<const std::string&>();
      vars.insert_or_assign(k, v);
      vars.insert_or_assign(context.name + "." + k, v);
    }
  }
}

std::string_view strip_double_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::map<std::string, std::string> parse_line_context(std::string_view text, bool csv) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim_unicode_space(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::size_t sep = csv ? line.find(',') : line.find('=');
    if (!csv && sep == std::string_view::npos) sep = line.find(':');
    if (sep == std::string_view::npos) continue;
    auto key = strip_double_quotes(trim_unicode_space(line.substr(0, sep)));
    auto value = strip_double_quotes(trim_unicode_space(line.substr(sep + 1)));
    if (key.empty()) continue;
    out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

bool walk_strings(Json& value, const std::string* key, const PropertyStringVisitor& visit) {
  if (value.is_string()) return visit(value.get_ref<std::string&>(), key);
  if (value.is_array()) {
    for (auto& element : value)
      if (!walk_strings(element, key, visit)) return false;
    return true;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string member_key = it.key();
      if (!walk_strings(it.value(), &member_key, visit)) return false;
    }
  }
  return true;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = space_len_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return trim_unicode_space_end(text.substr(i));
}

std::string_view trim_unicode_space_end(std::string_view text) {
  // Scan forward so that a multi-byte space is recognised from its first byte.
  std::size_t i = 0, keep = 0;
  while (i < text.size()) {
    std::size_t n = space_len_at(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    i += utf8_decode_strict(text, i).len;
    keep = i;
  }
  return text.substr(0, keep);
}

std::vector<std::string> split_unicode_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = space_len_at(text, i); n > 0) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      i += n;
      continue;
    }
    std::size_t len = utf8_decode_strict(text, i).len;
    word.append(text.substr(i, len));
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<PlaceholderMatch> find_placeholders(std::string_view text, PlaceholderForm form) {
  std::string_view opener = "${";
  if (form == PlaceholderForm::Env) opener = "${ENV:";
  if (form == PlaceholderForm::Vault) opener = "${VAULT:";
  std::vector<PlaceholderMatch> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t p = text.find(opener, i);
    if (p == std::string_view::npos) break;
    std::size_t body = p + opener.size();
    std::size_t q = text.find('}', body);
    // With no closing brace after this opener there is none after any later one either.
    if (q == std::string_view::npos) break;
    if (q == body) {
      i = p + 1;
      continue;
    }
    out.push_back({p, q + 1, trim_unicode_space(text.substr(body, q - body))});
    i = q + 1;
  }
  return out;
}

std::string rewrite_placeholders(std::string_view text, PlaceholderForm form,
                                 const PlaceholderFill& fill) {
  std::string out;
  std::size_t copied = 0;
  for (const auto& m : find_placeholders(text, form)) {
    out.append(text.substr(copied, m.begin - copied));
    auto whole = text.substr(m.begin, m.end - m.begin);
    if (auto value = fill(m.name, whole)) {
      out.append(*value);
    } else {
      out.append(whole);
    }
    copied = m.end;
  }
  out.append(text.substr(copied));
  return out;
}

bool for_each_property_string(Json& value, const PropertyStringVisitor& visit) {
  return walk_strings(value, nullptr, visit);
}

void rewrite_json_placeholders(Json& value, PlaceholderForm form, const PlaceholderFill& fill) {
  for_each_property_string(value, [&](std::string& text, const std::string*) {
    if (!find_placeholders(text, form).empty()) text = rewrite_placeholders(text, form, fill);
    return true;
  });
}

ContextVars build_context_vars(const std::filesystem::path& workspace) {
  return build_context_vars_at(workspace, current_unix_seconds());
}

ContextVars build_context_vars_at(const std::filesystem::path& workspace, std::int64_t now) {
  ContextVars vars;
  std::string folder = utf8_lossy(workspace.native());
  std::replace(folder.begin(), folder.end(), '\\', '/');
  vars.insert_or_assign("workspace", folder);
  vars.insert_or_assign("projectroot", folder);
  for (std::string_view token : {"date", "time", "datetime", "timestamp", "now"}) {
    if (auto text = format_date_token(token, now)) vars.insert_or_assign(std::string(token), *text);
  }
  insert_repository_contexts(workspace, vars);
  for (auto& [k, v] : load_settings_context_file(workspace)) vars.insert_or_assign(k, v);
  return vars;
}

std::optional<std::filesystem::path> settings_context_file_path(const std::filesystem::path& workspace) {
  auto settings = read_json_file(workspace / ".sorbel" / "settings.json");
  if (!settings || !settings->is_object()) return std::nullopt;
  auto it = settings->find("context_file");
  if (it == settings->end() || !it->is_string()) return std::nullopt;
  auto name = trim_unicode_space(it->get_ref<const std::string&>());
  if (name.empty()) return std::nullopt;
  std::filesystem::path path(name);
  if (!path.is_absolute()) path = workspace / path;
  return path;
}

std::map<std::string, std::string> load_settings_context_file(
    const std::filesystem::path& workspace) {
  const auto named = settings_context_file_path(workspace);
  if (!named) return {};
  const std::filesystem::path& path = *named;
  auto text = read_text_file(path);
  if (!text) return {};
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  ext = ascii_lower(ext);
  if (ext == "json") {
    std::map<std::string, std::string> out;
    try {
      Json value = Json::parse(*text, nullptr, false);
      if (value.is_discarded() || !value.is_object()) return {};
      for (auto m = value.begin(); m != value.end(); ++m) {
        out.insert_or_assign(m.key(),
                             m.value().is_string() ? m.value().get<std::string>() : m.value().dump());
      }
    } catch (...) {
      return {};
    }
    return out;
  }
  return parse_line_context(*text, ext == "csv");
}

std::set<std::string> runtime_variable_names(const std::vector<PipelineNode>& nodes) {
  std::set<std::string> names;
  for (const auto& node : nodes) {
    if (node.data.componentId != std::optional<std::string>("ctl.setvar")) continue;
    if (!node.data.properties || !(*node.data.properties)->is_object()) continue;
    const Json& props = node.data.properties->get();
    auto it = props.find("name");
    if (it == props.end() || !it->is_string()) continue;
    auto name = trim_unicode_space(it->get_ref<const std::string&>());
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

void apply_context_vars(std::vector<PipelineNode>& nodes, const std::filesystem::path& workspace) {
  apply_context_vars_with(nodes, build_context_vars(workspace));
}

void apply_context_vars_with(std::vector<PipelineNode>& nodes, const ContextVars& vars) {
  const auto runtime = runtime_variable_names(nodes);
  PlaceholderFill fill = [&](std::string_view name,
                             std::string_view) -> std::optional<std::string> {
    std::string key(name);
    if (runtime.contains(key)) return std::nullopt;
    auto it = vars.find(key);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  for (auto& node : nodes) {
    if (!node.data.properties) continue;
    rewrite_node_placeholders(node.data.properties->get(), node.data.componentId, PlaceholderForm::Any,
                              [&](std::string_view name, std::string_view match, const std::string*) {
                                return fill(name, match);
                              });
  }
}

void substitute_vars_in_value(Json& value, const std::map<std::string, std::string>& vars) {
  rewrite_json_placeholders(value, PlaceholderForm::Any,
                            [&](std::string_view name, std::string_view) -> std::optional<std::string> {
                              auto it = vars.find(std::string(name));
                              if (it == vars.end()) return std::nullopt;
                              return it->second;
                            });
}

std::string substitute_vars_in_text(std::string_view text,
                                    const std::map<std::string, std::string>& vars) {
  return rewrite_placeholders(text, PlaceholderForm::Any,
                              [&](std::string_view name, std::string_view) -> std::optional<std::string> {
                                auto it = vars.find(std::string(name));
                                if (it == vars.end()) return std::nullopt;
                                return it->second;
                              });
}

std::optional<std::string> environment_value(std::string_view name) {
  // getenv stops at NUL and cannot name a variable holding "=": such a name would read some
  // other variable.
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('=') != std::string_view::npos)
    return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

void expand_env_refs(Json& value) {
  rewrite_json_placeholders(
      value, PlaceholderForm::Env,
      [](std::string_view name, std::string_view) { return environment_value(name); });
}

void apply_env_refs(std::vector<PipelineNode>& nodes) {
  for (auto& node : nodes)
    if (node.data.properties) expand_env_refs(node.data.properties->get());
}

}  // namespace sorbel
