#include "engine/connectors/services/salesforce/bulk_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/connectors/services/salesforce/bulk_client.h"
#include "engine/connectors/services/salesforce/records.h"
#include "engine/connectors/services/salesforce/session.h"
#include "engine/connectors/services/service_http.h"
#include "engine/connectors/services/staging_dir_guard.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

// DuckDB rolls to a new part past this size, so that each part stays below the Bulk API's
// upload limit.
constexpr std::uint64_t kSfBulkPartBytes = 94371840;  // 90 MiB
constexpr std::uint64_t kSfBulkUploadLimit = 104857600;  // 100 MiB
constexpr std::size_t kSfBulkSamples = 5;
// The failed-record samples need a few lines of the failedResults answer, not all of it.
constexpr std::size_t kSfBulkSampleBytes = std::size_t{1} << 20;

std::atomic<std::uint64_t> g_sfbulk_staging_counter{0};

struct SfBulkSettings : SalesforceWriteSettings {
  std::string assignment_rule_id;
  SalesforceBulkPollTiming timing;
  bool fail_on_error = true;
  std::uint64_t part_bytes = kSfBulkPartBytes;
};

SfBulkSettings sfbulk_settings(const Json& settings) {
  SfBulkSettings s;
  static_cast<SalesforceWriteSettings&>(s) = salesforce_write_settings(settings);
  s.assignment_rule_id = salesforce_setting_text(settings, "assignment_rule_id");
  s.timing = salesforce_bulk_poll_timing(settings);
  // Not a node property: tests make DuckDB roll its parts sooner.
  if (std::optional<std::uint64_t> bytes = salesforce_setting_count(settings, "part_size_bytes"); bytes && *bytes > 0)
    s.part_bytes = std::min(*bytes, kSfBulkPartBytes);
  auto fail = settings.find("fail_on_error");
  s.fail_on_error = fail == settings.end() || !fail->is_boolean() || fail->get<bool>();
  return s;
}

std::string sfbulk_job_object(const SfBulkSettings& s) {
  Json job = Json::object();
  job["object"] = s.object;
  job["operation"] = s.operation;
  job["contentType"] = "CSV";
  job["lineEnding"] = "LF";
  if (s.operation == "upsert" && !s.external_id_field.empty()) job["externalIdFieldName"] = s.external_id_field;
  if (!s.assignment_rule_id.empty()) job["assignmentRuleId"] = s.assignment_rule_id;
  return json_to_compact(job);
}

// The samples of failed records from the start of a failedResults answer: the lines after the
// header, at most `want` of them (a blank one counts and gives nothing), reading no further than
// a line that is not UTF-8. A line's sample is its second quoted field (the error) when it has
// one, else the line; either cut to 200 characters.
void sfbulk_collect_samples(std::string_view csv, std::size_t want, std::vector<std::string>& samples) {
  std::size_t at = csv.find('\n');
  if (at == std::string_view::npos) return;
  ++at;
  for (std::size_t taken = 0; taken < want && at < csv.size(); ++taken) {
    std::size_t end = csv.find('\n', at);
    std::string_view line = csv.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? csv.size() : end + 1;
    if (!is_valid_utf8(line)) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_view(line).empty()) continue;
    std::string_view sample = line;
    const std::size_t first = line.find("\",\"");
    if (first != std::string_view::npos) {
      std::string_view second = line.substr(first + 3);
      if (const std::size_t next = second.find("\",\""); next != std::string_view::npos) second = second.substr(0, next);
      while (second.starts_with('"')) second.remove_prefix(1);
      while (second.ends_with('"')) second.remove_suffix(1);
      if (!second.empty()) sample = second;
    }
    samples.emplace_back(utf8_prefix(sample, 200));
  }
}

// The three result files of a stage in the results folder. Each is built in a partial file
// beside its target (exclusively created, unpredictable name) and renamed onto the target when
// the stage ends; a target that already exists (a stage run in the same second) is carried over
// first, so its lines are kept.
class SfBulkResultFiles {
 public:
  SfBulkResultFiles(std::filesystem::path dir, std::string stem) : dir_(std::move(dir)), stem_(std::move(stem)) {}

  // GETs `kind` of `job` and appends a successful answer to its file. An unsuccessful answer
  // leaves the file as it was.
  Result<void> fetch(const std::string& ingest, const std::string& job, std::size_t slot, std::string_view kind,
                     std::string_view authorization, const std::atomic<bool>* cancel) {
    TRY(open_slot(slot));
    Slot& file = slots_[slot];
    const std::uint64_t before = file.csv->size();
    const std::string url = fmt::format("{}/{}/{}", ingest, job, kind);
    const CappedAnswer answer = salesforce_bulk_send("GET", url, authorization, {{"Accept", "text/csv"}}, {}, cancel,
                                                     file.csv->answer_sink());
    if (file.csv->write_error())
      return other_error(fmt::format("salesforce bulk: writing {}: {}", file.target.string(), *file.csv->write_error()));
    const bool ok = answer.outcome && answer.outcome->status >= 200 && answer.outcome->status < 300;
    if (!ok) {
      auto cut = file.csv->truncate_to(before);
      if (!cut) return other_error(fmt::format("salesforce bulk: writing {}: {}", file.target.string(), cut.error()));
      return {};
    }
    file.answered = true;
    return {};
  }

  // Renames every file that received an answer onto its target; the others are removed.
  Result<void> publish() {
    for (Slot& file : slots_) {
      if (!file.partial) continue;
      if (!file.answered) {
        file.partial->discard();
        continue;
      }
      if (file.csv->write_error())
        return other_error(fmt::format("salesforce bulk: writing {}: {}", file.target.string(), *file.csv->write_error()));
      if (::fsync(file.csv->fd()) != 0)
        return other_error(fmt::format("salesforce bulk: writing {}: {}", file.target.string(), std::strerror(errno)));
      Result<void> placed = file.partial->publish();
      if (!placed)
        return other_error(fmt::format("salesforce bulk: writing {}: {}", file.target.string(), placed.error().message()));
    }
    return {};
  }

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKinds{
      {{"successfulResults", "success"}, {"failedResults", "error"}, {"unprocessedRecords", "unprocessed"}}};

 private:
  struct Slot {
    std::filesystem::path target;
    std::optional<PartialFile> partial;
    std::optional<CsvResponseFile> csv;
    bool answered = false;
  };

  Result<void> open_slot(std::size_t slot) {
    Slot& file = slots_[slot];
    if (file.partial) return {};
    file.target = dir_ / fmt::format("{}_{}.csv", stem_, kKinds[slot].second);
    auto failed = [&](std::string_view why) {
      return other_error(fmt::format("salesforce bulk: writing {}: {}", file.target.string(), why));
    };
    Result<PartialFile> partial = PartialFile::create(file.target);
    if (!partial) return failed(partial.error().message());
    UniqueFd fd(::open(partial->path().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      partial->discard();
      return failed(std::strerror(errno));
    }
    file.partial.emplace(std::move(*partial));
    file.csv.emplace(std::move(fd), 0);
    // A file of an earlier stage run with the same stamp keeps its lines; this run's answers
    // then lose their header lines. Only a file of the folder itself: a link there is replaced,
    // never followed, so that no file outside the results folder is read into them.
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file.target, ec))) {
      std::optional<std::string> earlier = read_file_bytes(file.target);
      if (!earlier) return failed("cannot read the existing file");
      if (!append_csv_response(*file.csv, *earlier)) return failed(file.csv->write_error().value_or("write failed"));
      file.answered = true;
    }
    return {};
  }

  std::filesystem::path dir_;
  std::string stem_;
  std::array<Slot, 3> slots_;
};

struct SfBulkTotals {
  std::uint64_t processed = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> job_ids;
  std::vector<std::string> samples;
};

// One part: its job created, the part uploaded and closed, the job polled, its counts, samples
// and result sets taken; an error when the part cannot go or its job did not complete.
Result<void> sfbulk_run_part(const EngineContext& ctx, const SfBulkSettings& s, const std::string& ingest,
                             const std::string& authorization, const std::filesystem::path& part, std::size_t position,
                             SfBulkTotals& totals, std::optional<SfBulkResultFiles>& result_files) {
  const std::atomic<bool>* cancel = ctx.cancel.get();
  if (ctx.cancelled()) return cancelled_error();
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(part, ec);
  const std::uint64_t bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  if (bytes > kSfBulkUploadLimit)
    return query_error(fmt::format(
        "salesforce bulk: CSV part {} is {} bytes, over the {} MB Bulk upload limit; the row width may be too large "
        "to split - reduce columns or use snk.salesforce",
        position, bytes, kSfBulkUploadLimit / (1024 * 1024)));

  // The part is read before its job is created, so that a part that cannot be read leaves no
  // job behind; a part that holds only its header line (DuckDB may close one empty) is no job.
  std::optional<std::string> data = read_file_bytes(part);
  if (!data) return other_error(fmt::format("salesforce bulk: reading CSV part: {}", std::strerror(errno)));
  if (const std::size_t header_end = data->find('\n');
      header_end == std::string::npos || trim_view(std::string_view(*data).substr(header_end + 1)).empty())
    return {};

  const std::string job_body = sfbulk_job_object(s);
  const CappedAnswer created =
      salesforce_bulk_send("POST", ingest, authorization,
                           {{"Content-Type", "application/json"}, {"Accept", "application/json"}}, job_body, cancel);
  TRY_ASSIGN(const std::string reply, salesforce_bulk_request(created, ingest, "create job"));
  auto parsed = parse_json_text(reply);
  if (!parsed)
    return query_error(fmt::format("salesforce bulk create job: non-JSON response ({}): {}", parsed.error(),
                                   service_body_prefix(reply, 200)));
  auto id = parsed->is_object() ? parsed->find("id") : parsed->end();
  if (id == parsed->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return query_error(
        fmt::format("salesforce bulk create job: response missing job id: {}", service_body_prefix(reply, 200)));
  const std::string job = id->get<std::string>();
  totals.job_ids.push_back(job);

  const std::string job_url = fmt::format("{}/{}", ingest, job);
  const std::string upload_url = job_url + "/batches";
  Result<std::string> sent = salesforce_bulk_request(
      salesforce_bulk_send("PUT", upload_url, authorization, {{"Content-Type", "text/csv"}, {"Accept", "application/json"}},
                           *data, cancel),
      upload_url, "upload CSV");
  data.reset();
  if (sent)
    sent = salesforce_bulk_request(
        salesforce_bulk_send("PATCH", job_url, authorization,
                             {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                             R"({"state":"UploadComplete"})", cancel),
        job_url, "close job");
  if (!sent) {
    (void)salesforce_bulk_abort_job(ingest, job, authorization);
    return std::unexpected(sent.error());
  }

  Result<SalesforceBulkJobStatus> polled = salesforce_bulk_poll_job(cancel, ingest, job, authorization, s.timing);
  if (!polled) {
    (void)salesforce_bulk_abort_job(ingest, job, authorization);
    return std::unexpected(polled.error());
  }
  const SalesforceBulkJobStatus& status = *polled;
  totals.processed += status.records_processed;
  totals.failed += status.records_failed;

  if (s.fail_on_error && status.records_failed > 0 && totals.samples.size() < kSfBulkSamples) {
    // Only the first lines are needed: the transfer is stopped once they are in.
    const std::size_t want = kSfBulkSamples - totals.samples.size();
    std::string head;
    std::size_t lines = 0;
    auto sink = [&](std::string_view piece) {
      head.append(piece);
      lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
      // The header line and `want` sample lines are in: the rest of the answer is not needed.
      return head.size() < kSfBulkSampleBytes && lines <= want;
    };
    const std::string url = job_url + "/failedResults";
    const CappedAnswer answer = salesforce_bulk_send("GET", url, authorization, {{"Accept", "text/csv"}}, {}, cancel, sink);
    const bool stopped_by_us = !answer.outcome && answer.outcome.error().kind == HttpTransportError::Kind::Aborted;
    const bool ok = (answer.outcome && answer.outcome->status >= 200 && answer.outcome->status < 300) || stopped_by_us;
    if (ok) sfbulk_collect_samples(head, want, totals.samples);
  }

  if (s.results_path) {
    std::filesystem::create_directories(*s.results_path, ec);
    if (ec) return other_error(fmt::format("salesforce bulk: creating resultsPath: {}", ec.message()));
    for (std::size_t slot = 0; slot < SfBulkResultFiles::kKinds.size(); ++slot)
      TRY(result_files->fetch(ingest, job, slot, SfBulkResultFiles::kKinds[slot].first, authorization, cancel));
  }

  if (status.state != "JobComplete")
    return query_error(fmt::format("salesforce bulk {} {}: job {} ended {}{}", s.operation, s.object, job, status.state,
                                   status.error_message.empty() ? std::string() : " - " + status.error_message));
  return {};
}

}  // namespace

Result<std::string> run_salesforce_bulk_sink(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  const Json& settings = call.settings.get();
  const SfBulkSettings s = sfbulk_settings(settings);

  TRY_ASSIGN(const std::vector<JsonValue> counted,
             duckdb_query_json_rows(ctx, call.database,
                                    fmt::format("{}SELECT count(*) AS c FROM {}", call.secrets_sql,
                                                quote_ident(s.relation))));
  const std::uint64_t count =
      counted.empty() ? 0 : salesforce_setting_count(counted.front().get(), "c").value_or(0);
  if (count == 0) return fmt::format("salesforce bulk: 0 rows to {} {}", s.operation, s.object);

  TRY_ASSIGN(const SalesforceSession session, salesforce_sign_in(settings, "salesforce bulk"));
  const std::string ingest = fmt::format("{}/services/data/{}/jobs/ingest", session.base, s.api_version);
  const std::string authorization = session.authorization();

  TRY_ASSIGN(const StagingDirGuard staging,
             StagingDirGuard::create(run_private_folder(call.database),
                                     fmt::format("sorbel-sfbulk-{}-{}", ::getpid(), g_sfbulk_staging_counter++),
                                     "salesforce bulk: creating staging dir"));

  std::string dir_text = staging.path().string();
  std::replace(dir_text.begin(), dir_text.end(), '\\', '/');
  const bool deletes = s.operation == "delete" || s.operation == "hardDelete";
  // Delete jobs take a CSV of the single column Id.
  const std::string select_list = deletes ? fmt::format("SELECT {} AS \"Id\"", quote_ident(s.id_field)) : "SELECT *";
  TRY(run_duckdb_cli(ctx, call.database,
                     fmt::format("{}COPY ({} FROM {}) TO '{}' (FORMAT CSV, HEADER, FILE_SIZE_BYTES {});",
                                 call.secrets_sql, select_list, quote_ident(s.relation), escape_sql_literal(dir_text),
                                 s.part_bytes),
                     false));

  auto parts = list_csv_parts(staging.path());
  if (!parts) return other_error(fmt::format("salesforce bulk: reading CSV parts: {}", parts.error()));
  if (parts->empty()) return other_error("salesforce bulk: DuckDB wrote no CSV parts for a non-empty view");

  std::optional<SfBulkResultFiles> result_files;
  if (s.results_path) result_files.emplace(*s.results_path, salesforce_result_stem(s.object, s.operation));

  SfBulkTotals totals;
  Result<void> loop;
  for (std::size_t p = 0; p < parts->size() && loop; ++p)
    loop = sfbulk_run_part(ctx, s, ingest, authorization, (*parts)[p], p, totals, result_files);
  // The result sets already fetched are kept however the loop ended.
  if (result_files) {
    Result<void> published = result_files->publish();
    if (!published && loop) return std::unexpected(published.error());
  }
  if (!loop) return std::unexpected(loop.error());

  const std::uint64_t succeeded = totals.processed >= totals.failed ? totals.processed - totals.failed : 0;
  if (s.fail_on_error && totals.failed > 0)
    return query_error(fmt::format(
        "salesforce bulk {} {}: {} succeeded, {} failed across {} job(s) [{}].{} Set resultsPath to capture every "
        "failed record, or failOnError off to continue.",
        s.operation, s.object, succeeded, totals.failed, totals.job_ids.size(), fmt::join(totals.job_ids, ","),
        totals.samples.empty() ? std::string()
                               : fmt::format(" First errors: {}.", fmt::join(totals.samples, "; "))));
  return fmt::format("salesforce bulk {} {}: {} succeeded, {} failed across {} job(s)", s.operation, s.object,
                     succeeded, totals.failed, totals.job_ids.size());
}

}  // namespace sorbel
