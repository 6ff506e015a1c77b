// The changed-files source against real peers: a loopback HTTP server for HEAD, moto for S3 and
// a private sshd for SFTP. Between runs the pushed state pieces are committed the way a
// successful run commits them.

#include "engine/connectors/remote/changed_source.h"

#include <gtest/gtest.h>

#include <chrono>

#include <thread>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/context/s3/client.h"
#include "engine/context/s3/objects.h"
#include "engine/context/remote/sftp_client.h"
#include "engine/exec/duckdb/driver.h"
#include "tests/support/pipeline_fixtures.h"
#include "tests/support/remote_peers.h"

namespace sorbel {
namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

// Runs the changed-files stage repeatedly against local servers and follows what it remembers
// between runs. ChangedHarness gives each test its own workspace and run database; run executes
// the stage and commits its pending state, so the next call compares against it. A test alters the
// remote side, runs again, and checks the summary, the landed rows and the state file. Three
// fixtures supply the HTTP, S3 and SFTP peers around that same harness, and the order of runs
// within a test is part of what it checks.
struct ChangedRun {
  Result<std::string> summary;
  PendingState pending;
  std::vector<ArtifactRef> artifacts;
};

// A workspace and a run database; runs the stage and, when asked, commits its state.
class ChangedHarness {
 public:
  // The workspace is set and the host key policy and HTTP settings are cleared, so that what the
  // developer has exported cannot reach the stage. Tests that need a policy, or no workspace,
  // change it through env().
  explicit ChangedHarness(const std::string& tag) : dir_(ts::make_temp_dir(tag)) {
    env_.set("SORBEL_WORKSPACE", (dir_ / "ws").string());
    env_.unset("SORBEL_SFTP_HOST_KEY_POLICY");
    env_.clear_http_env();
  }
  ~ChangedHarness() {
    // The overload with an error code does not throw, which matters in a destructor. A folder that
    // cannot be removed is left behind without failing the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The state is committed after a successful stage and not after a failed one, so a failure
  // leaves the memory of the last good run. The commit hands back its problems, and an empty
  // result means there were none.
  ChangedRun run(const ChangedSourceSettings& settings, bool commit = true) {
    ChangedRun r{std::unexpected(EngineError::other("not run")), {}, {}};
    r.summary = run_changed_source(ctx_, db(), settings, std::optional<std::string>("pipe"), r.pending,
                                   r.artifacts);
    if (commit && r.summary) {
      EXPECT_TRUE(commit_pending_state(r.pending).empty());
    }
    return r;
  }
  // The landed rows as "name status" lines, in table order.
  std::vector<std::string> rows(const std::string& node) {
    // The stage lands its rows in a table named after the node, quoted here because node names are
    // free text. A failed query fails the test and also gives an empty list, so a check for no
    // rows cannot pass unnoticed on a missing table.
    auto got = duckdb_query_json_rows(ctx_, db(), "SELECT name, status FROM \"" + node + "\"");
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().display());
    std::vector<std::string> out;
    if (got)
      for (const JsonValue& row : *got) out.push_back(row->at("name").get<std::string>() + " " + row->at("status").get<std::string>());
    return out;
  }
  // Gives "column TYPE" strings in the order of the table's columns. A failed query gives an empty
  // array and no message; the caller's comparison is what fails then.
  Json table_types(const std::string& node) {
    auto got = duckdb_query_json_rows(
        ctx_, db(), "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = '" + node +
                        "' ORDER BY ordinal_position");
    Json out = Json::array();
    if (got)
      for (const JsonValue& row : *got) out.push_back(row->at("column_name").get<std::string>() + " " + row->at("data_type").get<std::string>());
    return out;
  }
  // The folder "pipe" is the pipeline id that run() passes to the stage, so the two must change
  // together. Each node has a file of its own.
  fs::path state_file(const std::string& node) const { return dir_ / "ws" / "state" / "pipe" / (node + ".json"); }
  const fs::path& dir() const { return dir_; }
  ts::EnvGuard& env() { return env_; }

 private:
  std::string db() const { return (dir_ / "run.duckdb").string(); }
  fs::path dir_;
  ts::EnvGuard env_;
  EngineContext ctx_ = new_run_handle(testing_util::kDuckdb);
};

std::string changed_summary_text(const Result<std::string>& summary) {
  if (!summary) return "error: " + summary.error().display();
  std::string s = *summary;
  // The marker is the word "unchanged" between two control bytes: 1 + 9 + 1 = 11 characters to
  // cut. The readable tag in its place lets a test compare the whole summary and still see whether
  // the marker was there.
  if (s.starts_with("\x01unchanged\x01")) return "[unchanged] " + s.substr(11);
  return s;
}

TEST(ChangeFingerprint, BuildsFromTheSignalsThatAreThere) {
  // The order is fixed as etag, mtime, size. Values are trimmed, and a blank one counts as
  // missing, so a server that starts to send an empty header does not alter the fingerprint. A
  // size is written as it comes, even a negative one.
  EXPECT_EQ(change_fingerprint("abc", "1700000000", 42), "etag=abc mtime=1700000000 size=42");
  EXPECT_EQ(change_fingerprint("  abc ", "   ", std::nullopt), "etag=abc");
  EXPECT_EQ(change_fingerprint(std::nullopt, std::nullopt, -3), "size=-3");
  // Without any signal the text starts with the process id. Both calls run in this process, so
  // what follows the prefix has to make them differ.
  const std::string prefix = "unknown-" + std::to_string(::getpid()) + "-";
  const std::string first = change_fingerprint(std::nullopt, " ", std::nullopt);
  const std::string second = change_fingerprint("", std::nullopt, std::nullopt);
  EXPECT_TRUE(first.starts_with(prefix)) << first;
  EXPECT_TRUE(second.starts_with(prefix)) << second;
  EXPECT_NE(first, second);  // never equal to a remembered one
}

// ---------------------------------------------------------------------------------------------
// HTTP HEAD

class ChangedOverHttp : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(h_.dir())) << server_.log();
    s_.node = "watch";
    s_.uri = server_.url("/files/report.csv");
    s_.headers = {{"X-Token", "t0k"}};
  }
  ChangedHarness h_{"changed-http"};
  // Declared after the harness, so it is destroyed first: the server is gone before the harness
  // removes the folder it was started in. The S3 and SFTP fixtures need the folder to outlive
  // their servers too.
  ts::HeadServer server_;
  ChangedSourceSettings s_;
};

TEST_F(ChangedOverHttp, NewUnchangedChangedAndDeleted) {
  // The quotes around the ETag are removed and the blank Last-Modified is ignored, which leaves
  // "etag=abc size=42" as the remembered fingerprint.
  server_.answer_all(R"({"/files/report.csv": {"status": 200, "headers":
      {"ETag": "\"abc\"", "Last-Modified": "   ", "Content-Length": "42"}}})");
  auto first = h_.run(s_);
  EXPECT_EQ(changed_summary_text(first.summary), "changed: 1 of 1 entry changed at " + s_.uri);
  EXPECT_EQ(h_.rows("watch"), std::vector<std::string>{"report.csv new"});
  EXPECT_EQ(ts::read_file(h_.state_file("watch")).find("\"etag=abc size=42\"") != std::string::npos, true)
      << ts::read_file(h_.state_file("watch"));
  ASSERT_EQ(first.artifacts.size(), 1u);
  EXPECT_EQ(first.artifacts[0].etag, "abc");
  EXPECT_EQ(first.artifacts[0].sizeBytes, 42u);
  EXPECT_EQ(first.artifacts[0].role, "input");
  // The server logs the path with the token it received, which shows that the configured header
  // goes out with the probe.
  EXPECT_NE(server_.requests().find("/files/report.csv t0k"), std::string::npos) << server_.requests();

  auto second = h_.run(s_);
  EXPECT_EQ(changed_summary_text(second.summary), "[unchanged] changed: 0 of 1 entry changed at " + s_.uri + " (1 unchanged)");
  // The table is made even when nothing changed: no rows, but its seven columns with their types,
  // so a later query finds what it expects.
  EXPECT_TRUE(h_.rows("watch").empty());
  EXPECT_EQ(h_.table_types("watch"),
            Json::parse(R"(["uri VARCHAR", "name VARCHAR", "size BIGINT", "modified_at VARCHAR",
                            "etag VARCHAR", "fingerprint VARCHAR", "status VARCHAR"])"));

  // One letter of the ETag differs and the size is still 42. A single differing signal is enough
  // for "changed".
  server_.answer_all(R"({"/files/report.csv": {"status": 200, "headers": {"ETag": "\"abd\"", "Content-Length": "42"}}})");
  EXPECT_EQ(changed_summary_text(h_.run(s_).summary), "changed: 1 of 1 entry changed at " + s_.uri);
  EXPECT_EQ(h_.rows("watch"), std::vector<std::string>{"report.csv changed"});

  // Gone: the probe fails, nothing is landed or pushed, and the memory stays as it was.
  const std::string saved = ts::read_file(h_.state_file("watch"));
  // With no answer configured for the path, the server replies 404. That is an error and not an
  // empty result, so a vanished file cannot pass for an unchanged one.
  server_.answer_all("{}");
  auto gone = h_.run(s_);
  ASSERT_FALSE(gone.summary);
  EXPECT_EQ(gone.summary.error().display(), "query: changed: HTTP 404 probing " + s_.uri + ": ");
  EXPECT_TRUE(gone.pending.empty());
  EXPECT_EQ(ts::read_file(h_.state_file("watch")), saved);
}

TEST_F(ChangedOverHttp, AnObjectWithoutAnySignalIsOfferedOnEveryRun) {
  server_.answer_all(R"({"/files/report.csv": {"status": 200, "headers": {}}})");
  h_.run(s_);
  EXPECT_EQ(h_.rows("watch"), std::vector<std::string>{"report.csv new"});
  // The address is remembered by now, so the status is "changed" and not "new". The fingerprint
  // made up for this run cannot equal the one made up for the last.
  h_.run(s_);
  EXPECT_EQ(h_.rows("watch"), std::vector<std::string>{"report.csv changed"});
}

TEST_F(ChangedOverHttp, ErrorsAndRefusals) {
  // A server that refuses HEAD gets an error of its own, since falling back to a full download
  // would defeat the probe.
  server_.answer_all(R"({"/files/report.csv": {"status": 405, "headers": {}}})");
  EXPECT_EQ(changed_summary_text(h_.run(s_).summary),
            "error: query: changed: " + s_.uri +
                " rejected a HEAD request (405). This source cannot be checked without downloading it, "
                "which is what this component exists to avoid.");

  // The request log is taken before the call and compared after it, to prove that the refusal
  // needs no network.
  const std::string before = server_.requests();
  ChangedSourceSettings listing = s_;
  listing.listing = true;
  EXPECT_EQ(changed_summary_text(h_.run(listing).summary),
            "error: config: changed: listing needs sftp:// or s3://, not " + s_.uri +
                ". HTTP has no standard directory listing, so there is nothing to enumerate over it.");
  EXPECT_EQ(server_.requests(), before);  // refused before any request

  ChangedSourceSettings other = s_;
  other.uri = "ftp://host/x";
  EXPECT_EQ(changed_summary_text(h_.run(other).summary),
            "error: config: changed: ftp://host/x is not a URI this can probe - use https://, s3:// or sftp://");

  ChangedSourceSettings closed = s_;
  // Nothing listens on a port that was just free, so the connection fails. What follows the
  // address depends on the system, so the comparison stops there.
  closed.uri = "http://127.0.0.1:" + std::to_string(ts::free_port()) + "/x";
  EXPECT_TRUE(changed_summary_text(h_.run(closed).summary).starts_with("error: query: changed: probing " + closed.uri + ": "));
}

TEST_F(ChangedOverHttp, StateIsNeitherReadNorSavedWithoutTrackingOrWorkspace) {
  server_.answer_all(R"({"/files/report.csv": {"status": 200, "headers": {"ETag": "e1"}}})");
  ChangedSourceSettings untracked = s_;
  untracked.trackState = false;
  // Two runs, both "new": the first saved nothing that the second could find. A single run would
  // not show the difference from a tracked one.
  for (int i = 0; i < 2; ++i) {
    auto r = h_.run(untracked);
    EXPECT_TRUE(r.summary.has_value()) << changed_summary_text(r.summary);
    EXPECT_TRUE(r.pending.empty());
    EXPECT_EQ(h_.rows("watch"), std::vector<std::string>{"report.csv new"});
  }
  EXPECT_FALSE(fs::exists(h_.state_file("watch")));

  // A malformed memory is no memory: the run offers everything and its piece replaces it.
  fs::create_directories(h_.state_file("watch").parent_path());
  // "seen" is an array here where an object from address to fingerprint belongs. The run must
  // succeed all the same and, once committed, leave a proper object.
  ts::write_file(h_.state_file("watch"), R"({"seen": []})");
  auto r = h_.run(s_);
  ASSERT_TRUE(r.summary.has_value()) << changed_summary_text(r.summary);
  EXPECT_EQ(h_.rows("watch"), std::vector<std::string>{"report.csv new"});
  EXPECT_EQ(Json::parse(ts::read_file(h_.state_file("watch")))["seen"][s_.uri], "etag=e1");

  // The state file from the step before still holds this address. The row is "new" again, so
  // without a workspace the file is not even read.
  h_.env().unset("SORBEL_WORKSPACE");
  auto bare = h_.run(s_);
  EXPECT_TRUE(bare.pending.empty());
  EXPECT_EQ(h_.rows("watch"), std::vector<std::string>{"report.csv new"});
}

// ---------------------------------------------------------------------------------------------
// S3 against moto

class ChangedOverS3 : public testing::Test {
 protected:
  // One moto server is shared by the suite, since starting a Python process for each test would be
  // slow. A missing module or a failed start is kept in skip_reason_, and SetUp then skips every
  // test with that text instead of failing it.
  static void SetUpTestSuite() {
    if (!ts::python_has("moto.server")) {
      skip_reason_ = "python3 cannot import moto.server, so there is no local S3 store to test against";
      return;
    }
    dir_ = new fs::path(ts::make_temp_dir("changed-moto"));
    moto_ = new ts::ChildProcess();
    port_ = ts::free_port();
    if (!moto_->start({"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port_)},
                      *dir_ / "moto.log") ||
        !moto_->wait_for_port(port_))
      skip_reason_ = "the moto server did not start: " + ts::read_file(*dir_ / "moto.log");
  }
  static void TearDownTestSuite() {
    // The server goes first, then the folder that holds its log. After a skip both pointers may
    // still be null, which delete and the check below allow for.
    delete moto_;
    moto_ = nullptr;
    if (dir_) {
      std::error_code ec;
      fs::remove_all(*dir_, ec);
      delete dir_;
      dir_ = nullptr;
    }
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    config_.access_key = "testing";
    config_.secret_key = "testing";
    config_.region = "us-east-1";
    config_.endpoint = "127.0.0.1:" + std::to_string(port_);
    config_.use_tls = false;
    // The server keeps its objects from test to test, so each test gets a new bucket: changed-1,
    // changed-2 and so on. The counter is static because the fixture object is made anew for every
    // test.
    bucket_ = "changed-" + std::to_string(++bucket_counter_);
    S3Request create;
    create.method = "PUT";
    create.bucket = bucket_;
    create.operation = "CreateBucket";
    // The store may take its port a moment before it answers requests: a few tries, two seconds
    // at most.
    bool created = false;
    for (int attempt = 0; attempt < 20 && !created; ++attempt) {
      created = s3_send(config_, create).has_value();
      if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(created);
    s_.node = "drops";
    s_.s3 = config_;
  }
  // Overwrites an existing key, which is how the tests make an object change. A failed ASSERT
  // leaves just this helper; the test carries on and is still marked as failed.
  void put(const std::string& key, const std::string& body) {
    ASSERT_TRUE(s3_put_object(config_, bucket_, key, body).has_value()) << key;
  }

  static inline std::string skip_reason_;
  static inline ts::ChildProcess* moto_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline int port_ = 0;
  static inline int bucket_counter_ = 0;
  ChangedHarness h_{"changed-s3"};
  S3ClientConfig config_;
  std::string bucket_;
  ChangedSourceSettings s_;
};

TEST_F(ChangedOverS3, ListingNewUnchangedChangedDeletedAndBack) {
  // Of the five objects two qualify: c.txt has another suffix, drops/folder/ is a folder marker,
  // and other/x.csv lies outside the prefix. The nested a.csv counts, because the listing goes
  // below the first level.
  put("drops/b.csv", "b");
  put("drops/nested/a.csv", "a");
  put("drops/c.txt", "c");
  put("drops/folder/", "");
  put("other/x.csv", "x");
  s_.uri = "s3a://" + bucket_ + "/drops/";
  s_.listing = true;
  s_.suffix = ".csv";

  auto first = h_.run(s_);
  EXPECT_EQ(changed_summary_text(first.summary), "changed: 2 of 2 entries changed at " + s_.uri);
  // The full key drops/b.csv sorts before drops/nested/a.csv, yet a.csv comes first here.
  EXPECT_EQ(h_.rows("drops"), (std::vector<std::string>{"a.csv new", "b.csv new"}));  // by last segment
  const Json seen = Json::parse(ts::read_file(h_.state_file("drops")))["seen"];
  EXPECT_TRUE(seen.contains("s3://" + bucket_ + "/drops/nested/a.csv")) << seen.dump();
  EXPECT_TRUE(seen.contains("s3://" + bucket_ + "/drops/b.csv")) << seen.dump();

  // Three objects now match: b.csv has other bytes, d.csv is new and a.csv is as before, which
  // gives 2 of 3 and one unchanged.
  put("drops/b.csv", "b, rewritten");
  put("drops/d.csv", "d");
  EXPECT_EQ(changed_summary_text(h_.run(s_).summary), "changed: 2 of 3 entries changed at " + s_.uri + " (1 unchanged)");
  EXPECT_EQ(h_.rows("drops"), (std::vector<std::string>{"b.csv changed", "d.csv new"}));

  // Deleted: not offered, still remembered; back with other bytes: changed.
  ASSERT_TRUE(s3_delete_object(config_, bucket_, "drops/d.csv").has_value());
  EXPECT_EQ(changed_summary_text(h_.run(s_).summary), "[unchanged] changed: 0 of 2 entries changed at " + s_.uri + " (2 unchanged)");
  EXPECT_TRUE(Json::parse(ts::read_file(h_.state_file("drops")))["seen"].contains("s3://" + bucket_ + "/drops/d.csv"));
  put("drops/d.csv", "d, again");
  // Because d.csv was kept in the memory while it was gone, it returns as "changed". Had it been
  // dropped, the status would be "new".
  EXPECT_EQ(changed_summary_text(h_.run(s_).summary), "changed: 1 of 3 entries changed at " + s_.uri + " (2 unchanged)");
  EXPECT_EQ(h_.rows("drops"), std::vector<std::string>{"d.csv changed"});
}

TEST_F(ChangedOverS3, TheListingBoundIsMaxEntriesOrFourTimesWithASuffix) {
  for (const char* k : {"in/1.csv", "in/2.csv", "in/3.csv", "in/4.csv", "in/5.csv"}) put(k, k);
  s_.uri = "s3://" + bucket_ + "/in/";
  s_.listing = true;
  s_.maxEntries = 2;
  // The store is asked for two keys only: later runs see the same two and emit nothing.
  h_.run(s_);
  EXPECT_EQ(h_.rows("drops"), (std::vector<std::string>{"1.csv new", "2.csv new"}));
  auto again = h_.run(s_);
  EXPECT_EQ(changed_summary_text(again.summary), "[unchanged] changed: 0 of 2 entries changed at " + s_.uri + " (2 unchanged)");
  // The artifacts name what was listed, not what changed: two of them, although no row was landed.
  EXPECT_EQ(again.artifacts.size(), 2u);

  // With a suffix, eight keys are asked for and filtered; two rows per run still.
  s_.suffix = ".csv";
  auto suffixed = h_.run(s_);
  EXPECT_EQ(changed_summary_text(suffixed.summary), "changed: 2 of 5 entries changed at " + s_.uri + " (2 unchanged)");
  EXPECT_EQ(h_.rows("drops"), (std::vector<std::string>{"3.csv new", "4.csv new"}));
}

TEST_F(ChangedOverS3, ObjectModeAndItsErrors) {
  put("in/one.csv", "1");
  // listing is left off, so the address names one object and is probed by itself, without asking
  // for the keys around it.
  s_.uri = "s3://" + bucket_ + "/in/one.csv";
  EXPECT_EQ(changed_summary_text(h_.run(s_).summary), "changed: 1 of 1 entry changed at " + s_.uri);
  EXPECT_EQ(h_.rows("drops"), std::vector<std::string>{"one.csv new"});
  EXPECT_EQ(changed_summary_text(h_.run(s_).summary), "[unchanged] changed: 0 of 1 entry changed at " + s_.uri + " (1 unchanged)");

  ChangedSourceSettings missing = s_;
  missing.uri = "s3://" + bucket_ + "/in/none.csv";
  EXPECT_TRUE(changed_summary_text(h_.run(missing).summary).starts_with("error: query: s3 HEAD " + bucket_ + "/in/none.csv: HTTP 404"));

  ChangedSourceSettings bucket_only = s_;
  // Without listing a key is needed, and the message tells the user which setting to turn on.
  bucket_only.uri = "s3://" + bucket_;
  EXPECT_EQ(changed_summary_text(h_.run(bucket_only).summary),
            "error: config: changed: " + bucket_only.uri + " names a bucket but no object. Turn listing on to enumerate it.");

  ChangedSourceSettings no_keys = s_;
  // Credentials have to be in the settings: the stage reports their absence as a configuration
  // error.
  no_keys.s3.reset();
  EXPECT_EQ(changed_summary_text(h_.run(no_keys).summary),
            "error: config: changed: " + s_.uri +
                " needs S3 credentials - pick a saved S3 connection on the node, or set its access key and secret key");
}

TEST_F(ChangedOverS3, TheBoundedListingSkipsFolderMarkersAndUnescapesKeys) {
  // Folder markers fill the first page and do not count, so the entries come from the next one.
  for (const char* k : {"p/a/", "p/b/", "p/c.csv", "p/d x&y<z.csv", "p/e.csv"}) put(k, k);
  auto listed = s3_list_objects(config_, bucket_, "p/", std::uint64_t{2});
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, "p/c.csv");
  EXPECT_EQ((*listed)[1].key, "p/d x&y<z.csv");
  // The body is the key itself, p/d x&y<z.csv, which has 13 characters. The listing arrives as
  // XML, where the ampersand and the angle bracket are escaped, so the key has to be unescaped to
  // match.
  EXPECT_EQ((*listed)[1].size, 13);
  ASSERT_TRUE((*listed)[0].etag.has_value());
  EXPECT_EQ((*listed)[0].etag->find('"'), std::string::npos);
  EXPECT_TRUE((*listed)[0].last_modified.has_value());

  auto head = s3_head_object_entry(config_, bucket_, "p/d x&y<z.csv");
  ASSERT_TRUE(head.has_value()) << head.error().display();
  EXPECT_EQ(head->size, 13);
  // The listing and the HEAD request must give the same etag for one object. Both also report its
  // size as 13.
  EXPECT_EQ(head->etag, (*listed)[1].etag);

  // An empty prefix means the whole bucket. Five keys are stored and three returned, since the two
  // markers are left out here as well.
  auto all = s3_list_objects(config_, bucket_, "", std::uint64_t{10000});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
  auto none = s3_list_objects(config_, bucket_ + "-missing", "p/", std::uint64_t{5});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("s3 LIST " + bucket_ + "-missing/p/: HTTP 404: "))
      << none.error().message();
}

// ---------------------------------------------------------------------------------------------
// SFTP against a private sshd

class ChangedOverSftp : public testing::Test {
 protected:
  void SetUp() override {
    // start returns the reason why it could not run, or an empty text on success. A machine
    // without a usable sshd skips these tests.
    const std::string why = sshd_.start(h_.dir() / "sshd");
    if (!why.empty()) GTEST_SKIP() << why;
    files_ = h_.dir() / "remote";
    fs::create_directories(files_ / "subdir");
    s_.node = "inbox";
    // The folder is an absolute path that already begins with a slash, so it follows the port
    // directly. The slash at the end is part of the address and shows up in the summaries.
    s_.uri = "sftp://" + ts::current_user_name() + "@127.0.0.1:" + std::to_string(sshd_.port()) + files_.string() + "/";
    s_.listing = true;
    s_.privateKey = sshd_.private_key();
  }
  // Over SFTP the fingerprint is made of time and size, so tests set the time themselves. It has
  // to be set after the text is written, because writing moves it to the present.
  void write(const std::string& name, const std::string& text, std::int64_t mtime) {
    ts::write_file(files_ / name, text);
    fs::last_write_time(files_ / name, fs::file_time_type::clock::from_sys(
                                           std::chrono::sys_seconds(std::chrono::seconds(mtime))));
  }
  // The same address without the final slash, so that adding "/a.zip" gives the form in which
  // entries are reported and remembered.
  std::string base() const {
    return "sftp://" + ts::current_user_name() + "@127.0.0.1:" + std::to_string(sshd_.port()) + files_.string();
  }
  ChangedHarness h_{"changed-sftp"};
  ts::PrivateSshd sshd_;
  fs::path files_;
  ChangedSourceSettings s_;
};

TEST_F(ChangedOverSftp, DirectoryNewUnchangedChangedDeleted) {
  // Written in reverse order to show that the rows are sorted by name. The folder subdir made in
  // SetUp lies beside them and is not counted: 2 of 2.
  write("b.zip", "bb", 1700000000);
  write("a.zip", "a", 1700000001);
  auto first = h_.run(s_);
  EXPECT_EQ(changed_summary_text(first.summary), "changed: 2 of 2 entries changed at " + s_.uri);
  EXPECT_EQ(h_.rows("inbox"), (std::vector<std::string>{"a.zip new", "b.zip new"}));
  ASSERT_EQ(first.artifacts.size(), 2u);
  EXPECT_EQ(first.artifacts[0].uri, base() + "/a.zip");
  EXPECT_EQ(first.artifacts[0].modifiedAt, "1700000001");
  // There is no etag over SFTP, so the fingerprint holds just the time and the one byte of size.
  EXPECT_EQ(Json::parse(ts::read_file(h_.state_file("inbox")))["seen"][base() + "/a.zip"],
            "mtime=1700000001 size=1");

  auto second = h_.run(s_);
  EXPECT_EQ(changed_summary_text(second.summary), "[unchanged] changed: 0 of 2 entries changed at " + s_.uri + " (2 unchanged)");
  EXPECT_EQ(h_.table_types("inbox").size(), 7u);

  // The content is the same and the time is 500 seconds later, which alone makes b.zip "changed".
  // The removed a.zip is not reported: the total is the two files now there.
  write("b.zip", "bb", 1700000500);
  fs::remove(files_ / "a.zip");
  write("c.zip", "c", 1700000002);
  EXPECT_EQ(changed_summary_text(h_.run(s_).summary), "changed: 2 of 2 entries changed at " + s_.uri);
  EXPECT_EQ(h_.rows("inbox"), (std::vector<std::string>{"b.zip changed", "c.zip new"}));
  // Back with the same size and time: the remembered fingerprint still matches.
  write("a.zip", "a", 1700000001);
  EXPECT_EQ(changed_summary_text(h_.run(s_).summary),
            "[unchanged] changed: 0 of 3 entries changed at " + s_.uri + " (3 unchanged)");

  // The one file, by stat.
  ChangedSourceSettings one = s_;
  one.listing = false;
  one.uri = base() + "/c.zip";
  // Another node name means another state file, so c.zip is "new" here although the node "inbox"
  // already remembers it.
  one.node = "one";
  EXPECT_EQ(changed_summary_text(h_.run(one).summary), "changed: 1 of 1 entry changed at " + one.uri);
  EXPECT_EQ(h_.rows("one"), std::vector<std::string>{"c.zip new"});
  one.uri = base() + "/gone.zip";
  EXPECT_EQ(changed_summary_text(h_.run(one).summary),
            "error: query: changed/sftp: stat " + files_.string() + "/gone.zip: no such file");
}

TEST_F(ChangedOverSftp, MaxEntriesCarriesTheRestToLaterRuns) {
  for (const char* n : {"e", "d", "c", "b", "a"}) write(std::string(n) + ".csv", n, 1700000000);
  // Five files at two per run take three runs: a and b, c and d, then e. A file beyond the limit
  // must not be remembered, or the next run would take it for unchanged and it would never be
  // landed.
  s_.maxEntries = 2;
  h_.run(s_);
  EXPECT_EQ(h_.rows("inbox"), (std::vector<std::string>{"a.csv new", "b.csv new"}));
  h_.run(s_);
  EXPECT_EQ(h_.rows("inbox"), (std::vector<std::string>{"c.csv new", "d.csv new"}));
  auto third = h_.run(s_);
  EXPECT_EQ(h_.rows("inbox"), (std::vector<std::string>{"e.csv new"}));
  // The whole folder is listed on every run, so the total is 5 from the start. An S3 listing
  // without a suffix, by contrast, stops at the limit.
  EXPECT_EQ(changed_summary_text(third.summary), "changed: 1 of 5 entries changed at " + s_.uri + " (4 unchanged)");
}

TEST_F(ChangedOverSftp, HostKeysArePinnedRememberedAndChecked) {
  write("a.csv", "a", 1700000000);
  const std::string label = "127.0.0.1:" + std::to_string(sshd_.port());
  // A wrong pinned key is refused with the refusal text alone.
  ChangedSourceSettings pinned = s_;
  pinned.hostFingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const std::string refused = changed_summary_text(h_.run(pinned).summary);
  EXPECT_TRUE(refused.starts_with("error: query: changed/sftp: sftp: " + label + " presented host key SHA256:")) << refused;
  EXPECT_NE(refused.find("does not match the pinned fingerprint"), std::string::npos);
  const fs::path known = h_.dir() / "ws" / ".sorbel" / "known_hosts";
  // The refused connection must not leave its key behind: a stored key would be accepted on a
  // later run without a pin.
  EXPECT_FALSE(fs::exists(known));

  // The right pinned key, without its prefix and with blanks, connects.
  pinned.hostFingerprint = "  " + sshd_.host_fingerprint().substr(7) + " ";
  EXPECT_TRUE(h_.run(pinned).summary.has_value());

  // Trust on first use: recorded once, then checked.
  ASSERT_TRUE(h_.run(s_).summary.has_value());
  EXPECT_EQ(ts::read_file(known), label + " " + sshd_.host_fingerprint() + "\n");
  ASSERT_TRUE(h_.run(s_).summary.has_value());
  // The second connection finds its entry and adds no other line, so the file is the same to the
  // byte.
  EXPECT_EQ(ts::read_file(known), label + " " + sshd_.host_fingerprint() + "\n");
  // The entry for this host and port now holds another key. The run must be refused; recording the
  // new key over the old one would make the check pointless.
  ts::write_file(known, label + " SHA256:someotherkeyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
  const std::string changed = changed_summary_text(h_.run(s_).summary);
  EXPECT_NE(changed.find("but this workspace has seen a different key for it"), std::string::npos) << changed;

  // No workspace: nowhere to remember the key, so nothing connects without a pin or the opt-out.
  h_.env().unset("SORBEL_WORKSPACE");
  EXPECT_NE(changed_summary_text(h_.run(s_).summary).find("no workspace"), std::string::npos);
  // The opt-out is read without regard to case or surrounding blanks. It is what lets the run
  // through here, as there is still no workspace and no pin.
  h_.env().set("SORBEL_SFTP_HOST_KEY_POLICY", " Accept-Any ");
  EXPECT_TRUE(h_.run(s_).summary.has_value());
}

TEST_F(ChangedOverSftp, CredentialFailures) {
  write("a.csv", "a", 1700000000);
  // Host keys are accepted as they come, so that the errors below are about the credentials and
  // nothing else.
  h_.env().set("SORBEL_SFTP_HOST_KEY_POLICY", "accept-any");
  ChangedSourceSettings none = s_;
  none.privateKey.reset();
  EXPECT_EQ(changed_summary_text(h_.run(none).summary), "error: query: changed/sftp: no credentials: set a password or a private key");
  ChangedSourceSettings wrong_user = s_;
  // The address already carries a user name; the error names this one, so the separate setting
  // wins.
  wrong_user.user = "nobody-here";
  wrong_user.password = "pw";  // never tried: only the key is
  EXPECT_EQ(changed_summary_text(h_.run(wrong_user).summary),
            "error: query: changed/sftp: authentication failed for user 'nobody-here'");
  ChangedSourceSettings garbled = s_;
  garbled.privateKey = "not a key";
  EXPECT_TRUE(changed_summary_text(h_.run(garbled).summary).starts_with("error: query: changed/sftp: private key: "));

  // An encrypted key: without its passphrase it cannot be read (and nothing asks for it); with
  // it, the key is offered and, not being authorized, refused.
  const fs::path locked = h_.dir() / "locked_key";
  // The key is made here and is not in the server's list. That gives two different errors to tell
  // apart: a key that cannot be read, and a readable key that the server turns down.
  ASSERT_EQ(ts::run_program({ts::PrivateSshd::kKeygen, "-q", "-t", "ed25519", "-N", "secret", "-f", locked.string()}), 0);
  ChangedSourceSettings encrypted = s_;
  encrypted.privateKey = ts::read_file(locked);
  EXPECT_TRUE(changed_summary_text(h_.run(encrypted).summary).starts_with("error: query: changed/sftp: private key: "));
  // The error moves from "private key" to "authentication failed", which proves that the
  // passphrase opened the key.
  encrypted.keyPassphrase = "secret";
  EXPECT_EQ(changed_summary_text(h_.run(encrypted).summary),
            "error: query: changed/sftp: authentication failed for user '" + ts::current_user_name() + "'");
}

TEST_F(ChangedOverSftp, SessionBodiesReadListAndStat) {
  h_.env().set("SORBEL_SFTP_HOST_KEY_POLICY", "accept-any");
  // The length 3 is given because a string made from the bare literal would end at the zero byte.
  // The read below must bring back all three bytes.
  write("data.bin", std::string("a\0b", 3), 1700000000);
  write("empty.txt", "", 1700000000);
  fs::create_directories(files_ / "only-dirs" / "inner");
  SftpCredentials key{std::nullopt, sshd_.private_key(), std::nullopt, std::nullopt};
  const std::string user = ts::current_user_name();
  const auto port = static_cast<std::uint16_t>(sshd_.port());

  // sftp_connect opens the session and hands the path to the function passed last; what that
  // function returns, value or error, comes back to the caller. The errors seen here lack the
  // "changed/sftp:" prefix found in the tests above, which run the whole stage.
  EXPECT_EQ(sftp_connect(files_.string() + "/data.bin", key, "127.0.0.1", port, user, &sftp_read_whole_file),
            std::string("a\0b", 3));
  EXPECT_EQ(sftp_connect(files_.string() + "/empty.txt", key, "127.0.0.1", port, user, &sftp_read_whole_file),
            std::string());
  EXPECT_EQ(sftp_connect(files_.string() + "/none", key, "127.0.0.1", port, user, &sftp_read_whole_file).error(),
            "open " + files_.string() + "/none: no such file");
  // The folder holds a folder and no file. That is an empty list and a success, unlike the path
  // that does not exist, which is an error.
  auto empty = sftp_connect(files_.string() + "/only-dirs", key, "127.0.0.1", port, user, &sftp_list_files);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(sftp_connect(files_.string() + "/none", key, "127.0.0.1", port, user, &sftp_list_files)
                  .error()
                  .starts_with("list " + files_.string() + "/none: "));
  auto stat = sftp_connect(files_.string() + "/data.bin", key, "127.0.0.1", port, user, &sftp_stat_path);
  ASSERT_TRUE(stat.has_value()) << stat.error();
  EXPECT_EQ(stat->size, 3u);
  EXPECT_EQ(stat->modified, 1700000000u);

  // The connection fails before any path is looked at, so the message names host and port. What
  // follows comes from the system and is not compared.
  const int closed = ts::free_port();
  EXPECT_TRUE(sftp_connect("/", key, "127.0.0.1", static_cast<std::uint16_t>(closed), user, &sftp_list_files)
                  .error()
                  .starts_with("connect 127.0.0.1:" + std::to_string(closed) + ": "));
}

}  // namespace
}  // namespace sorbel
