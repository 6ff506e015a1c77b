#include "engine/import/mapper/output_routing.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/import/job/queries.h"
#include "engine/import/mapper/expressions.h"
#include "engine/import/text_internal.h"

namespace sorbel {
namespace {

bool is_ordinary(const MapperOutputTable& t) { return !t.reject && !t.rejectInnerJoin && !t.errorReject; }

std::string conjunction(const std::optional<std::string>& a, const std::string& b) {
  return a ? fmt::format("({}) AND ({})", *a, b) : b;
}

void routing_note(const TalendComponent& mapper, std::vector<ImportIssue>& issues, std::string text) {
  issues.emplace_back(ImportIssue::Note{mapper.uniqueName, std::move(text)});
}

// The rows no ordinary output takes: none of their filters holds. An ordinary output without a
// filter takes every row, so nothing is left; without ordinary outputs every row is.
std::optional<std::string> untaken_rows(const TalendComponent& mapper, const MapperOutputTable& table,
                                        std::vector<ImportIssue>& issues) {
  std::vector<std::string> taken;
  for (const MapperOutputTable& other : mapper.outputTables) {
    if (!is_ordinary(other)) continue;
    // The other output's own node reports a filter that does not translate; it is not
    // reported twice.
    std::vector<ImportIssue> scratch;
    const bool has_filter = std::any_of(mapper.outputFilters.begin(), mapper.outputFilters.end(),
                                        [&](const MapperOutputFilter& f) { return f.table == other.name; });
    if (!has_filter) return "FALSE";
    auto filter = mapper_output_filter(mapper, other.name, scratch);
    if (!filter) {
      routing_note(mapper, issues,
           fmt::format("the output {} catches the rows no other output takes, but the filter of {} does not "
                       "translate, so it receives no rows. Write its filter by hand",
                       table.name, other.name));
      return "FALSE";
    }
    taken.push_back(fmt::format("COALESCE(({}), FALSE)", *filter));
  }
  if (taken.empty()) return std::nullopt;
  return fmt::format("NOT ({})", join_import_texts(taken, " OR "));
}

// The main rows some inner-join lookup found no match for, once the lookups are left joins: the
// lookup's first key column is NULL (a matched row's key equals a value, so it is never NULL).
std::optional<std::string> unmatched_rows(const TalendComponent& mapper, const MapperOutputTable& table,
                                          std::vector<ImportIssue>& issues) {
  std::vector<std::string> missing;
  for (std::size_t i = 1; i < mapper.inputTables.size(); ++i) {
    const MapperInputTable& lookup = mapper.inputTables[i];
    if (!lookup.innerJoin) continue;
    if (lookup.entries.empty()) {
      routing_note(mapper, issues,
           fmt::format("the output {} catches the main rows the inner join with {} finds no match for, but that "
                       "lookup has no key, so the rows cannot be told apart and it receives none. Route them by "
                       "hand",
                       table.name, lookup.name));
      return "FALSE";
    }
    missing.push_back(fmt::format("lookup_{}.{} IS NULL", i, quote_ident(lookup.entries.front().name)));
  }
  if (missing.empty()) return "FALSE";  // no inner join rejects a row
  return join_import_texts(missing, " OR ");
}

MapperOutputRouting routing_of_admitted_rows(const TalendComponent& mapper, const MapperOutputTable& table,
                                             std::vector<ImportIssue>& issues);

}  // namespace

// The main input's own filter keeps its other rows out of the mapper: no output, reject or not,
// receives them. (A filter that does not translate is reported once, with the node.)
MapperOutputRouting mapper_output_routing(const TalendComponent& mapper, const MapperOutputTable& table,
                                          std::vector<ImportIssue>& issues, std::string_view job_name) {
  MapperOutputRouting routing = routing_of_admitted_rows(mapper, table, issues);
  // Unless the mapper dies on them, the rows whose expressions fail go to the error reject only.
  if (auto failures = mapper_row_failures(mapper, job_name)) {
    if (table.errorReject)
      routing.filter = *failures;
    else
      routing.filter = conjunction(routing.filter, fmt::format("NOT ({})", *failures));
  }
  if (auto admitted = mapper_input_filter(mapper, 0, nullptr))
    routing.filter = routing.filter ? fmt::format("({}) AND ({})", *admitted, *routing.filter) : *admitted;
  return routing;
}

namespace {

MapperOutputRouting routing_of_admitted_rows(const TalendComponent& mapper, const MapperOutputTable& table,
                                             std::vector<ImportIssue>& issues) {
  MapperOutputRouting routing;
  const std::optional<std::string> own = mapper_output_filter(mapper, table.name, issues);
  if (table.errorReject) {
    if (!flag_is_set(mapper, "DIE_ON_ERROR"))
      routing_note(mapper, issues,
                   fmt::format("the output {} catches the rows whose expressions fail in the job; here it receives "
                               "the rows with a value that does not convert, but not those where a method is called "
                               "on a missing value (which gives NULL here). Check the other outputs for the NULLs of "
                               "those rows",
                               table.name));
    routing.filter = "FALSE";
    return routing;
  }
  if (is_ordinary(table)) {
    routing.filter = own;
    return routing;
  }
  std::optional<std::string> caught;
  if (table.rejectInnerJoin) {
    routing.innerLookupsAsLeft = true;
    const std::optional<std::string> unmatched = unmatched_rows(mapper, table, issues);
    caught = unmatched;
    if (table.reject) {
      // With the lookups left joins, the rows that passed the joins are those that matched.
      const std::optional<std::string> untaken = untaken_rows(mapper, table, issues);
      const std::string matched = fmt::format("NOT ({})", unmatched.value_or("FALSE"));
      caught = fmt::format("({}) OR ({})", unmatched.value_or("FALSE"),
                           untaken ? fmt::format("{} AND ({})", matched, *untaken) : matched);
    }
  } else {
    caught = untaken_rows(mapper, table, issues);
  }
  routing.filter = caught ? std::optional<std::string>(conjunction(own, *caught)) : own;
  return routing;
}

}  // namespace

void apply_mapper_output_routing(const MapperOutputRouting& routing, Json& props) {
  if (!props.is_object()) return;
  if (routing.filter)
    props["filter"] = *routing.filter;
  else
    props.erase("filter");
  if (!routing.innerLookupsAsLeft) return;
  if (auto lookups = props.find("lookups"); lookups != props.end() && lookups->is_array())
    for (Json& lookup : *lookups)
      if (lookup.is_object() && lookup.value("joinType", "") == "inner") lookup["joinType"] = "left";
}

}  // namespace sorbel
