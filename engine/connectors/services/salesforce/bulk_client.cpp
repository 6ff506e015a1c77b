/*
 * Sends single Bulk API requests, turns their answers into a body or an error, and builds the job
 * poll and the job abort on that. salesforce_bulk_request judges the answers of both, so they
 * share its error texts. CsvResponseFile knows nothing of HTTP: it hands out one sink per answer,
 * and its byte count at that moment decides whether the answer's header line is kept. Answers must
 * therefore be written one after another, with a new sink for each.
 */
#include "engine/connectors/services/salesforce/bulk_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "engine/base/json/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/connectors/services/salesforce/session.h"
#include "engine/connectors/services/service_http.h"

namespace sorbel {

namespace {

// The longest single pause of the poll's sleep: a cancel is seen within this.
constexpr std::chrono::milliseconds kSfBulkSleepSlice{50};
// An abort is sent after a failure or a cancel; it must not hold the stage for long.
constexpr std::chrono::seconds kSfBulkAbortLimit{15};

// Sleeps `pause` in short slices; false when `cancel` turned true meanwhile.
bool sfbulk_sleep(const std::atomic<bool>* cancel, std::chrono::milliseconds pause) {
  // The end is fixed once on the steady clock, so late wake-ups do not add up: a pause of 120 ms
  // sleeps about 50, 50 and 20 ms. The cancel test comes before the end test, so a cancel wins
  // even when the pause is over. A null `cancel` sleeps the whole pause.
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (cancel != nullptr && cancel->load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSfBulkSleepSlice, until - now));
  }
}

// Lenient on purpose of the status read: a missing key, a text such as "12", a fraction or a
// negative number all count as 0 instead of failing the poll.
std::uint64_t sfbulk_count(const Json& status, std::string_view key) {
  auto it = status.find(key);
  if (it == status.end() || !it->is_number_integer()) return 0;
  // Unsigned values also pass the integer test above; taking them here keeps counts beyond the
  // signed range from turning negative.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t n = it->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string sfbulk_text(const Json& status, std::string_view key) {
  auto it = status.find(key);
  return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// A missing count takes the default, but a 0 that salesforce_setting_count returns is kept:
// interval 0 polls without a pause, and limit 0 gives up after the first read that finds the job
// unfinished.
SalesforceBulkPollTiming salesforce_bulk_poll_timing(const Json& settings) {
  // Far beyond any real wait, and small enough that no clock arithmetic overflows.
  constexpr std::uint64_t kLongestMs = std::uint64_t{1} << 50;
  auto read = [&](std::string_view key, std::chrono::milliseconds fallback) {
    std::optional<std::uint64_t> ms = salesforce_setting_count(settings, key);
    return ms ? std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, kLongestMs))) : fallback;
  };
  return SalesforceBulkPollTiming{read("poll_interval_ms", std::chrono::milliseconds(5000)),
                                  read("timeout_ms", std::chrono::milliseconds(3600000))};
}

CappedAnswer salesforce_bulk_send(std::string method, std::string url, std::string_view authorization,
                                  std::vector<std::pair<std::string, std::string>> headers, std::string_view body,
                                  const std::atomic<bool>* stop, std::function<bool(std::string_view)> body_sink) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", std::string(authorization));
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body = body;
  request.stop = stop;
  // Without a sink the body is collected in memory, hence the cap. A streamed answer goes straight
  // to the agent below, so kServiceAnswerCap does not limit its size.
  if (!body_sink) return send_with_body_cap(http_agent(), std::move(request), kServiceAnswerCap);
  request.body_sink = std::move(body_sink);
  return CappedAnswer{http_agent().send(request), false};
}

// The stop is tested first, so a cancelled request is reported as Cancelled and not as a transport
// failure. Anything below 400 yields its body, 3xx included; a caller that needs a 2xx must check
// the status itself.
Result<std::string> salesforce_bulk_request(const CappedAnswer& answer, std::string_view url, std::string_view label) {
  const std::string shown_url = url_for_display(url);
  if (answer.stopped()) return cancelled_error();
  if (!answer.outcome)
    return query_error(fmt::format("salesforce bulk {}: transport to {}: {}", label, shown_url,
                                   answer.transport_text(kServiceAnswerCap)));
  if (answer.outcome->status >= 400)
    return query_error(fmt::format("salesforce bulk {}: HTTP {} from {}: {}", label, answer.outcome->status, shown_url,
                                   service_body_prefix(answer.outcome->body, 300)));
  return answer.outcome->body;
}

Result<SalesforceBulkJobStatus> salesforce_bulk_poll_job(const std::atomic<bool>* cancel,
                                                         std::string_view collection_url, std::string_view job_id,
                                                         std::string_view authorization,
                                                         SalesforceBulkPollTiming timing) {
  const std::string url = fmt::format("{}/{}", collection_url, job_id);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (cancel != nullptr && cancel->load()) return cancelled_error();
    const CappedAnswer answer =
        salesforce_bulk_send("GET", url, authorization, {{"Accept", "application/json"}}, {}, cancel);
    TRY_ASSIGN(const std::string body, salesforce_bulk_request(answer, url, "poll job"));
    auto parsed = parse_json_text(body);
    if (!parsed)
      return query_error(fmt::format("salesforce bulk poll job: non-JSON response ({}): {}", parsed.error(),
                                     service_body_prefix(body, 200)));
    SalesforceBulkJobStatus status;
    // JSON that is not an object leaves the status empty. An empty state is not a final one, so
    // the poll goes on until the limit and then reports last state ''.
    if (parsed->is_object()) {
      status.state = sfbulk_text(*parsed, "state");
      status.error_message = sfbulk_text(*parsed, "errorMessage");
      status.records_processed = sfbulk_count(*parsed, "numberRecordsProcessed");
      status.records_failed = sfbulk_count(*parsed, "numberRecordsFailed");
    }
    if (status.state == "JobComplete" || status.state == "Failed" || status.state == "Aborted") return status;
    // The limit is tested only after a read, never during a sleep, so the poll can overrun it by
    // up to a pause and a request. With an interval of 5 s, a limit of 12 s and instant answers,
    // reads happen at 0, 5, 10 and 15 s, and the one at 15 s fails.
    if (std::chrono::steady_clock::now() - started >= timing.limit)
      return query_error(fmt::format("salesforce bulk: job {} did not finish within {} (last state '{}')", job_id,
                                     salesforce_bulk_limit_text(timing.limit), status.state));
    if (!sfbulk_sleep(cancel, timing.interval)) return cancelled_error();
  }
}

Result<void> salesforce_bulk_abort_job(std::string_view collection_url, std::string_view job_id,
                                       std::string_view authorization) {
  // A flag of its own that never turns: the run's (already set) stop must not end the abort.
  static const std::atomic<bool> kNeverStop{false};
  const std::string url = fmt::format("{}/{}", collection_url, job_id);
  // Built by hand because salesforce_bulk_send has no way to pass a deadline.
  HttpRequest request;
  request.method = "PATCH";
  request.url = url;
  request.headers = {{"Authorization", std::string(authorization)},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  request.body = R"({"state":"Aborted"})";
  request.stop = &kNeverStop;
  request.deadline = std::chrono::steady_clock::now() + kSfBulkAbortLimit;
  const CappedAnswer answer = send_with_body_cap(http_agent(), std::move(request), kServiceAnswerCap);
  TRY(salesforce_bulk_request(answer, url, "abort job"));
  return {};
}

std::string salesforce_bulk_limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // 50 ms becomes "0.050" and then "0.05s"; 1500 ms becomes "1.5s". Whole seconds have already
  // returned, so a non-zero digit stops the trimming before it reaches the point.
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (text.ends_with('0')) text.pop_back();
  return text + "s";
}

std::expected<CsvResponseFile, std::string> CsvResponseFile::create_exclusive(const std::filesystem::path& path) {
  // O_APPEND also matters after truncate_to: ftruncate does not move the file offset, and without
  // append mode the next write would leave a gap of zero bytes.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  return CsvResponseFile(std::move(fd), 0);
}

bool CsvResponseFile::append(std::string_view piece, bool& dropping_header) {
  // After one failed write every later piece is refused, so the first error text stays and no
  // bytes follow the break.
  if (write_error_) return false;
  // A header may be split over several pieces, so the flag outlives the call. For "Id,Na" and then
  // "me\n1,x\n", the first piece is swallowed whole and the second leaves "1,x\n".
  if (dropping_header) {
    const std::size_t line_end = piece.find('\n');
    if (line_end == std::string_view::npos) return true;
    piece.remove_prefix(line_end + 1);
    dropping_header = false;
  }
  while (!piece.empty()) {
    // write may take only part of the piece; the loop goes on with the rest. size_ grows with each
    // successful write, so it matches the bytes in the file even when a later write fails.
    const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_error_ = std::strerror(errno);
      return false;
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

// size_ changes only when the cut succeeded. Cutting back to 0 makes the next answer_sink keep its
// header again.
std::expected<void, std::string> CsvResponseFile::truncate_to(std::uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return std::unexpected(std::string(std::strerror(errno)));
  size_ = size;
  return {};
}

std::function<bool(std::string_view)> CsvResponseFile::answer_sink() {
  // Whether this answer's header is dropped is decided by the file as the answer begins.
  auto dropping = std::make_shared<bool>(size_ > 0);
  return [this, dropping](std::string_view piece) { return append(piece, *dropping); };
}

// Names of equal length are compared by bytes, and folders play no part. Length always comes
// first, so "z.csv" sorts before "aa.csv".
bool csv_part_order(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string an = a.filename().string();
  const std::string bn = b.filename().string();
  if (an.size() != bn.size()) return an.size() < bn.size();
  return an < bn;
}

std::expected<std::vector<std::filesystem::path>, std::string> list_csv_parts(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // A separate error code keeps one unreadable entry from ending the walk. The test follows
    // symbolic links, so a link to a regular file counts as one.
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    if (it->path().extension() == ".csv") parts.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish without
  // reaching its own test; this one keeps a partial list from being returned as complete.
  if (ec) return std::unexpected(ec.message());
  std::sort(parts.begin(), parts.end(), csv_part_order);
  return parts;
}

// The whole text goes through a new sink as one piece. If the file already has content and the
// text has no line feed, it counts as header only and nothing is written.
std::expected<void, std::string> append_csv_response(CsvResponseFile& file, std::string_view text) {
  if (!file.answer_sink()(text)) return std::unexpected(file.write_error().value_or("write failed"));
  return {};
}

}  // namespace sorbel
