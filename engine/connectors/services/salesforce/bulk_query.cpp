/*
 * Runs a Salesforce query as a Bulk API job and loads its CSV result into a DuckDB table named
 * after the relation. The steps are strictly in order: settings, sign-in, staging file, job
 * creation, poll, result walk, load. All result pages are appended to one staged file, and each
 * page's Sforce-Locator header leads to the next, so pages cannot be fetched in parallel or out of
 * order. The record counts in the headers and the content of the file together decide whether the
 * table is loaded or created empty.
 */
#include "engine/connectors/services/salesforce/bulk_query.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/services/salesforce/bulk_client.h"
#include "engine/connectors/services/salesforce/session.h"
#include "engine/connectors/services/service_http.h"
#include "engine/connectors/services/staging_dir_guard.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"
#include "engine/readers/csv_options.h"

namespace sorbel {

namespace {

// A runaway backstop on the result walk, far beyond any real result set.
constexpr std::uint64_t kSfQueryMaxPages = 50000000;

// Shared by all runs in the process; with the process id it gives each staging folder its own
// name, even when two runs start at once.
std::atomic<std::uint64_t> g_sfquery_staging_counter{0};

// max_records and columns stay unset when not given: without the first the page URL has no
// maxRecords, without the second every column of the CSV is loaded as text.
struct SfQuerySettings {
  std::string relation;
  std::string api_version;
  std::string query;
  std::string operation;
  std::optional<std::uint64_t> max_records;
  std::optional<std::vector<Column>> columns;
  SalesforceBulkPollTiming timing;
};

Result<SfQuerySettings> sfquery_settings(const Json& settings, std::string_view relation) {
  SfQuerySettings s;
  s.relation = salesforce_setting_text(settings, "node_id");
  if (s.relation.empty()) s.relation = std::string(relation);
  s.api_version = salesforce_setting_text(settings, "api_version");
  if (s.api_version.empty()) s.api_version = "v60.0";
  s.query = salesforce_setting_text(settings, "query");
  s.operation = salesforce_setting_text(settings, "operation");
  if (s.operation.empty()) s.operation = "query";
  // A 0 counts as not set, so the service chooses the page size.
  if (std::optional<std::uint64_t> n = salesforce_setting_count(settings, "max_records"); n && *n > 0) s.max_records = n;
  // A "columns" value that is not an array is treated as absent. An empty array gives a set but
  // empty list, which the load below treats like no list.
  if (auto it = settings.find("columns"); it != settings.end() && it->is_array()) {
    std::vector<Column> columns;
    for (const Json& item : *it) {
      Column column;
      column.name = salesforce_setting_text(item, "name");
      const std::string type = salesforce_setting_text(item, "type");
      std::optional<ColumnType> parsed = column_type_from_name(type);
      if (!parsed) return config_error(fmt::format("src.salesforce.bulk: column {} has an unknown type '{}'", column.name, type));
      column.type = *parsed;
      columns.push_back(std::move(column));
    }
    s.columns = std::move(columns);
  }
  s.timing = salesforce_bulk_poll_timing(settings);
  return s;
}

// The CSV format is fixed, not a setting: CsvResponseFile cuts the repeated headers at the line
// feed, and the data check and the load read the same file.
std::string sfquery_job_object(const SfQuerySettings& s) {
  Json job = Json::object();
  job["operation"] = s.operation;
  job["query"] = s.query;
  job["contentType"] = "CSV";
  job["columnDelimiter"] = "COMMA";
  job["lineEnding"] = "LF";
  return json_to_compact(job);
}

// With max_records 500 and locator "MTAw" the URL ends in "/results?maxRecords=500&locator=MTAw";
// with neither it is the bare "/results". The locator is percent-encoded because it comes from the
// service and may hold characters with a meaning in a query.
std::string sfquery_page_url(const std::string& job_url, const SfQuerySettings& s,
                             const std::optional<std::string>& locator) {
  std::string url = job_url + "/results";
  char joiner = '?';
  if (s.max_records) {
    url += fmt::format("{}maxRecords={}", joiner, *s.max_records);
    joiner = '&';
  }
  if (locator) url += fmt::format("{}locator={}", joiner, percent_encode(*locator));
  return url;
}

// Whether the staged file holds a data line after its header: a line that is not blank.
bool sfquery_has_data_row(const std::filesystem::path& file) {
  // The first line is taken as the header, and reading stops at the first line that is not blank,
  // so a large result is not read through. A file that cannot be opened counts as having no data.
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  if (!std::getline(in, line)) return false;
  while (std::getline(in, line))
    if (!trim_view(line).empty()) return true;
  return false;
}

// The whole trimmed text must be a number: " 250 " gives 250, while "250x", a negative or an
// overflowing number gives 0. So 0 can mean no records or no usable header, and the caller must
// look into the file to tell them apart.
std::uint64_t sfquery_record_count(const HttpResponse& response) {
  std::optional<std::string_view> header = response.header("Sforce-NumberOfRecords");
  if (!header) return 0;
  const std::string_view text = trim_view(*header);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() ? n : 0;
}

}  // namespace

Result<std::string> run_salesforce_bulk_query(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  const std::atomic<bool>* cancel = ctx.cancel.get();
  const Json& settings = call.settings.get();
  // Read before the sign-in, so an unknown column type fails without any request being sent.
  TRY_ASSIGN(const SfQuerySettings s, sfquery_settings(settings, call.relation));

  TRY_ASSIGN(const SalesforceSession session, salesforce_sign_in(settings, "salesforce bulk"));
  const std::string collection = fmt::format("{}/services/data/{}/jobs/query", session.base, s.api_version);
  // Taken once and used for the create, poll, abort and result requests alike.
  const std::string authorization = session.authorization();

  // The staging folder and file are made before the job, so a failure here leaves no job behind at
  // the service.
  TRY_ASSIGN(const StagingDirGuard staging,
             StagingDirGuard::create(run_private_folder(call.database),
                                     fmt::format("sorbel-sfbulkq-{}-{}", ::getpid(), g_sfquery_staging_counter++),
                                     "salesforce bulk: creating staging dir"));
  const std::filesystem::path file = staging.path() / "result.csv";
  auto created_file = CsvResponseFile::create_exclusive(file);
  if (!created_file)
    return other_error(fmt::format("salesforce bulk: writing {}: {}", file.string(), created_file.error()));
  CsvResponseFile& result = *created_file;

  const CappedAnswer created = salesforce_bulk_send(
      "POST", collection, authorization, {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
      sfquery_job_object(s), cancel);
  TRY_ASSIGN(const std::string reply, salesforce_bulk_request(created, collection, "create query job"));
  auto parsed = parse_json_text(reply);
  if (!parsed)
    return query_error(fmt::format("salesforce bulk: create query job: non-JSON response ({}): {}", parsed.error(),
                                   service_body_prefix(reply, 200)));
  // A reply that is not an object is mapped to end(), so it ends in the same error as a missing
  // id. An empty id is refused too, as the job URL would otherwise point at the collection.
  auto id = parsed->is_object() ? parsed->find("id") : parsed->end();
  if (id == parsed->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return query_error(fmt::format("salesforce bulk: create query job: response carried no job id: {}",
                                   service_body_prefix(reply, 200)));
  const std::string job = id->get<std::string>();

  Result<SalesforceBulkJobStatus> polled = salesforce_bulk_poll_job(cancel, collection, job, authorization, s.timing);
  // Whatever ended the poll (a cancel, the time limit, a failed request), the job may still be
  // running, so it is aborted. The abort's own result is ignored so that the caller sees the
  // poll's error.
  if (!polled) {
    (void)salesforce_bulk_abort_job(collection, job, authorization);
    return std::unexpected(polled.error());
  }
  // "Failed" and "Aborted" are final states, so there is nothing left to abort here.
  if (polled->state != "JobComplete")
    return query_error(fmt::format("salesforce bulk {}: query job {} ended {}{}", s.operation, job, polled->state,
                                   polled->error_message.empty() ? std::string() : " - " + polled->error_message));

  const std::string job_url = fmt::format("{}/{}", collection, job);
  std::optional<std::string> locator;
  std::uint64_t pages = 0;
  std::uint64_t records = 0;
  for (;;) {
    if (ctx.cancelled()) return cancelled_error();
    const std::string url = sfquery_page_url(job_url, s, locator);
    const std::uint64_t before = result.size();
    // A new sink for each page: the first finds an empty file and keeps its header, later ones
    // drop theirs. Reusing one sink would let the headers of later pages in as data rows.
    const CappedAnswer page =
        salesforce_bulk_send("GET", url, authorization, {{"Accept", "text/csv"}}, {}, cancel, result.answer_sink());
    // Tested before the answer itself, so a full disk is reported as a write failure whatever the
    // outcome of the transfer.
    if (result.write_error())
      return other_error(fmt::format("salesforce bulk: writing {}: {}", file.string(), *result.write_error()));
    if (page.stopped()) return cancelled_error();
    if (!page.outcome)
      return query_error(fmt::format("salesforce bulk: fetch query results: {}", page.transport_text(kServiceAnswerCap)));
    if (page.outcome->status >= 400)
      return query_error(fmt::format("salesforce bulk: fetch query results: HTTP {}: {}", page.outcome->status,
                                     service_body_prefix(page.outcome->body, 300)));
    if (page.outcome->status >= 300) {
      // A redirect the agent did not follow carries no rows; nothing of it may stay in the file.
      (void)result.truncate_to(before);
      return query_error(fmt::format("salesforce bulk: fetch query results: HTTP {}: {}", page.outcome->status,
                                     service_body_prefix(page.outcome->body, 300)));
    }
    // The header counts one page, so the counts are added up: pages of 1000, 1000 and 250 give
    // 2250.
    records += sfquery_record_count(*page.outcome);
    std::optional<std::string> next;
    if (std::optional<std::string_view> header = page.outcome->header("Sforce-Locator")) next = std::string(*header);
    ++pages;
    // The walk ends on a missing header, an empty one, or the literal text "null".
    if (!next || next->empty() || *next == "null") break;
    // On the first page `locator` is unset and cannot equal a locator. Only the one just used is
    // compared; any longer loop runs into the page limit below.
    if (next == locator)
      return query_error(fmt::format(
          "salesforce bulk: query job {} returned a non-advancing Sforce-Locator ('{}') on page {}; aborting the "
          "result walk rather than re-fetching the same page forever",
          job, *next, pages));
    // Comes after the end test, so a result whose last page is exactly the limit still succeeds.
    if (pages >= kSfQueryMaxPages)
      return query_error(fmt::format(
          "salesforce bulk: query job {} exceeded {} result pages (last locator '{}'); this is a runaway backstop, "
          "not a tunable - a genuine result set this large should be split with WHERE clauses",
          job, kSfQueryMaxPages, *next));
    // Moved only now, because the messages above still print `next`.
    locator = std::move(next);
  }

  const bool has_data = sfquery_has_data_row(file);
  // Both signs must agree before the result counts as empty. The table is then still created, from
  // the declared columns if there are any, so later steps find the relation.
  if (records == 0 && !has_data) {
    TRY(spill_empty_table(ctx.duckdb_bin, call.database, s.relation, s.columns, cancel));
    return fmt::format("salesforce bulk {}: 0 rows (typed empty relation)", s.operation);
  }
  if (records == 0)
    std::fprintf(stderr,
                 "salesforce bulk: Sforce-NumberOfRecords was missing or unparseable on every page, but %s contains "
                 "data rows; reading the staged file rather than reporting an empty result\n",
                 file.string().c_str());

  // The path goes into a quoted SQL literal, so a quote in a folder name has to be escaped.
  std::string path_text = file.string();
  std::replace(path_text.begin(), path_text.end(), '\\', '/');
  const std::string path_literal = escape_sql_literal(path_text);
  std::string select = "*";
  if (s.columns && !s.columns->empty()) {
    select.clear();
    for (const Column& column : *s.columns) {
      if (!select.empty()) select += ", ";
      // Columns are picked by name, so their order in the CSV does not matter and undeclared ones
      // are left out; a declared column that the CSV lacks makes the statement fail. TRY_CAST
      // turns a text that does not fit, such as "n/a" in a numeric column, into NULL instead of
      // failing the load.
      select += fmt::format("TRY_CAST({0} AS {1}) AS {0}", quote_ident(column.name), duckdb_type_name(column.type));
    }
  }
  // all_varchar turns off DuckDB's type detection, so a value like "00123" keeps its zeros unless
  // a declared type converts it. OR REPLACE lets a repeated run overwrite the earlier table.
  TRY(run_duckdb_cli(ctx, call.database,
                     fmt::format("CREATE OR REPLACE TABLE {} AS SELECT {} FROM read_csv('{}', header=true, "
                                 "all_varchar=true);",
                                 quote_ident(s.relation), select, path_literal),
                     false));
  // `records` is the sum from the headers, not a count of the loaded rows: it reads 0 when no page
  // had a usable count.
  return fmt::format("salesforce bulk {}: {} rows via job {}", s.operation, records, job);
}

}  // namespace sorbel
