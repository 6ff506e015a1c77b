/*
 * Plays the Oracle side of a stage run from a script and keeps a ledger of what the stage did. A
 * logon yields a session; the session turns SQL into statements that lead to result sets, or into
 * insert batches, and these objects share ownership of the one FakeOracle that holds script and
 * ledger. Sent rows are counted there at once, while the session keeps its own uncommitted count,
 * which its batches raise through a reference and a commit moves to the committed total. Script
 * hooks run without the ledger's lock held, so a hook may call the ledger's accessors.
 */
#pragma once
// An in-memory Oracle for the Oracle stage tests. There is no Oracle client library or server
// on this machine, so the stages are driven through this fake implementation of the same
// OracleClient interface that engine/connectors/databases/oracle/oci.cpp binds to libclntsh:
// it answers queries from a script (columns and generated rows per SQL text), records every
// statement, bind, batch send and commit, and keeps a table's rows the way a transaction does
// (sent rows count once committed; a session that logs off without committing loses them).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/connectors/databases/oracle/client.h"

namespace sorbel::testing_support {

// One scripted value. The kind says which of the value fields counts; the helpers below fill that
// one and leave the others at their defaults. When unreadable is set it wins over the kind, and
// reading the cell gives that text as an error.
struct FakeCell {
  OracleNativeKind kind = OracleNativeKind::Null;
  std::string text;
  std::int64_t i64 = 0;
  double f64 = 0;
  float f32 = 0;
  OracleTimestampParts ts{};
  std::optional<std::string> unreadable;  // the client cannot deliver this cell
};

inline FakeCell cnull() { return {}; }
inline FakeCell cnum(std::string t) { return FakeCell{OracleNativeKind::NumberText, std::move(t)}; }
inline FakeCell ctext(std::string t) { return FakeCell{OracleNativeKind::Text, std::move(t)}; }
inline FakeCell craw(std::string t) { return FakeCell{OracleNativeKind::Raw, std::move(t)}; }
inline FakeCell cclob(std::string t) { return FakeCell{OracleNativeKind::Clob, std::move(t)}; }
inline FakeCell ci64(std::int64_t v) {
  FakeCell c{OracleNativeKind::Int64};
  c.i64 = v;
  return c;
}
inline FakeCell cf64(double v) {
  FakeCell c{OracleNativeKind::Float64};
  c.f64 = v;
  return c;
}
inline FakeCell cf32(float v) {
  FakeCell c{OracleNativeKind::Float32};
  c.f32 = v;
  return c;
}
inline FakeCell cts(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0, std::uint32_t ns = 0) {
  FakeCell c{OracleNativeKind::Timestamp};
  c.ts = OracleTimestampParts{y, mo, d, h, mi, s, ns};
  return c;
}
// The kind is Text merely to have one: FakeRow::cell looks at unreadable first, so the reader gets
// the error and never the kind.
inline FakeCell cbad(std::string why) {
  FakeCell c{OracleNativeKind::Text};
  c.unreadable = std::move(why);
  return c;
}

inline OracleColumn col(std::string name, OracleType type, int precision = 0, int scale = 0, bool nullable = true) {
  return OracleColumn{std::move(name), type, precision, scale, nullable};
}

// The answer to one query: its columns and its rows (made on demand, so a test can serve
// hundreds of thousands without holding them).
struct FakeResult {
  std::vector<OracleColumn> columns;
  // The end of the result is decided by this count, not by the row function, which is called with
  // indexes from 0 to row_count - 1.
  std::size_t row_count = 0;
  std::function<std::vector<FakeCell>(std::size_t)> row;
  std::optional<std::string> prepare_error;
  // Unlike prepare_error, this lets the prepare succeed and fails the later query() call, so a
  // test can choose which of the two steps breaks.
  std::optional<std::string> query_error;
  std::optional<std::size_t> fetch_error_at;  // the fetch of this row fails
};

inline FakeResult fixed_rows(std::vector<OracleColumn> columns, std::vector<std::vector<FakeCell>> rows) {
  FakeResult r;
  r.columns = std::move(columns);
  // The count has to be read before the rows are moved away on the next line.
  r.row_count = rows.size();
  // FakeResult is copied when a statement is queried, and so is its row function. Holding the rows
  // through a shared pointer lets the copies use one table, which lives as long as the last of
  // them.
  auto held = std::make_shared<std::vector<std::vector<FakeCell>>>(std::move(rows));
  r.row = [held](std::size_t i) { return (*held)[i]; };
  return r;
}

inline FakeResult failing_query(std::string why) {
  FakeResult r;
  r.query_error = std::move(why);
  return r;
}

class FakeOracle final : public OracleClient, public std::enable_shared_from_this<FakeOracle> {
 public:
  // ---- The script (set before the stage runs) ----
  std::function<FakeResult(const std::string& sql)> on_query = [](const std::string&) {
    // With no script, a prepare still succeeds and is recorded; the error comes from query().
    return failing_query("ORA-00942: table or view does not exist");
  };
  // An error text refuses the statement.
  std::function<std::optional<std::string>(const std::string& sql, const std::vector<std::string>& binds)> on_execute =
      [](const std::string&, const std::vector<std::string>&) { return std::optional<std::string>(); };
  std::optional<std::string> logon_error;
  // Checked before the lock is taken and before logon_hangs, so a throwing logon neither waits nor
  // counts as a session.
  bool logon_throws = false;
  bool logon_hangs = false;  // until release_logon()
  // A send that would bring the rows sent past this many fails ("ORA-01653").
  std::optional<std::uint64_t> fail_send_after;
  // Called with the row number before each row is handed out (e.g. to raise a cancel flag).
  std::function<void(std::size_t)> on_fetch;
  // Called with the rows sent so far after each batch send.
  std::function<void(std::uint64_t)> on_send;

  // ---- What the stages did ----
  struct Executed {
    std::string sql;
    std::vector<std::string> binds;
  };
  // The accessors return copies made under the lock, so a test may call them while a stage is
  // still working on another thread.
  std::vector<Executed> executed() const {
    std::lock_guard g(mu_);
    return executed_;
  }
  std::vector<std::string> prepared() const {
    std::lock_guard g(mu_);
    return prepared_;
  }
  std::vector<std::string> prepared_batches() const {
    std::lock_guard g(mu_);
    return batches_;
  }
  // Sessions opened and closed.
  int logons() const {
    std::lock_guard g(mu_);
    return logons_;
  }
  int logoffs() const {
    std::lock_guard g(mu_);
    return logoffs_;
  }
  // Counts rows as they are sent, committed or not, over all sessions of this fake. It does not go
  // down when a session ends without a commit.
  std::uint64_t rows_sent() const {
    std::lock_guard g(mu_);
    return rows_sent_;
  }
  std::vector<std::size_t> sends() const {
    std::lock_guard g(mu_);
    return sends_;
  }
  // The rows sent when each commit was made.
  std::vector<std::uint64_t> commits() const {
    std::lock_guard g(mu_);
    return commits_;
  }
  std::uint64_t committed_rows() const {
    std::lock_guard g(mu_);
    return committed_;
  }
  // The first rows sent through array-bound batches.
  std::vector<std::vector<std::optional<std::string>>> first_rows() const {
    std::lock_guard g(mu_);
    return first_rows_;
  }
  std::size_t rows_fetched() const { return fetched_.load(); }

  // The flag is set under the lock and then announced, so a logon about to wait cannot miss it. It
  // stays set: later logons on this fake pass straight through even with logon_hangs on.
  void release_logon() {
    {
      std::lock_guard g(mu_);
      logon_released_ = true;
    }
    changed_.notify_all();
  }

  std::expected<std::unique_ptr<OracleSession>, std::string> logon(const std::string& user, const std::string& password,
                                                                  const std::string& connect) override;

 private:
  friend class FakeSession;
  friend class FakeBatch;
  friend class FakeStatement;
  friend class FakeResultSet;

  // Rows a statement carries: INSERT ALL "INTO"s, MERGE "FROM dual" selects.
  static std::uint64_t rows_in(const std::string& sql) {
    std::string_view marker = sql.starts_with("INSERT ALL") ? " INTO " : sql.starts_with("MERGE") ? " FROM dual" : "";
    if (marker.empty()) return 0;
    std::uint64_t n = 0;
    for (std::size_t at = sql.find(marker); at != std::string::npos; at = sql.find(marker, at + 1)) ++n;
    return n;
  }

  // Guards the ledger fields below except fetched_, which is atomic. It is not recursive, so it
  // must be released before a hook is called.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool logon_released_ = false;
  std::vector<Executed> executed_;
  std::vector<std::string> prepared_;
  std::vector<std::string> batches_;
  int logons_ = 0, logoffs_ = 0;
  std::uint64_t rows_sent_ = 0, committed_ = 0;
  std::vector<std::size_t> sends_;
  std::vector<std::uint64_t> commits_;
  std::vector<std::vector<std::optional<std::string>>> first_rows_;
  std::atomic<std::size_t> fetched_{0};
};

class FakeRow final : public OracleRow {
 public:
  std::vector<FakeCell> cells;
  std::expected<OracleCell, std::string> cell(std::size_t i) override {
    if (i >= cells.size()) return std::unexpected(std::string("no such column"));
    const FakeCell& f = cells[i];
    // A test's unreadable cell fails by itself; the other cells of the same row can still be read.
    if (f.unreadable) return std::unexpected(*f.unreadable);
    OracleCell c;
    c.kind = f.kind;
    c.i64 = f.i64;
    c.f64 = f.f64;
    c.f32 = f.f32;
    c.timestamp = f.ts;
    c.bytes = f.text;
    return c;
  }
};

class FakeResultSet final : public OracleResultSet {
 public:
  FakeResultSet(std::shared_ptr<FakeOracle> db, FakeResult result) : db_(std::move(db)), result_(std::move(result)) {}
  const std::vector<OracleColumn>& columns() const override { return result_.columns; }
  std::expected<bool, std::string> next() override {
    // The end is tested before the scripted error, so with row_count 3 a fetch_error_at of 2 fails
    // after two rows, while a fetch_error_at of 3 is never reached.
    if (next_ >= result_.row_count) return false;
    // next_ does not move on this path, so calling next() again fails again with the same error.
    if (result_.fetch_error_at && *result_.fetch_error_at == next_)
      return std::unexpected(std::string("ORA-03113: end-of-file on communication channel"));
    if (db_->on_fetch) db_->on_fetch(next_);
    // The one row_ is overwritten on each fetch, so what row() returns shows the latest row and
    // not the one seen before.
    row_.cells = result_.row(next_++);
    ++db_->fetched_;
    return true;
  }
  OracleRow& row() override { return row_; }

 private:
  std::shared_ptr<FakeOracle> db_;
  FakeResult result_;
  std::size_t next_ = 0;
  FakeRow row_;
};

class FakeStatement final : public OracleStatement {
 public:
  FakeStatement(std::shared_ptr<FakeOracle> db, FakeResult result) : db_(std::move(db)), result_(std::move(result)) {}
  std::expected<std::unique_ptr<OracleResultSet>, std::string> query() override {
    if (result_.query_error) return std::unexpected(*result_.query_error);
    // The result is copied, not moved, so a second query() on the same statement starts again at
    // row 0.
    return std::make_unique<FakeResultSet>(db_, result_);
  }

 private:
  std::shared_ptr<FakeOracle> db_;
  FakeResult result_;
};

class FakeBatch final : public OracleInsertBatch {
 public:
  // pending is the session's own uncommitted count, held by reference, so the batch must not be
  // used after its session is gone.
  FakeBatch(std::shared_ptr<FakeOracle> db, std::uint64_t& pending, std::size_t max_rows)
      : db_(std::move(db)), pending_(pending), max_rows_(max_rows) {}
  std::expected<void, std::string> append(std::span<const std::optional<std::string>> values) override {
    {
      std::lock_guard g(db_->mu_);
      // Keeps eight rows over the whole life of the fake, not per batch, so a large load stays
      // cheap. They are recorded on append, before it is known whether their send succeeds.
      if (db_->first_rows_.size() < 8) db_->first_rows_.emplace_back(values.begin(), values.end());
    }
    // The row that fills the batch triggers the send, so append can return a send's error. A last,
    // partly filled batch needs an explicit send().
    if (++held_ >= max_rows_) return send();
    return {};
  }
  std::expected<void, std::string> send() override {
    // An empty send leaves no entry and calls no hook, so a final flush after an exact multiple of
    // max_rows adds nothing to sends().
    if (held_ == 0) return {};
    std::uint64_t sent = 0;
    {
      std::lock_guard g(db_->mu_);
      // Checked for the batch as a whole: with a limit of 420000 and batches of 5000, the send
      // reaching 420000 passes and the next, which would reach 425000, fails with nothing counted.
      // Rows sent through execute() are not held to this limit.
      if (db_->fail_send_after && db_->rows_sent_ + held_ > *db_->fail_send_after)
        return std::unexpected(std::string("ORA-01653: unable to extend table by 1024 in tablespace USERS"));
      db_->rows_sent_ += held_;
      db_->sends_.push_back(held_);
      pending_ += held_;
      held_ = 0;
      // The total is copied under the lock so that on_send can be called after the lock is
      // released.
      sent = db_->rows_sent_;
    }
    if (db_->on_send) db_->on_send(sent);
    return {};
  }

 private:
  std::shared_ptr<FakeOracle> db_;
  std::uint64_t& pending_;
  std::size_t max_rows_;
  std::size_t held_ = 0;
};

class FakeSession final : public OracleSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeOracle> db) : db_(std::move(db)) {}
  ~FakeSession() override {
    std::lock_guard g(db_->mu_);
    // pending_ is dropped with the session and was never added to committed_, which is how the
    // rollback shows.
    ++db_->logoffs_;  // what was not committed is gone
  }
  std::expected<void, std::string> execute(std::string_view sql, std::span<const std::string> binds) override {
    std::vector<std::string> b(binds.begin(), binds.end());
    {
      std::lock_guard g(db_->mu_);
      // Recorded before on_execute is asked, so a refused statement still appears in executed(),
      // though its rows are not counted.
      db_->executed_.push_back({std::string(sql), b});
    }
    if (auto refused = db_->on_execute(std::string(sql), b)) return std::unexpected(*refused);
    const std::uint64_t rows = FakeOracle::rows_in(std::string(sql));
    if (rows > 0) {
      std::lock_guard g(db_->mu_);
      db_->rows_sent_ += rows;
      pending_ += rows;
    }
    return {};
  }
  std::expected<std::unique_ptr<OracleStatement>, std::string> prepare(std::string_view sql,
                                                                      const OracleFetchOptions&) override {
    {
      std::lock_guard g(db_->mu_);
      db_->prepared_.emplace_back(sql);
    }
    FakeResult result = db_->on_query(std::string(sql));
    if (result.prepare_error) return std::unexpected(*result.prepare_error);
    return std::make_unique<FakeStatement>(db_, std::move(result));
  }
  std::expected<std::unique_ptr<OracleInsertBatch>, std::string> prepare_batch(std::string_view sql, std::size_t,
                                                                              std::size_t max_rows) override {
    {
      std::lock_guard g(db_->mu_);
      db_->batches_.emplace_back(sql);
    }
    // Batch SQL goes to the same hook with "PREPARE " in front, so a test can refuse the prepare
    // by that prefix. It is listed in prepared_batches(), not in executed().
    if (auto refused = db_->on_execute("PREPARE " + std::string(sql), {})) return std::unexpected(*refused);
    return std::make_unique<FakeBatch>(db_, pending_, max_rows);
  }
  std::expected<void, std::string> commit() override {
    // A commit can be refused through the hook as well; the pending rows then stay pending and no
    // commit is recorded.
    if (auto refused = db_->on_execute("COMMIT", {})) return std::unexpected(*refused);
    std::lock_guard g(db_->mu_);
    db_->committed_ += pending_;
    pending_ = 0;
    // Stores the running total sent, not the size of this commit: commits after 200000, 200000 and
    // 50000 rows read 200000, 400000, 450000.
    db_->commits_.push_back(db_->rows_sent_);
    return {};
  }

 private:
  std::shared_ptr<FakeOracle> db_;
  std::uint64_t pending_ = 0;
};

inline std::expected<std::unique_ptr<OracleSession>, std::string> FakeOracle::logon(const std::string&,
                                                                                    const std::string&,
                                                                                    const std::string&) {
  if (logon_throws) throw std::runtime_error("the client crashed");
  std::unique_lock g(mu_);
  // Waiting releases the lock, so the accessors and release_logon() still work meanwhile. There is
  // no timeout: a thread left here needs release_logon() to get out.
  if (logon_hangs) changed_.wait(g, [&] { return logon_released_; });
  // Looked at after the wait, so a logon can hang first and then fail. Failed logons are not
  // counted, which lets tests compare logons() with logoffs().
  if (logon_error) return std::unexpected(*logon_error);
  ++logons_;  // a session exists from here on
  g.unlock();
  // shared_from_this() needs the fake to be owned by a shared_ptr already, so tests create it with
  // make_shared.
  return std::make_unique<FakeSession>(shared_from_this());
}

}  // namespace sorbel::testing_support
