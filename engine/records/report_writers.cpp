/*
 * Turns one list of findings into three kinds of document text. The JSON and SARIF writers build a
 * Json tree and hand it to json_to_pretty, while the JUnit writer formats its lines directly and
 * passes the texts it inserts through xml_escape. JSON and JUnit share one failure count; SARIF
 * keeps only the failed findings. Nothing is remembered between calls. The drift search at the end
 * stands apart from the writers: its caller owns the position and passes it back in to resume.
 */
#include "engine/records/report_writers.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/base/json/text.h"

namespace sorbel {

namespace {

constexpr std::string_view kSarifSchema = "https://json.schemastore.org/sarif-2.1.0.json";
constexpr std::string_view kProductUri = "https://sorbel.dev";

std::size_t report_failed_count(const std::vector<ReportFinding>& findings) {
  return static_cast<std::size_t>(std::count_if(findings.begin(), findings.end(),
                                                [](const ReportFinding& f) { return !f.ok; }));
}

std::string junit_case_name(const ReportFinding& f) {
  return f.node ? f.file + " :: " + *f.node : f.file;
}

// The carriage return goes only when it belongs to a line break: "bad\r\nmore" gives "bad", while
// a message that is just "bad\r" comes back whole because nothing follows it. Without a line feed,
// find returns npos and the whole message is the line.
std::string_view junit_first_line(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (!line.empty() && line.back() == '\r' && line.size() < message.size()) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string write_json_report(std::string_view command, const std::vector<ReportFinding>& findings,
                              const Json& extra) {
  const std::size_t failed = report_failed_count(findings);
  Json report = Json::object();
  report["schemaVersion"] = 1;
  report["command"] = std::string(command);
  // An empty list has no failures, so it reports ok with checked 0.
  report["ok"] = failed == 0;
  report["checked"] = findings.size();
  report["failed"] = failed;
  Json list = Json::array();
  for (const ReportFinding& f : findings) {
    Json item = Json::object();
    item["file"] = f.file;
    item["rule"] = f.rule;
    item["ok"] = f.ok;
    item["message"] = f.message;
    // An absent optional leaves its key out instead of writing null, so readers must test for the
    // member.
    if (f.node) item["node"] = *f.node;
    if (f.line) item["line"] = *f.line;
    if (f.column) item["column"] = *f.column;
    list.push_back(std::move(item));
  }
  report["findings"] = std::move(list);
  // ordered_json's operator[] keeps an existing member where it stands and appends a new one.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) report[key] = value;
  return json_to_pretty(report);
}

std::string write_junit_report(std::string_view command,
                               const std::vector<ReportFinding>& findings) {
  const std::string name = xml_escape(command);
  const std::size_t failed = report_failed_count(findings);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += fmt::format("<testsuites name=\"sorbel {}\" tests=\"{}\" failures=\"{}\">\n", name,
                     findings.size(), failed);
  out += fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\">\n", name,
                     findings.size(), failed);
  for (const ReportFinding& f : findings) {
    const std::string rule = xml_escape(f.rule);
    const std::string case_name = xml_escape(junit_case_name(f));
    if (f.ok) {
      out += fmt::format("    <testcase classname=\"{}\" name=\"{}\" />\n", rule, case_name);
      continue;
    }
    out += fmt::format("    <testcase classname=\"{}\" name=\"{}\">\n", rule, case_name);
    // XML readers turn line breaks inside an attribute into spaces, so the attribute carries only
    // the first line and the element's text carries the full message.
    out += fmt::format("      <failure message=\"{}\">{}</failure>\n",
                       xml_escape(junit_first_line(f.message)), xml_escape(f.message));
    out += "    </testcase>\n";
  }
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

std::string write_sarif_report(std::string_view command,
                               const std::vector<ReportFinding>& findings) {
  // The set removes duplicates and sorts at once: failures of rules b, a, b yield the rules a, b,
  // while the results keep the order of the findings.
  std::set<std::string> rule_ids;
  Json results = Json::array();
  for (const ReportFinding& f : findings) {
    if (f.ok) continue;
    rule_ids.insert(f.rule);
    std::string uri = f.file;
    std::replace(uri.begin(), uri.end(), '\\', '/');
    Json physical = Json::object();
    physical["artifactLocation"] = Json{{"uri", uri}};
    // A column is written only beside a line; a finding with a column alone gets no region at all.
    if (f.line) {
      Json region = Json::object();
      region["startLine"] = *f.line;
      if (f.column) region["startColumn"] = *f.column;
      physical["region"] = std::move(region);
    }
    Json result = Json::object();
    result["ruleId"] = f.rule;
    result["level"] = "error";
    result["message"] = Json{{"text", f.message}};
    result["locations"] = Json::array({Json{{"physicalLocation", std::move(physical)}}});
    if (f.node) result["partialFingerprints"] = Json{{"sorbelNode", *f.node}};
    results.push_back(std::move(result));
  }
  Json rules = Json::array();
  for (const std::string& id : rule_ids) {
    Json rule = Json::object();
    rule["id"] = id;
    rule["shortDescription"] = Json{{"text", fmt::format("sorbel {}: {}", command, id)}};
    rules.push_back(std::move(rule));
  }
  Json driver = Json::object();
  driver["name"] = "sorbel";
  driver["informationUri"] = std::string(kProductUri);
  driver["rules"] = std::move(rules);
  Json run = Json::object();
  run["tool"] = Json{{"driver", std::move(driver)}};
  run["results"] = std::move(results);
  Json log = Json::object();
  log["$schema"] = std::string(kSarifSchema);
  log["version"] = "2.1.0";
  log["runs"] = Json::array({std::move(run)});
  return json_to_pretty(log);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
      case '\n':
      case '\r':
        out.push_back(c);
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below
        // 0x20 and be dropped, which would destroy multi-byte UTF-8 characters.
        if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
    }
  }
  return out;
}

std::optional<Json> next_drifted_source(const Json& sources, std::size_t& it) {
  if (!sources.is_array()) return std::nullopt;
  while (it < sources.size()) {
    // The position moves before the entry is tested, so skipped and returned entries alike are not
    // visited again. With statuses ok, drift, drift and a start of 0, the calls return element 1
    // (leaving 2), element 2 (leaving 3), then none.
    const Json& entry = sources[it++];
    if (!entry.is_object()) continue;
    auto status = entry.find("status");
    if (status != entry.end() && status->is_string() &&
        status->get_ref<const std::string&>() == "drift")
      return entry;
  }
  return std::nullopt;
}

}  // namespace sorbel
