// The Salesforce Bulk API 2.0 stages (snk.salesforce.bulk, src.salesforce.bulk) and the
// request layer under them. No Salesforce org is packaged here: a scripted loopback peer
// (tests/support/scripted_http_peer.h) plays the ingest and query job resources and records
// every request. Poll intervals and time limits are given in milliseconds, so no test waits.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/connectors/services/salesforce/bulk_client.h"
#include "tests/connectors/services/services_test_support.h"

namespace sorbel::services_testing {
namespace sf_bulk {

using std::chrono::milliseconds;

// ----- the request layer -----

TEST(SalesforceBulkClient, PollReadsUntilTheJobFinishesAndReportsItsCounts) {
  // Three answers say the job is running and the fourth finishes it, so the poll has to send
  // exactly four requests. The handler keeps the count in the test's own variable, which therefore
  // has to outlive the peer.
  int reads = 0;
  ScriptedHttpPeer peer([&](const ScriptedRequest&) {
    ++reads;
    if (reads < 4) return ScriptedReply{.status = 200, .body = R"({"state":"InProgress"})"};
    // The error message is deliberately a number, not a string. The poll must treat it as no
    // message, checked below as an empty error_message, and still read the two counts beside it.
    return ScriptedReply{.status = 200,
                         .body = R"({"state":"JobComplete","numberRecordsProcessed":12,"numberRecordsFailed":2,)"
                                 R"("errorMessage":7})"};
  });
  // The flag stays false throughout. The poll takes a pointer to it, and the next test passes
  // nullptr where there is nothing to cancel.
  std::atomic<bool> cancel{false};
  auto status = salesforce_bulk_poll_job(&cancel, peer.base_url() + "/jobs/ingest", "750A", "Bearer tok",
                                         {milliseconds(1), milliseconds(60000)});
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->state, "JobComplete");
  EXPECT_EQ(status->records_processed, 12u);
  EXPECT_EQ(status->records_failed, 2u);
  EXPECT_EQ(status->error_message, "");
  const auto requests = peer.requests();
  // Three running answers plus the final one. A poll that slept before its first read would pass
  // as well; one that read again after JobComplete would not.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/jobs/ingest/750A");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
}

TEST(SalesforceBulkClient, PollStopsAtItsTimeLimitNamingTheLastState) {
  ScriptedHttpPeer peer([](const ScriptedRequest& req) {
    // An answer without a state keeps the poll going just like a running job.
    return ScriptedReply{.status = 200, .body = req.header("X-Seen") ? "{}" : R"({"state":"UploadComplete"})"};
  });
  // With a limit of zero the job is still read once before the poll gives up, so the error can
  // name a last state.
  auto once = salesforce_bulk_poll_job(nullptr, peer.base_url() + "/q", "750B", "Bearer t", {milliseconds(1), milliseconds(0)});
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "salesforce bulk: job 750B did not finish within 0s (last state 'UploadComplete')");
  EXPECT_EQ(peer.request_count(), 1u);

  // Drops the requests recorded so far; otherwise the one from the first poll would count towards
  // the minimum of two below.
  peer.clear();
  // A 5 ms interval inside a 40 ms limit leaves room for several reads. Only a lower bound is
  // checked, since the exact number depends on scheduling.
  auto later = salesforce_bulk_poll_job(nullptr, peer.base_url() + "/q", "750B", "Bearer t", {milliseconds(5), milliseconds(40)});
  ASSERT_FALSE(later);
  // The limit is printed in seconds with only the decimals it needs: 40 ms gives 0.04s, 0 ms gives
  // 0s, and 3600000 ms gives 3600s.
  EXPECT_EQ(later.error().message(), "salesforce bulk: job 750B did not finish within 0.04s (last state 'UploadComplete')");
  EXPECT_GE(peer.request_count(), 2u);
  EXPECT_EQ(salesforce_bulk_limit_text(milliseconds(3600000)), "3600s");
}

TEST(SalesforceBulkClient, ACancelWakesThePollFromItsSleep) {
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.status = 200, .body = R"({"state":"InProgress"})"}; });
  std::atomic<bool> cancel{false};
  // Waits until the first read has reached the peer before raising the flag, so the cancel can't
  // land before the poll has started. With the interval at an hour, the poll is then at or just
  // before its first sleep.
  std::thread canceller([&] {
    while (peer.request_count() == 0) std::this_thread::sleep_for(milliseconds(1));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // An hour's interval: only the cancel can end this poll soon.
  auto r = salesforce_bulk_poll_job(&cancel, peer.base_url() + "/q", "750C", "Bearer t",
                                    {milliseconds(3600000), milliseconds(7200000)});
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // The bound is wide so that a slow machine doesn't fail the test, yet far below the one-hour
  // interval that a sleep deaf to the flag would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // A woken poll must return at once and not read the job one more time.
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST(SalesforceBulkClient, RequestFailuresNameTheStepAndQuoteAPrefixOfTheBody) {
  // The body is longer than the quoted prefix: 400 characters are sent and the message below may
  // hold only the first 300.
  ScriptedHttpPeer peer([](const ScriptedRequest&) { return ScriptedReply{.status = 400, .body = std::string(400, 'x')}; });
  // The URL carries a user name and password so the test can show that they are cut out of the
  // error text. The expected message has the same URL with nothing between the scheme and the
  // host.
  const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(peer.port()) + "/jobs/ingest/750/batches";
  // The send result goes straight into the request check, which turns a status of 400 into an
  // error built from the step name, the URL and the start of the body.
  auto r = salesforce_bulk_request(salesforce_bulk_send("PUT", url, "Bearer t", {}, "a\n", nullptr), url, "upload CSV");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "salesforce bulk upload CSV: HTTP 400 from http://127.0.0.1:" +
                                     std::to_string(peer.port()) + "/jobs/ingest/750/batches: " + std::string(300, 'x'));
}

TEST(SalesforceBulkClient, CsvAnswersShareOneHeaderAndPartsKeepTheirNumericOrder) {
  ScratchDir dir;
  auto file = CsvResponseFile::create_exclusive(dir.path() / "result.csv");
  ASSERT_TRUE(file) << file.error();
  // The first answer goes in whole, header included. The second repeats the same header, which
  // must be dropped because the file already has one, leaving one header and three rows.
  ASSERT_TRUE(append_csv_response(*file, "Id,Name\n1,a\n"));
  ASSERT_TRUE(append_csv_response(*file, "Id,Name\n2,b\n3,c\n"));
  EXPECT_EQ(read_file(dir.path() / "result.csv"), "Id,Name\n1,a\n2,b\n3,c\n");
  // A name already there is never opened.
  EXPECT_FALSE(CsvResponseFile::create_exclusive(dir.path() / "result.csv"));

  ScratchDir parts;
  // Sorted as text, data_10.csv would come before data_2.csv, so this set tells numeric order from
  // name order. The other two names must be left out: one isn't a data part and the other has its
  // extension in capitals.
  for (const char* name : {"data_10.csv", "data_2.csv", "data_1.csv", "data_0.csv", "notes.txt", "data_3.CSV"})
    write_file(parts.path() / name, "n\n");
  auto listed = list_csv_parts(parts.path());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& p : *listed) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"data_0.csv", "data_1.csv", "data_2.csv", "data_10.csv"}));
}

// ----- a Bulk API stand-in -----

// Plays the ingest and query job resources: jobs are numbered from 1 ("750J1", ...), each
// job's final status and result sets come from the test's functions.
class BulkFake {
 public:
  // By default a job is finished at its first poll and reports three records processed, whatever
  // was uploaded. Success counts in the tests come from this answer and not from the rows: two
  // jobs add up to 6 succeeded even if they carried thousands of rows.
  std::function<std::string(int job, int poll)> job_status = [](int, int) {
    return std::string(R"({"state":"JobComplete","numberRecordsProcessed":3,"numberRecordsFailed":0})");
  };
  // The default result set is a header line without records, so a test that doesn't replace it
  // gets files holding just that header.
  std::function<ScriptedReply(int job, std::string_view kind)> result_set = [](int, std::string_view) {
    return ScriptedReply{.status = 200, .body = "\"sf__Id\",\"sf__Error\",\"n\"\n", .content_type = "text/csv"};
  };
  // Asked before the normal answers when set. A reply with status 0 means the test has no opinion
  // on this request and the usual job logic should answer, which lets a test change one step and
  // keep the others.
  std::function<ScriptedReply(const ScriptedRequest&)> override_reply;

  // The handler uses the object's other members, so peer_ is declared last: they are built before
  // the peer can call answer() and destroyed only after the peer is gone. Moving peer_ up would
  // break that.
  BulkFake() : peer_([this](const ScriptedRequest& req) { return answer(req); }) {}

  std::string base_url() const { return peer_.base_url(); }
  std::vector<ScriptedRequest> requests() const { return peer_.requests(); }
  // Filters the recorded requests and keeps their order. The comparison is with the path, which
  // excludes the query string, so "/results" also finds pages asked for with a locator.
  std::vector<ScriptedRequest> requests_with(std::string_view method, std::string_view path_end) const {
    std::vector<ScriptedRequest> out;
    for (const auto& r : peer_.requests())
      if (r.method == method && r.path.ends_with(path_end)) out.push_back(r);
    return out;
  }

 private:
  ScriptedReply answer(const ScriptedRequest& req) {
    // The override runs before the lock is taken, while job_status and result_set run with mu_
    // held.
    if (override_reply) {
      ScriptedReply reply = override_reply(req);
      if (reply.status != 0) return reply;
    }
    std::lock_guard lock(mu_);
    const std::string_view path = req.path;
    if (req.method == "POST" && (path.ends_with("/jobs/ingest") || path.ends_with("/jobs/query"))) {
      // Ingest and query jobs share one counter, which isn't reset between stage runs on the same
      // fake. The third run that creates a single job therefore sees 750J3.
      ++jobs_;
      return ScriptedReply{.status = 200, .body = R"({"id":"750J)" + std::to_string(jobs_) + R"(","state":"Open"})"};
    }
    const int job = job_of(path);
    if (req.method == "PUT") return ScriptedReply{.status = 201, .body = ""};
    // Closing and aborting a job are both PATCH requests and get the same answer here; the tests
    // tell them apart by the recorded body.
    if (req.method == "PATCH") return ScriptedReply{.status = 200, .body = R"({"state":"UploadComplete"})"};
    for (std::string_view kind : {"successfulResults", "failedResults", "unprocessedRecords"})
      if (path.ends_with(kind)) return result_set(job, kind);
    // Whatever is left counts as a status read. The map starts a job at zero, so its first poll is
    // number 1. The "/results" path of a query job would also end up here, which is why the query
    // tests that reach the pages supply them through override_reply.
    return ScriptedReply{.status = 200, .body = job_status(job, ++polls_[job])};
  }

  // Reads the number after "750J" and stops at the first character that isn't a digit: a path
  // ending in "/750J12/batches" gives 12. A path without a job id gives 0, and real jobs start at
  // 1.
  static int job_of(std::string_view path) {
    const std::size_t at = path.find("750J");
    if (at == std::string_view::npos) return 0;
    // Copied into a string first because atoi needs a terminated buffer, which a string_view
    // doesn't promise.
    return std::atoi(std::string(path.substr(at + 4)).c_str());
  }

  std::mutex mu_;
  int jobs_ = 0;
  std::map<int, int> polls_;
  ScriptedHttpPeer peer_;
};

// A full set of sink settings that succeeds against the fake. Entries in extra replace the
// defaults key by key or add new ones, such as part_size_bytes, which has no default here.
Json bulk_sink_settings(const BulkFake& fake, Json extra = Json::object()) {
  Json s{{"relation", "up"},           {"instance_url", fake.base_url()},
         {"api_version", "v61.0"},     {"access_token", "bulk-secret-token"},
         {"object", "Account"},        {"operation", "insert"},
         {"id_field", "Id"},           {"external_id_field", nullptr},
         {"assignment_rule_id", nullptr}, {"oauth", nullptr},
         {"results_path", nullptr},    {"poll_interval_ms", 1},
         {"timeout_ms", 60000},        {"fail_on_error", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

// Looks only at the direct children of the folder. The tests call it after success, after a
// failure and after an empty input, since the sink must remove its staging folder in each case.
bool bulk_staging_left(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("sorbel-sfbulk")) return true;
  return false;
}

// ----- the bulk sink -----

TEST(SalesforceBulkSink, OnePartIsOneJobCreatedUploadedClosedAndPolled) {
  BulkFake fake;
  StageRun run;
  // The values exercise the CSV writer: the comma inside 'a,b' forces quotes, and NULL must become
  // an empty field, giving the line "3," in the upload.
  run.sql(R"(CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a,b'), (2, 'c'), (3, NULL)) t(n, "Name"))");
  auto r = run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake, {{"assignment_rule_id", "01Q"}}), "bulk");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "salesforce bulk insert Account: 3 succeeded, 0 failed across 1 job(s)");

  const auto requests = fake.requests();
  // Create, upload, close and a single poll. With no failed records and no results path, no result
  // set is fetched.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/services/data/v61.0/jobs/ingest");
  // Compared as exact text, so key order matters, and a setting that is null, here the external id
  // field, must not appear at all.
  EXPECT_EQ(requests[0].body,
            R"({"object":"Account","operation":"insert","contentType":"CSV","lineEnding":"LF","assignmentRuleId":"01Q"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer bulk-secret-token");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/services/data/v61.0/jobs/ingest/750J1/batches");
  EXPECT_EQ(requests[1].header("Content-Type"), "text/csv");
  EXPECT_EQ(requests[1].body, "n,Name\n1,\"a,b\"\n2,c\n3,\n");
  EXPECT_EQ(requests[2].method, "PATCH");
  EXPECT_EQ(requests[2].body, R"({"state":"UploadComplete"})");
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[3].target, "/services/data/v61.0/jobs/ingest/750J1");
  EXPECT_FALSE(bulk_staging_left(run.dir()));
}

TEST(SalesforceBulkSink, PartsAreUploadedInNumericOrderAndHeaderOnlyPartsMakeNoJob) {
  BulkFake fake;
  StageRun run;
  // Small parts: DuckDB rolls about every 8192 rows, giving more than ten parts.
  run.sql("CREATE TABLE up AS SELECT i AS n FROM range(100000) t(i)");
  // A part size of one byte makes the export roll to a new file as early as it can.
  auto r = run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake, {{"part_size_bytes", 1}}), "bulk");
  ASSERT_TRUE(r) << error_text(r);
  const auto uploads = fake.requests_with("PUT", "/batches");
  // More than ten parts are needed for the order check to mean anything: with ten or fewer, the
  // names sort the same way as text and as numbers.
  ASSERT_GT(uploads.size(), 10u);
  // Starts below zero because the first part begins with row 0 and every part has to start higher
  // than the one before.
  std::int64_t previous = -1;
  std::size_t rows = 0;
  for (const auto& upload : uploads) {
    ASSERT_TRUE(upload.body.starts_with("n\n")) << upload.body.substr(0, 20);
    // Takes the number between the header "n\n" and the next line break; "n\n8192\n8193\n" gives
    // 8192. An upload holding only the header would leave an empty string here and make stoll
    // throw, so such a part can't slip through.
    const std::int64_t first = std::stoll(upload.body.substr(2, upload.body.find('\n', 2) - 2));
    EXPECT_GT(first, previous) << "parts out of order";
    previous = first;
    // Line breaks minus the header line: "n\n0\n1\n" has three breaks and two rows. The total then
    // shows that no row was lost or sent twice in a way that changes the count.
    rows += static_cast<std::size_t>(std::count(upload.body.begin(), upload.body.end(), '\n')) - 1;
  }
  EXPECT_EQ(rows, 100000u);
  EXPECT_EQ(fake.requests_with("POST", "/jobs/ingest").size(), uploads.size());
  // Each job reports three processed records by default, so the summary must be the sum over jobs:
  // 11 parts would give 33 succeeded.
  EXPECT_EQ(*r, fmt::format("salesforce bulk insert Account: {} succeeded, 0 failed across {} job(s)",
                            3 * uploads.size(), uploads.size()));
}

TEST(SalesforceBulkSink, DeletesUploadOnlyTheIdColumnAndUpsertsNameTheirExternalId) {
  BulkFake fake;
  StageRun run;
  run.sql(R"(CREATE TABLE up AS SELECT * FROM (VALUES ('001x', 'a', 'E1')) t(sf_id, "Name", ext__c))");
  // A delete sends one column, taken from the configured id field and renamed to Id in the header.
  // The external id setting is given on purpose and must have no effect on the create request.
  ASSERT_TRUE(run.call("run_salesforce_bulk_sink",
                       bulk_sink_settings(fake, {{"operation", "hardDelete"}, {"id_field", "sf_id"},
                                                 {"external_id_field", "ext__c"}}),
                       "bulk"));
  ASSERT_TRUE(run.call("run_salesforce_bulk_sink",
                       bulk_sink_settings(fake, {{"operation", "upsert"}, {"external_id_field", "ext__c"}}), "bulk"));
  // An upsert without an external id field is still accepted; the key is just missing from the
  // create request.
  ASSERT_TRUE(run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake, {{"operation", "upsert"}}), "bulk"));
  const auto creates = fake.requests_with("POST", "/jobs/ingest");
  const auto uploads = fake.requests_with("PUT", "/batches");
  ASSERT_EQ(creates.size(), 3u);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(creates[0].body, R"({"object":"Account","operation":"hardDelete","contentType":"CSV","lineEnding":"LF"})");
  EXPECT_EQ(uploads[0].body, "Id\n001x\n");
  EXPECT_EQ(creates[1].body,
            R"({"object":"Account","operation":"upsert","contentType":"CSV","lineEnding":"LF","externalIdFieldName":"ext__c"})");
  // Unlike the delete, an upsert uploads the columns of the relation under their own names and in
  // their own order.
  EXPECT_EQ(uploads[1].body, "sf_id,Name,ext__c\n001x,a,E1\n");
  EXPECT_EQ(creates[2].body, R"({"object":"Account","operation":"upsert","contentType":"CSV","lineEnding":"LF"})");
}

TEST(SalesforceBulkSink, AJobThatOutlivesTheTimeLimitIsAbortedAndTheStageFails) {
  BulkFake fake;
  fake.job_status = [](int, int) { return std::string(R"({"state":"InProgress"})"); };
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS n");
  // Ten intervals fit into the limit, but the job never finishes, so the time limit is what ends
  // the poll.
  auto r = run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake, {{"poll_interval_ms", 2}, {"timeout_ms", 20}}),
                    "bulk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Query);
  EXPECT_EQ(r.error().message(), "salesforce bulk: job 750J1 did not finish within 0.02s (last state 'InProgress')");
  const auto aborts = fake.requests_with("PATCH", "/750J1");
  ASSERT_EQ(aborts.size(), 2u);  // the close, then the abort
  EXPECT_EQ(aborts[1].body, R"({"state":"Aborted"})");
  EXPECT_EQ(aborts[1].header("Content-Type"), "application/json");
  EXPECT_FALSE(bulk_staging_left(run.dir()));
}

TEST(SalesforceBulkSink, ACancelDuringThePollAbortsTheJob) {
  BulkFake fake;
  StageRun run;
  // The flag is raised while the first status read is being answered, so the cancel surely arrives
  // after the job was created, filled and closed. The one-hour interval means the stage can return
  // soon only by noticing it.
  fake.job_status = [&](int, int) {
    run.ctx().cancel->store(true);
    return std::string(R"({"state":"InProgress"})");
  };
  run.sql("CREATE TABLE up AS SELECT 1 AS n");
  auto r = run.call("run_salesforce_bulk_sink",
                    bulk_sink_settings(fake, {{"poll_interval_ms", 3600000}, {"timeout_ms", 7200000}}), "bulk");
  // Lowered again before the checks, so the flag doesn't stay raised in the run's context.
  run.ctx().cancel->store(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  const auto patches = fake.requests_with("PATCH", "/750J1");
  // The close and then the abort. The abort has to go out although the cancel flag is already set,
  // or the job would be left running on the server.
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[1].body, R"({"state":"Aborted"})");
}

TEST(SalesforceBulkSink, AFailedUploadAbortsItsJob) {
  BulkFake fake;
  // Only the upload is refused; status 0 sends every other request to the fake's normal answers.
  fake.override_reply = [](const ScriptedRequest& req) {
    if (req.method == "PUT") return ScriptedReply{.status = 400, .body = "InvalidBatch: bad header"};
    return ScriptedReply{.status = 0};
  };
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS n");
  auto r = run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake), "bulk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "salesforce bulk upload CSV: HTTP 400 from " + fake.base_url() +
                                     "/services/data/v61.0/jobs/ingest/750J1/batches: InvalidBatch: bad header");
  const auto patches = fake.requests_with("PATCH", "/750J1");
  // A single PATCH here, unlike the poll failures: the upload failed before the close, so the
  // abort is the only state change sent.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, R"({"state":"Aborted"})");
}

TEST(SalesforceBulkSink, RecordFailuresAreSampledAndEveryResultSetIsKept) {
  BulkFake fake;
  // Three processed and two failed gives one succeeded: the processed count includes the failures.
  fake.job_status = [](int, int) {
    return std::string(R"({"state":"JobComplete","numberRecordsProcessed":3,"numberRecordsFailed":2})");
  };
  // Each kind gets its own content so the test can tell that it landed in the right file: records
  // with errors, one created record, and for the unprocessed set a bare header.
  fake.result_set = [](int, std::string_view kind) {
    std::string body = "\"sf__Id\",\"sf__Error\",\"n\"\n";
    if (kind == "failedResults")
      body += "\"\",\"REQUIRED_FIELD_MISSING:Required fields are missing: [Name]\",\"1\"\n\n\"\",\"\",\"3\"\n";
    if (kind == "successfulResults") body = "\"sf__Id\",\"sf__Created\",\"n\"\n\"001\",\"true\",\"2\"\n";
    return ScriptedReply{.status = 200, .body = body, .content_type = "text/csv"};
  };
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS n FROM range(3) t(i)");
  const std::filesystem::path results = run.dir() / "out";
  auto r = run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake, {{"results_path", results.string()}}), "bulk");
  ASSERT_FALSE(r);
  // The blank line counts among the samples but gives none; the last line has no error text
  // and is quoted whole.
  EXPECT_EQ(r.error().message(),
            "salesforce bulk insert Account: 1 succeeded, 2 failed across 1 job(s) [750J1]. First errors: "
            "REQUIRED_FIELD_MISSING:Required fields are missing: [Name]; \"\",\"\",\"3\". Set resultsPath to "
            "capture every failed record, or failOnError off to continue.");

  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(results))
    files[entry.path().filename().string()] = read_file(entry.path());
  ASSERT_EQ(files.size(), 3u);
  for (const auto& [name, text] : files) {
    EXPECT_TRUE(name.starts_with("Account_insert_")) << name;
    if (name.ends_with("_success.csv")) EXPECT_EQ(text, "\"sf__Id\",\"sf__Created\",\"n\"\n\"001\",\"true\",\"2\"\n");
    else if (name.ends_with("_unprocessed.csv")) EXPECT_EQ(text, "\"sf__Id\",\"sf__Error\",\"n\"\n");
    else EXPECT_TRUE(name.ends_with("_error.csv") && text.find("REQUIRED_FIELD_MISSING") != std::string::npos) << name;
  }

  // With failOnError off no samples are asked for and the stage succeeds.
  const std::size_t before = fake.requests_with("GET", "/failedResults").size();
  auto tolerant = run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake, {{"fail_on_error", false}}), "bulk");
  ASSERT_TRUE(tolerant) << error_text(tolerant);
  EXPECT_EQ(*tolerant, "salesforce bulk insert Account: 1 succeeded, 2 failed across 1 job(s)");
  EXPECT_EQ(fake.requests_with("GET", "/failedResults").size(), before);
}

TEST(SalesforceBulkSink, ResultSetsOfSeveralJobsShareOneHeaderPerFile) {
  BulkFake fake;
  fake.result_set = [](int job, std::string_view kind) {
    return ScriptedReply{.status = 200,
                         .body = fmt::format("\"sf__Id\",\"n\"\n\"{}-{}\",\"x\"\n", kind.substr(0, 4), job),
                         .content_type = "text/csv"};
  };
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT i AS n FROM range(20000) t(i)");
  const std::filesystem::path results = run.dir() / "out";
  auto r = run.call("run_salesforce_bulk_sink",
                    bulk_sink_settings(fake, {{"part_size_bytes", 1}, {"results_path", results.string()}}), "bulk");
  ASSERT_TRUE(r) << error_text(r);
  const std::size_t jobs = fake.requests_with("POST", "/jobs/ingest").size();
  // With a single job the shared header would prove nothing, so the test insists on at least two.
  ASSERT_GE(jobs, 2u);
  for (const auto& entry : std::filesystem::directory_iterator(results)) {
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find("\"sf__Id\",\"n\"\n"), 0u) << text;
    // The search begins at 1 to skip the header already found at 0; any further hit is a repeated
    // header.
    EXPECT_EQ(text.find("\"sf__Id\"", 1), std::string::npos) << "a second header in " << entry.path();
    // One header line plus one row from each job: three jobs give four line breaks in each file.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), jobs + 1) << text;
  }
  // Nothing but the three files: no partial file is left beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(results), std::filesystem::directory_iterator()), 3);
}

// A result file is carried over only when it is a file of the results folder: a link there
// under a result file's name (every second of the next minute's stamps) is replaced, and the file
// it points at, outside the folder, is neither read into the results nor changed.
TEST(SalesforceBulkSink, ALinkInTheResultsFolderIsReplacedNotFollowed) {
  BulkFake fake;
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS n");
  const std::filesystem::path results = run.dir() / "out";
  const std::filesystem::path outside = run.dir() / "outside.csv";
  std::filesystem::create_directories(results);
  write_file(outside, "outside,secret\n");
  const std::time_t now = std::time(nullptr);
  // The sink puts the current UTC second in its file names, which the test can't know in advance.
  // Links are laid for 62 seconds, from two before now, and three kinds each, so a run within that
  // minute meets a link at each name it picks.
  for (std::time_t t = now - 2; t < now + 60; ++t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    // strftime returns the length it wrote, and that length bounds the string_view used for the
    // file name.
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    for (const char* kind : {"success", "error", "unprocessed"})
      std::filesystem::create_symlink(outside,
                                      results / fmt::format("Account_insert_{}_{}.csv", std::string_view(stamp, n), kind));
  }
  auto r = run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake, {{"results_path", results.string()}}), "bulk");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(read_file(outside), "outside,secret\n");
  std::size_t replaced = 0;
  for (const auto& entry : std::filesystem::directory_iterator(results)) {
    // Most links belong to seconds the run didn't use and are still there. Only entries that are
    // no longer links were written by the sink, and there must be one per result kind.
    if (entry.is_symlink()) continue;
    ++replaced;
    EXPECT_EQ(read_file(entry.path()).find("secret"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(replaced, 3u);
}

TEST(SalesforceBulkSink, AJobThatEndsFailedStopsTheStageAfterItsResultSets) {
  BulkFake fake;
  // This answer has no record counts, so the failure must be recognised from the state alone.
  fake.job_status = [](int, int) {
    return std::string(R"({"state":"Failed","errorMessage":"InvalidBatch : Field name not found : Nme"})");
  };
  StageRun run;
  run.sql("CREATE TABLE up AS SELECT 1 AS n");
  const std::filesystem::path results = run.dir() / "out";
  auto r = run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake, {{"results_path", results.string()}}), "bulk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "salesforce bulk insert Account: job 750J1 ended Failed - InvalidBatch : Field name not found : Nme");
  // Two paths end in "Results" (successful and failed) and one in "Records" (unprocessed). All
  // three must be fetched before the stage reports the failed job, so the caller still gets the
  // files.
  EXPECT_EQ(fake.requests_with("GET", "Results").size() + fake.requests_with("GET", "Records").size(), 3u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(results), std::filesystem::directory_iterator()), 3);
}

TEST(SalesforceBulkSink, AnEmptyUpstreamMakesNoJobAndNoStagingFolder) {
  BulkFake fake;
  StageRun run;
  // The relation exists and has a column but no rows, so the sink must decide by row count before
  // it contacts the peer.
  run.sql("CREATE TABLE up AS SELECT 1 AS n WHERE false");
  auto r = run.call("run_salesforce_bulk_sink", bulk_sink_settings(fake, {{"operation", "delete"}}), "bulk");
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, "salesforce bulk: 0 rows to delete Account");
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_FALSE(bulk_staging_left(run.dir()));
}

// ----- the bulk query source -----

Json bulk_query_settings(const BulkFake& fake, Json extra = Json::object()) {
  Json s{{"max_records", nullptr},   {"node_id", "accounts"},      {"instance_url", fake.base_url()},
         {"api_version", "v60.0"},   {"access_token", "q-token"},  {"query", "SELECT Id, Name FROM Account"},
         {"operation", "query"},     {"oauth", nullptr},           {"columns", nullptr},
         {"poll_interval_ms", 1},    {"timeout_ms", 60000}};
  for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
  return s;
}

// Result pages by the locator they are asked for; each page brings its header line.
ScriptedReply bulk_page(std::string body, std::optional<std::string> next, std::optional<std::string> count) {
  ScriptedReply reply{.status = 200, .body = std::move(body), .content_type = "text/csv"};
  if (next) reply.headers.emplace_back("Sforce-Locator", *next);
  if (count) reply.headers.emplace_back("Sforce-NumberOfRecords", *count);
  return reply;
}

TEST(SalesforceBulkQuery, WalksTheResultPagesIntoOneTypedTable) {
  BulkFake fake;
  fake.override_reply = [](const ScriptedRequest& req) {
    if (!req.path.ends_with("/results")) return ScriptedReply{.status = 0};
    // The first page is asked for without a locator. It hands out "loc/1+", which contains
    // characters that must be escaped in a query string, so the next request has to carry
    // loc%2F1%2B; sent unescaped, it would fall through to the 404.
    if (req.query == "maxRecords=1000") return bulk_page("Id,Amount\n001,10\n002,abc\n", "loc/1+", "2");
    if (req.query == "maxRecords=1000&locator=loc%2F1%2B") return bulk_page("Id,Amount\n003,30\n", "loc2", "1");
    if (req.query == "maxRecords=1000&locator=loc2") return bulk_page("Id,Amount\n004,40\n", "null", "1");
    return ScriptedReply{.status = 404, .body = "no such page " + req.query};
  };
  StageRun run;
  // Declared types decide how the text is read: Id stays "001" as a string, and "abc" can't be an
  // int64, so it becomes NULL instead of failing the load.
  Json columns = Json::array({Json{{"name", "Id"}, {"type", "string"}}, Json{{"name", "Amount"}, {"type", "int64"}}});
  auto r = run.call("run_salesforce_bulk_query",
                    bulk_query_settings(fake, {{"max_records", 1000}, {"columns", columns}, {"operation", "queryAll"}}),
                    "accounts");
  ASSERT_TRUE(r) << error_text(r);
  // The number is the sum of the record counts sent with the pages, 2 + 1 + 1.
  EXPECT_EQ(*r, "salesforce bulk queryAll: 4 rows via job 750J1");
  EXPECT_EQ(run.rows("SELECT * FROM accounts ORDER BY \"Id\"").dump(),
            R"([{"Id":"001","Amount":10},{"Id":"002","Amount":null},{"Id":"003","Amount":30},{"Id":"004","Amount":40}])");
  EXPECT_EQ(run.rows("SELECT typeof(\"Amount\") AS t FROM accounts LIMIT 1").dump(), R"([{"t":"BIGINT"}])");
  const auto creates = fake.requests_with("POST", "/jobs/query");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].target, "/services/data/v60.0/jobs/query");
  // The query text is sent as configured; the declared columns have no influence on it.
  EXPECT_EQ(creates[0].body, R"({"operation":"queryAll","query":"SELECT Id, Name FROM Account","contentType":"CSV",)"
                             R"("columnDelimiter":"COMMA","lineEnding":"LF"})");
  const auto pages = fake.requests_with("GET", "/results");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].header("Accept"), "text/csv");
  EXPECT_EQ(pages[0].header("Authorization"), "Bearer q-token");
  for (const auto& entry : std::filesystem::directory_iterator(run.dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("sorbel-sfbulkq")) << entry.path();
}

TEST(SalesforceBulkQuery, ALocatorThatDoesNotAdvanceIsRefused) {
  BulkFake fake;
  fake.override_reply = [](const ScriptedRequest& req) {
    if (!req.path.ends_with("/results")) return ScriptedReply{.status = 0};
    // Every page names the same next locator. Page 1 offers it for the first time, page 2 offers
    // it again, and there the walk must stop, hence two fetches.
    return bulk_page("Id\n001\n", "same", "1");
  };
  StageRun run;
  auto r = run.call("run_salesforce_bulk_query", bulk_query_settings(fake), "accounts");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "salesforce bulk: query job 750J1 returned a non-advancing Sforce-Locator ('same') on page 2; aborting the "
            "result walk rather than re-fetching the same page forever");
  EXPECT_EQ(fake.requests_with("GET", "/results").size(), 2u);
  // A walk that breaks off must not leave a table holding part of the result.
  EXPECT_EQ(run.rows("SELECT count(*) AS n FROM information_schema.tables WHERE table_name = 'accounts'").dump(),
            R"([{"n":0}])");
}

TEST(SalesforceBulkQuery, AnEmptyResultNeedsDeclaredColumnsAndAMissingCountDoesNotHideRows) {
  BulkFake fake;
  // Both variables are captured by reference, so changing them between the runs changes what the
  // same handler serves.
  std::string page = "Id,Amount\n";
  std::optional<std::string> count = "0";
  fake.override_reply = [&](const ScriptedRequest& req) {
    if (!req.path.ends_with("/results")) return ScriptedReply{.status = 0};
    return bulk_page(page, std::nullopt, count);
  };
  StageRun run;
  Json columns = Json::array({Json{{"name", "Id"}, {"type", "string"}}, Json{{"name", "Amount"}, {"type", "float64"}}});
  // The count is zero and columns are declared, so the table is created empty with the declared
  // types.
  auto typed = run.call("run_salesforce_bulk_query", bulk_query_settings(fake, {{"columns", columns}}), "accounts");
  ASSERT_TRUE(typed) << error_text(typed);
  EXPECT_EQ(*typed, "salesforce bulk query: 0 rows (typed empty relation)");
  EXPECT_EQ(run.rows("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'accounts' "
                     "ORDER BY ordinal_position").dump(),
            R"([{"column_name":"Id","data_type":"VARCHAR"},{"column_name":"Amount","data_type":"DOUBLE"}])");

  // The same empty answer without declared columns is an error, since nothing tells which types
  // the table should have.
  auto untyped = run.call("run_salesforce_bulk_query", bulk_query_settings(fake, {{"node_id", "accounts2"}}), "accounts2");
  ASSERT_FALSE(untyped);
  EXPECT_EQ(untyped.error().message(),
            "accounts2: query returned 0 records and no schema is declared to type an empty result");

  page = "Id,Amount\n001,1.5\n";
  // The page now has a row but no count header. The summary takes its number from the headers and
  // says 0 rows, yet the row must be in the table.
  count.reset();
  auto counted = run.call("run_salesforce_bulk_query", bulk_query_settings(fake, {{"node_id", "accounts3"}}), "accounts3");
  ASSERT_TRUE(counted) << error_text(counted);
  EXPECT_EQ(*counted, "salesforce bulk query: 0 rows via job 750J3");
  // Without declared columns the values stay text, so Amount comes back as "1.5" in quotes.
  EXPECT_EQ(run.rows("SELECT \"Id\", \"Amount\" FROM accounts3").dump(), R"([{"Id":"001","Amount":"1.5"}])");
}

TEST(SalesforceBulkQuery, APollFailureAbortsTheJobButACancelDuringThePageWalkDoesNot) {
  BulkFake fake;
  fake.job_status = [](int, int) { return std::string(R"({"state":"InProgress"})"); };
  StageRun run;
  // A zero limit fails after one read, while the job is still running on the server, so exactly
  // one PATCH must follow.
  auto timed_out = run.call("run_salesforce_bulk_query", bulk_query_settings(fake, {{"timeout_ms", 0}}), "accounts");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(),
            "salesforce bulk: job 750J1 did not finish within 0s (last state 'InProgress')");
  ASSERT_EQ(fake.requests_with("PATCH", "/jobs/query/750J1").size(), 1u);

  fake.job_status = [](int, int) { return std::string(R"({"state":"JobComplete"})"); };
  fake.override_reply = [&](const ScriptedRequest& req) {
    if (!req.path.ends_with("/results")) return ScriptedReply{.status = 0};
    // Raised while the first page is served. The page names a next one, so the walk isn't finished
    // and has to notice the cancel before it fetches more.
    run.ctx().cancel->store(true);
    return bulk_page("Id\n001\n", "next", "1");
  };
  auto cancelled = run.call("run_salesforce_bulk_query", bulk_query_settings(fake), "accounts");
  // The third run uses the same context, so the flag must be down again before it starts.
  run.ctx().cancel->store(false);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  // The job had already completed when the cancel came, so there is nothing left to abort and no
  // PATCH may be sent for it.
  EXPECT_TRUE(fake.requests_with("PATCH", "/jobs/query/750J2").empty());

  // The page override from the previous run is still installed, but a job that ends Aborted must
  // fail before any page is asked for, so the flag isn't raised again.
  fake.job_status = [](int, int) { return std::string(R"({"state":"Aborted","errorMessage":"by admin"})"); };
  auto aborted = run.call("run_salesforce_bulk_query", bulk_query_settings(fake), "accounts");
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message(), "salesforce bulk query: query job 750J3 ended Aborted - by admin");
}

}  // namespace sf_bulk
}  // namespace sorbel::services_testing
