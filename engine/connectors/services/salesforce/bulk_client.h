#pragma once
// The request layer under the two Salesforce Bulk API 2.0 stages (the bulk sink and the bulk
// query source): the handling of one Bulk API answer, the job poll with its interval and time
// limit, the job abort, and the appending of CSV answers to one file with a single header.
//
// Every request carries the run's stop flag, so a cancel ends a request in flight; nothing is
// retried. Answers read into memory are capped (send_with_body_cap, engine/context/http/capped_answer.h); CSV answers stream to disk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/base/unique_fd.h"
#include "engine/connectors/services/service_http.h"
#include "engine/error.h"

namespace sorbel {

// A finished (or last seen) state of a Bulk API job, read off the job's JSON status.
struct SalesforceBulkJobStatus {
  std::string state;          // "state", empty when absent
  std::string error_message;  // "errorMessage", empty when absent or not a string
  std::uint64_t records_processed = 0;  // "numberRecordsProcessed", 0 unless an unsigned integer
  std::uint64_t records_failed = 0;     // "numberRecordsFailed", likewise
};

// The poll's pace: the pause between two status reads and the time limit from the first read.
// The stages take both from their settings in whole seconds; tests give milliseconds.
struct SalesforceBulkPollTiming {
  std::chrono::milliseconds interval{5000};
  std::chrono::milliseconds limit{3600000};
};

// The timing of a stage's settings record: "poll_interval_ms" and "timeout_ms" (counts; the
// defaults 5 s and 3600 s otherwise).
SalesforceBulkPollTiming salesforce_bulk_poll_timing(const Json& settings);

// One Bulk API request: method, URL, the Authorization value, further headers and the body.
// Sent on the shared agent with `stop` (may be null: the thread's bound stop flag applies), the
// 2xx body kept up to kServiceAnswerCap, or handed to `body_sink` when one is given.
CappedAnswer salesforce_bulk_send(std::string method, std::string url, std::string_view authorization,
                                  std::vector<std::pair<std::string, std::string>> headers, std::string_view body,
                                  const std::atomic<bool>* stop,
                                  std::function<bool(std::string_view)> body_sink = {});

// The answer of step `label` to `url`: the body of an answer below 400; Query "salesforce bulk
// {label}: transport to {url}: {error}" without an answer; Query "salesforce bulk {label}: HTTP
// {status} from {url}: {first 300 characters of the body}" for 400 and above; Cancelled when
// the run's stop ended the request. URLs lose their user information.
Result<std::string> salesforce_bulk_request(const CappedAnswer& answer, std::string_view url, std::string_view label);

// Reads "{collection_url}/{job_id}" until the job's state is "JobComplete", "Failed" or
// "Aborted" (returned as a status: what it means is the stage's business). The first read is
// made at once; after each other state the poll sleeps `timing.interval` while the time since
// the first read is below `timing.limit`, else fails with Query "salesforce bulk: job {id} did
// not finish within {limit}s (last state '{state}')". The sleep wakes within 100 ms of `cancel`
// turning true; a set `cancel` before a read, or during one, is Cancelled. An answer that is
// not JSON is Query "salesforce bulk poll job: non-JSON response ({error}): {first 200
// characters}"; request failures are salesforce_bulk_request's with the label "poll job".
Result<SalesforceBulkJobStatus> salesforce_bulk_poll_job(const std::atomic<bool>* cancel,
                                                         std::string_view collection_url, std::string_view job_id,
                                                         std::string_view authorization,
                                                         SalesforceBulkPollTiming timing);

// PATCH "{collection_url}/{job_id}" with {"state":"Aborted"} (label "abort job"). Sent even
// after the run was cancelled (an abort is how a cancelled stage lets go of its job), within a
// time limit of its own so that a cancelled run does not wait long on it.
Result<void> salesforce_bulk_abort_job(std::string_view collection_url, std::string_view job_id,
                                       std::string_view authorization);

// "{n}s" for whole seconds, otherwise the seconds with their fraction ("0.05s"): how a time
// limit shows in the did-not-finish message.
std::string salesforce_bulk_limit_text(std::chrono::milliseconds limit);

// A file that collects several CSV answers, each with its own header line, under one header:
// the first answer that lands in the empty file brings its header, every later answer loses
// its first line (up to and including its first line feed). Written through an owned
// descriptor opened for appending. Move-only.
class CsvResponseFile {
 public:
  // Creates `path` exclusively (O_EXCL, O_NOFOLLOW, mode 0600): a name nobody planted. Error:
  // the system's text.
  static std::expected<CsvResponseFile, std::string> create_exclusive(const std::filesystem::path& path);
  // Appends to an open descriptor whose file already holds `size` bytes.
  CsvResponseFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  // A body sink for one answer (HttpRequest::body_sink). Returns false, keeping the error, when
  // a write fails. Valid while this object lives and is not moved.
  std::function<bool(std::string_view)> answer_sink();
  // The system's text of the first failed write, if any.
  const std::optional<std::string>& write_error() const { return write_error_; }
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_.get(); }
  // Cuts the file back to `size` bytes (an answer that broke off part way must leave nothing
  // behind); the system's text on failure.
  std::expected<void, std::string> truncate_to(std::uint64_t size);

 private:
  bool append(std::string_view piece, bool& dropping_header);
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::optional<std::string> write_error_;
};

// The order in which CSV parts are uploaded: by the length of their file names, then by the
// names' bytes, so that numbered parts keep their numeric order (data_2.csv before
// data_10.csv).
bool csv_part_order(const std::filesystem::path& a, const std::filesystem::path& b);

// The files directly inside `dir` whose extension is exactly ".csv", in csv_part_order; entries
// that cannot be read are skipped. Error: the system's text when the folder cannot be read.
std::expected<std::vector<std::filesystem::path>, std::string> list_csv_parts(const std::filesystem::path& dir);

// Appends the body `text` as one answer (see CsvResponseFile); the system's text on failure.
std::expected<void, std::string> append_csv_response(CsvResponseFile& file, std::string_view text);

}  // namespace sorbel
