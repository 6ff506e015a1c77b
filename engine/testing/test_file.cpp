#include "engine/testing/test_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/doc/catalog.h"
#include "engine/doc/doc_reader.h"

namespace sorbel {

namespace {

// rowCount is only taken as a whole number that is not negative; anything else reads as absent.
std::optional<std::uint64_t> row_count_of(const Json& expect) {
  auto it = expect.find("rowCount");
  if (it == expect.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The first member of `object` that is not one of `keys`, as the refusal that names it: a
// misspelt key would otherwise be dropped without a word ("parameters" in a case, "rowcount" in
// an expect) and the case would check less than its author wrote.
std::optional<std::string> unknown_member(const Json& object, const std::vector<std::string_view>& keys,
                                          std::string_view where) {
  if (!object.is_object()) return std::nullopt;
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    std::string text = fmt::format("\"{}\" is not a key of {} (it takes {})", key, where, fmt::join(keys, ", "));
    if (auto near = closest_name(key, std::vector<std::string>(keys.begin(), keys.end())))
      text += fmt::format(". Did you mean \"{}\"?", *near);
    else if (key == "parameters" || key == "params")
      text += ". A case runs the pipeline with its parameters' declared defaults";
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::expected<LoadedTestFile, std::string> load_test_file(const std::filesystem::path& path,
                                                          std::string_view text) {
  const std::string shown = path.string();
  auto parsed = parse_json_text(strip_bom(text));
  if (!parsed) return std::unexpected(fmt::format("{}: not valid JSON: {}", shown, parsed.error()));
  const Json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("pipeline") || !doc["pipeline"].is_string())
    return std::unexpected(fmt::format("{}: needs a \"pipeline\" naming the file under test", shown));
  LoadedTestFile loaded;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  loaded.pipeline = folder / doc["pipeline"].get<std::string>();
  auto cases = doc.find("cases");
  if (cases == doc.end() || !cases->is_array())
    return std::unexpected(fmt::format("{}: needs a \"cases\" array", shown));

  std::size_t position = 0;
  for (const auto& element : *cases) {
    ++position;
    TestCase tc;
    auto name = element.is_object() ? element.find("name") : element.end();
    tc.name = (element.is_object() && name != element.end() && name->is_string())
                  ? name->get<std::string>()
                  : fmt::format("case {}", position);
    if (!element.is_object() || !element.contains("expect"))
      return std::unexpected(fmt::format("{}: {}: needs an \"expect\"", shown, tc.name));
    if (auto unknown = unknown_member(element, test_case_keys(), "a case"))
      return std::unexpected(fmt::format("{}: {}: {}", shown, tc.name, *unknown));
    const Json& expect = element["expect"];
    if (!expect.is_object() || !expect.contains("node") || !expect["node"].is_string())
      return std::unexpected(fmt::format("{}: {}: \"expect\" needs a \"node\"", shown, tc.name));
    if (auto unknown = unknown_member(expect, test_expect_keys(), "\"expect\""))
      return std::unexpected(fmt::format("{}: {}: {}", shown, tc.name, *unknown));
    tc.node = expect["node"].get<std::string>();
    auto rows = expect.find("rows");
    if (rows != expect.end() && rows->is_array()) {
      for (const auto& row : *rows) tc.rows.emplace_back(row);
    } else {
      bool other_check = false;
      for (const char* member : {"rowCount", "unique", "notNull", "sql", "schema"})
        other_check = other_check || expect.contains(member);
      if (!other_check)
        return std::unexpected(fmt::format(
            "{}: {}: \"expect\" needs \"rows\", or one of rowCount / unique / notNull / sql / schema",
            shown, tc.name));
    }

    if (auto given = element.find("given"); given != element.end() && given->is_object()) {
      for (const auto& [node, fixture] : given->items())
        if (fixture.is_string()) tc.given.emplace_back(node, fixture.get<std::string>());
    }
    if (auto it = expect.find("compareAs"); it != expect.end() && it->is_string()) {
      tc.compare_as_text = iequals_ascii(it->get_ref<const std::string&>(), "text");
    }
    if (auto it = expect.find("unordered"); it != expect.end() && it->is_boolean())
      tc.unordered = it->get<bool>();
    tc.order_by = json_member_strings(expect, "orderBy");
    if (auto it = expect.find("tolerance"); it != expect.end() && it->is_number())
      tc.tolerance = it->get<double>();
    tc.row_count = row_count_of(expect);
    tc.unique = json_member_strings(expect, "unique");
    tc.not_null = json_member_strings(expect, "notNull");
    if (auto it = expect.find("sql"); it != expect.end() && it->is_string())
      tc.sql = it->get<std::string>();
    if (auto it = expect.find("schema"); it != expect.end() && it->is_object()) {
      for (const auto& [column, type] : it->items())
        tc.schema.emplace_back(column, type.is_string() ? type.get<std::string>() : std::string());
    }
    loaded.cases.push_back(std::move(tc));
  }
  return loaded;
}

std::vector<std::string_view> test_file_keys() { return {"pipeline", "cases"}; }

std::vector<std::string_view> test_case_keys() { return {"name", "given", "expect"}; }

std::vector<std::string_view> test_expect_keys() {
  return {"node",   "rows",     "compareAs", "unordered", "orderBy", "tolerance",
          "rowCount", "unique", "notNull",   "sql",       "schema"};
}

}  // namespace sorbel
