/*
 * Turns the workspace's item list and its context and routine payloads from JSON into records and
 * back. Text goes through parse_text, where RecordRules drives one generic record reader; a JSON
 * value already in memory goes through repo_item_value, which applies the same shape rules by
 * hand. The path-level readers wrap either failure in a RepositoryFileError, whose kind tells an
 * unreadable file from a malformed one. Reading leaves ids unchecked: they are checked when a path
 * is built from one and before a write. Both writers check first and then share replace_file.
 */
#include "engine/context/workspace/repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/placeholders/context_vars.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/doc/text_record_reader.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

using json_internal::FieldDef;
using json_internal::invalid_length;
using json_internal::invalid_type;
using json_internal::invalid_value;
using json_internal::JsonReadError;
using json_internal::JsonTextReader;
using json_internal::ParsedNumber;
using json_internal::unexpected_json;
using json_internal::unexpected_number;

// The text cursor and whether text values it meets may be shown in errors.
struct In {
  // Held by reference, so every nested reader advances the same cursor; an In must not outlive the
  // reader it was built on.
  JsonTextReader& r;
  bool hide_strings = false;
};

// Where a value of another type is expected but a text stands, a reader that must not show
// texts reports the type alone, after consuming the text as the plain reader would.
void refuse_hidden_string(In& in, std::string_view expected) {
  // This only looks at the next character past white space, so when no text stands there the
  // cursor is still in front of the value and the caller's own read goes ahead.
  if (!in.hide_strings || in.r.parse_whitespace() != '"') return;
  in.r.eat();
  in.r.parse_str();
  JsonReadError e = invalid_type("string", expected);
  in.r.fix_position(e);
  throw e;
}

std::string str_text(In& in) { return in.r.deserialize_str("a string"); }

// Like the other readers of non-text values, it asks refuse_hidden_string first, because the plain
// reader's error could quote the text it found. str_text needs no such step, since a text is what
// it expects.
bool bool_text(In& in) {
  refuse_hidden_string(in, "a boolean");
  return in.r.deserialize_bool("a boolean");
}

std::int64_t i64_text(In& in) {
  refuse_hidden_string(in, "i64");
  ParsedNumber n = in.r.deserialize_number("i64");
  JsonReadError e;
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned:
      // The cast is taken only within range: 9223372036854775807 is accepted, while
      // 9223372036854775808 becomes an "invalid value" error. A fraction such as 1.5 is an
      // "invalid type" error instead, never rounded.
      if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u);
      e = invalid_value(unexpected_number(n), "i64");
      break;
    case ParsedNumber::Kind::Signed: return n.i;
    case ParsedNumber::Kind::Float: e = invalid_type(unexpected_number(n), "i64"); break;
  }
  // Reached only by the two error cases, whose errors were built here without a position; this
  // adds it before the throw.
  in.r.fix_position(e);
  throw e;
}

template <class F>
void seq_text(In& in, F&& element) {
  refuse_hidden_string(in, "a sequence");
  json_internal::read_seq(in.r, std::forward<F>(element));
}

template <class Rec>
struct RecordRules;

// "parentId" is no field of the record: no reader gives it a meaning, so any value is
// accepted and carried like any other unknown member; a text one is exposed as `parentId`.
void keep_unknown_member(RepoItem& item, const std::string& key, Json value) {
  // A text and a non-text "parentId" exclude each other: the text goes to the field and clears any
  // copy in `extra`, and the other case resets the field. If the key arrives twice, the later
  // value therefore wins and serialize_repo_item has one value to write.
  if (key == "parentId" && value.is_string()) {
    item.parentId = value.get<std::string>();
    if (item.extra->is_object()) item.extra->erase(key);
    return;
  }
  if (key == "parentId") item.parentId.reset();
  // `extra` becomes an object only when the first member is kept, so an item without unknown
  // members keeps it null and compares equal to one built in code.
  if (!item.extra->is_object()) *item.extra = Json::object();
  (*item.extra)[key] = std::move(value);
}

// True for rules that define unknown_text. RepoItem's rules are the ones here that do; for the
// other records unknown keys are left to the record reader, which skips them.
template <class Rules, class Rec>
concept KeepsUnknown = requires(In& in, Rec& rec, const std::string& key) {
  Rules::unknown_text(in, rec, key);
};

template <class Rec>
Rec record_text(In& in) {
  using Rules = RecordRules<Rec>;
  // Value-initialised, so an optional field absent from the input keeps its default, such as
  // `secret` false or `priority` 0.
  Rec rec{};
  refuse_hidden_string(in, fmt::format("struct {}", Rules::kName));
  auto field = [&](std::size_t i) { Rules::text(in, rec, i); };
  if constexpr (KeepsUnknown<Rules, Rec>) {
    json_internal::read_record<Rules>(
        in.r, field, [&](const std::string& key) { Rules::unknown_text(in, rec, key); });
  } else {
    json_internal::read_record<Rules>(in.r, field);
  }
  return rec;
}

template <class Rec>
std::vector<Rec> records_text(In& in) {
  std::vector<Rec> out;
  seq_text(in, [&] { out.push_back(record_text<Rec>(in)); });
  return out;
}

template <>
struct RecordRules<RepoItem> {
  static constexpr std::string_view kName = "RepoItem";
  // The position in this array is the index that text() switches on, and also the order of values
  // when a record is written as an array. Reordering the fields means renumbering the cases. The
  // flag marks a required field.
  static constexpr std::array<FieldDef, 3> kFields{{{"id", true}, {"name", true}, {"type", true}}};
  static void text(In& in, RepoItem& item, std::size_t i) {
    switch (i) {
      case 0: item.id = str_text(in); break;
      case 1: item.name = str_text(in); break;
      case 2: item.type = str_text(in); break;
    }
  }
  // Members this system does not read are kept, so that writing the item back loses nothing.
  static void unknown_text(In& in, RepoItem& item, const std::string& key) {
    // The value has to be consumed even though its meaning is unknown, or the cursor would still
    // stand on it when the next key is read.
    keep_unknown_member(item, key, in.r.deserialize_any());
  }
};

template <>
struct RecordRules<ContextVariable> {
  static constexpr std::string_view kName = "ContextVariable";
  static constexpr std::array<FieldDef, 3> kFields{
      {{"key", true}, {"value", true}, {"secret", false}}};
  static void text(In& in, ContextVariable& v, std::size_t i) {
    switch (i) {
      case 0: v.key = str_text(in); break;
      case 1: v.value = str_text(in); break;
      case 2: v.secret = bool_text(in); break;
    }
  }
};

template <>
struct RecordRules<ContextPayload> {
  static constexpr std::string_view kName = "ContextPayload";
  // Both fields are optional, so `{}` reads as a context with no variables and priority 0.
  static constexpr std::array<FieldDef, 2> kFields{{{"variables", false}, {"priority", false}}};
  static void text(In& in, ContextPayload& p, std::size_t i) {
    switch (i) {
      case 0: p.variables = records_text<ContextVariable>(in); break;
      case 1: p.priority = i64_text(in); break;
    }
  }
};

template <>
struct RecordRules<RoutinePayload> {
  static constexpr std::string_view kName = "RoutinePayload";
  static constexpr std::array<FieldDef, 2> kFields{{{"language", true}, {"code", true}}};
  static void text(In& in, RoutinePayload& p, std::size_t i) {
    switch (i) {
      case 0: p.language = str_text(in); break;
      case 1: p.code = str_text(in); break;
    }
  }
};

template <class T, class Read>
std::expected<T, std::string> parse_text(std::string_view text, bool hide_strings, Read&& read) {
  return json_internal::read_whole_text<T>(text, [&](JsonTextReader& reader) {
    In in{reader, hide_strings};
    return read(in);
  });
}

// ---- Reading from a JSON value ----

std::string str_value(const Json& v) {
  if (!v.is_string()) throw invalid_type(unexpected_json(v), "a string");
  return v.get<std::string>();
}

RepoItem repo_item_value(const Json& v) {
  RepoItem item;
  if (v.is_array()) {
    constexpr auto kExpected = "struct RepoItem with 3 elements";
    // The array form must match exactly: two elements give "invalid length 2, expected struct
    // RepoItem with 3 elements", and four are refused as well. It has no room for extra members,
    // so `extra` stays null.
    if (v.size() < 3) throw invalid_length(v.size(), kExpected);
    if (v.size() > 3) throw invalid_length(v.size(), "fewer elements in array");
    item.id = str_value(v[0]);
    item.name = str_value(v[1]);
    item.type = str_value(v[2]);
    return item;
  }
  if (!v.is_object()) throw invalid_type(unexpected_json(v), "struct RepoItem");
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (key == "id") {
      item.id = str_value(*it);
    } else if (key == "name") {
      item.name = str_value(*it);
    } else if (key == "type") {
      item.type = str_value(*it);
    } else {
      keep_unknown_member(item, key, *it);
    }
  }
  // Runs after the loop, so a wrong type is reported before a missing key: {"id": 1} fails on the
  // number, not on the absent name. With several keys missing, the first in this order is named.
  for (std::string_view key : {"id", "name", "type"}) {
    if (!v.contains(key)) throw JsonReadError{fmt::format("missing field `{}`", key)};
  }
  return item;
}

// ---- Files ----


template <class T, class Parse>
std::expected<T, RepositoryFileError> read_record_file(const fs::path& path, Parse&& parse) {
  // A missing file ends up here as a Read error like any other failure to read. Callers depend on
  // the split: the pipeline build skips a context on Read but stops on Parse.
  auto text = read_utf8_text_file(path);
  if (!text) {
    return std::unexpected(
        RepositoryFileError{RepositoryFileError::Kind::Read, path, std::move(text.error().reason)});
  }
  auto value = parse(*text);
  if (!value) {
    return std::unexpected(
        RepositoryFileError{RepositoryFileError::Kind::Parse, path, std::move(value.error())});
  }
  return std::move(*value);
}

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}", device(), device());
}

// Writes `text` whole under a private temporary name beside `path`, then renames it over
// `path`; on failure the old file is untouched and the temporary file is removed.
Result<void> replace_file(const fs::path& path, std::string_view text) {
  // The temporary file sits in the target's own folder because rename cannot move a file across
  // file systems. For repository.json the name is ".repository.json.", the random suffix and
  // ".tmp".
  const auto tmp =
      path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), random_suffix());
  // `err` is passed in by value because unlink may change errno before the message is made.
  // `created` is false when open failed: the name may then belong to a file of someone else, which
  // must not be removed.
  auto fail = [&](int err, bool created) -> Result<void> {
    if (created) ::unlink(tmp.c_str());
    return config_error(fmt::format("write {}: {}", path.string(), std::strerror(err)));
  };
  // O_EXCL makes open fail if the name is already taken, links included, so existing content is
  // never written into. The mode 0666 is narrowed by the process's umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(errno, false);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so each round continues at `done`: if 4096 of 10000
  // bytes were taken, the next call offers the remaining 5904. An interrupted call is repeated
  // with nothing counted.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(err, true);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename; otherwise a crash could leave the final name pointing
  // at content that never reached the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err, true);
  }
  // Some file systems report a delayed write error only at close, so a failure here must also
  // prevent the rename.
  if (::close(fd) != 0) return fail(errno, true);
  // The rename swaps the name in one step, so a concurrent reader opens either the whole old file
  // or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, true);
  return {};
}

std::string printable_id(std::string_view id) {
  std::string out;
  for (char ch : id) {
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
    // negative, hence below 0x20, and escape them. A line feed comes out as \x0a.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

Result<void> check_unique_ids(const std::vector<RepoItem>& items) {
  // The views point into the items' own ids, which stay unchanged for the length of the loop.
  std::set<std::string_view> seen;
  for (const RepoItem& item : items) {
    TRY(check_repository_id(item.id));
    if (!seen.insert(item.id).second)
      return config_error(fmt::format("duplicate repository id '{}'", printable_id(item.id)));
  }
  return {};
}

}  // namespace

std::string RepositoryFileError::display() const {
  return fmt::format("{} {}: {}", kind == Kind::Read ? "read" : "parse", path.string(), message);
}

Result<void> check_repository_id(std::string_view id, std::string_view what) {
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it. "a/b" is refused, while "a.b" and "..." pass as plain names.
  const bool bad = id.empty() || id == "." || id == ".." ||
                   id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!bad) return {};
  return config_error(fmt::format(
      "invalid {} '{}': it names a file, so it must not be empty, '.' or '..', nor hold '/', "
      "'\\' or NUL",
      what, printable_id(id)));
}

Result<fs::path> repository_payload_path(const fs::path& workspace, std::string_view folder,
                                         std::string_view id) {
  // Only the id is checked; `folder` is joined as given, so callers pass a fixed name. Id "7" in
  // "contexts" gives contexts/7.json under the workspace.
  TRY(check_repository_id(id));
  return workspace / folder / (std::string(id) + ".json");
}

std::expected<std::vector<RepoItem>, std::string> parse_repository(std::string_view text) {
  return parse_text<std::vector<RepoItem>>(text, false,
                                           [](In& in) { return records_text<RepoItem>(in); });
}

std::expected<ContextPayload, std::string> parse_context_payload(std::string_view text) {
  // The `true` hides text values in errors, as contexts may hold secrets; the repository and
  // routine readers pass false.
  return parse_text<ContextPayload>(text, true,
                                    [](In& in) { return record_text<ContextPayload>(in); });
}

std::expected<RoutinePayload, std::string> parse_routine_payload(std::string_view text) {
  return parse_text<RoutinePayload>(text, false,
                                    [](In& in) { return record_text<RoutinePayload>(in); });
}

std::expected<std::vector<RepoItem>, std::string> repository_from_value(const Json& value) {
  try {
    if (!value.is_array()) throw invalid_type(unexpected_json(value), "a sequence");
    std::vector<RepoItem> items;
    items.reserve(value.size());
    for (const Json& element : value) items.push_back(repo_item_value(element));
    return items;
  } catch (const JsonReadError& e) {
    return std::unexpected(e.message);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::vector<RepoItem>, RepositoryFileError> read_repository(
    const fs::path& workspace) {
  const fs::path path = workspace / "repository.json";
  auto text = read_utf8_text_file(path);
  if (!text) {
    // Only ENOENT counts as an empty repository. Another failure, such as denied permission, stays
    // an error, so an unreadable list is not mistaken for one without items.
    if (text.error().code == ENOENT) return std::vector<RepoItem>{};
    return std::unexpected(
        RepositoryFileError{RepositoryFileError::Kind::Read, path, std::move(text.error().reason)});
  }
  auto items = parse_repository(*text);
  if (!items) {
    return std::unexpected(
        RepositoryFileError{RepositoryFileError::Kind::Parse, path, std::move(items.error())});
  }
  return std::move(*items);
}

std::expected<ContextPayload, RepositoryFileError> read_context_payload(const fs::path& path) {
  return read_record_file<ContextPayload>(path, parse_context_payload);
}

std::expected<RoutinePayload, RepositoryFileError> read_routine_payload(const fs::path& path) {
  return read_record_file<RoutinePayload>(path, parse_routine_payload);
}

Json serialize_repo_item(const RepoItem& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["name"] = item.name;
  out["type"] = item.type;
  if (item.parentId) out["parentId"] = *item.parentId;
  if (item.extra->is_object()) {
    // A non-text "parentId" is written back from here, since the field is empty then. When the
    // field is set it has already been written and wins over a copy in `extra`.
    for (auto it = item.extra->begin(); it != item.extra->end(); ++it) {
      // A member named like a field would write the item's key twice.
      if (out.contains(it.key())) continue;
      out[it.key()] = *it;
    }
  }
  return out;
}

Json serialize_repository(const std::vector<RepoItem>& items) {
  Json out = Json::array();
  for (const RepoItem& item : items) out.push_back(serialize_repo_item(item));
  return out;
}

Json serialize_context_payload(const ContextPayload& payload) {
  Json variables = Json::array();
  for (const ContextVariable& v : payload.variables) {
    Json var = Json::object();
    var["key"] = v.key;
    var["value"] = v.value;
    var["secret"] = v.secret;
    variables.push_back(std::move(var));
  }
  Json out = Json::object();
  out["variables"] = std::move(variables);
  out["priority"] = payload.priority;
  return out;
}

Json serialize_routine_payload(const RoutinePayload& payload) {
  Json out = Json::object();
  out["language"] = payload.language;
  out["code"] = payload.code;
  return out;
}

Result<void> write_repository(const fs::path& workspace, const std::vector<RepoItem>& items) {
  // Checked before any file is touched, so a refused list leaves the disk as it was.
  TRY(check_unique_ids(items));
  return replace_file(workspace / "repository.json", json_to_pretty(serialize_repository(items)));
}

Result<void> write_repository_value(const fs::path& workspace, const Json& value) {
  // The parsed items serve only for checking. Writing them instead of `value` would reorder
  // members, for example by moving "parentId" right behind "type".
  auto items = repository_from_value(value);
  if (!items) {
    return config_error(
        fmt::format("refusing to write {}: {}", (workspace / "repository.json").string(),
                    items.error()));
  }
  TRY(check_unique_ids(*items));
  return replace_file(workspace / "repository.json", json_to_pretty(value));
}

void apply_context_variables(std::vector<NamedContext> contexts,
                             std::map<std::string, std::string>& vars,
                             std::vector<std::string>* secret_values) {
  // Sorting the by-value copy leaves the caller's list alone. If A with priority 0 and B with
  // priority 10 both set "host", B is applied last: "host" holds B's value, while "A.host" and
  // "B.host" keep both.
  std::stable_sort(contexts.begin(), contexts.end(),
                   [](const NamedContext& a, const NamedContext& b) {
                     return a.payload.priority < b.payload.priority;
                   });
  for (const NamedContext& context : contexts) {
    for (const ContextVariable& v : context.payload.variables) {
      // Entries already in `vars` are replaced too, so whatever the caller put there beforehand
      // ranks below every context.
      vars.insert_or_assign(v.key, v.value);
      vars.insert_or_assign(fmt::format("{}.{}", context.name, v.key), v.value);
      // Recorded even if a later context overrides the key, so the list can hold values no longer
      // in `vars`, and equal values more than once.
      if (secret_values && v.secret && !v.value.empty()) secret_values->push_back(v.value);
    }
  }
}

}  // namespace sorbel
