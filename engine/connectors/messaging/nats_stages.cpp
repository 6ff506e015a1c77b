#include "engine/connectors/messaging/nats_stages.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/base/bridge_module.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/utf8.h"
#include "engine/connectors/messaging/broker_settings_internal.h"
#include "engine/connectors/messaging/nats_bridge/nats_bridge.h"
#include "engine/connectors/messaging/stream_frame.h"
#include "engine/base/url/userinfo.h"
#include "engine/context/http/agent.h"
#include "engine/exec/duckdb/row_texts.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/duckdb/session_preamble.h"
#include "engine/exec/loop/native.h"

namespace sorbel {
namespace {

// The host of a server URL, without user information or port.
std::string nats_url_host(const std::string& url) {
  std::string_view rest(url);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// Closes the connection and the subscription on every way out of a body.
struct NatsSession {
  const NatsBridge* bridge = nullptr;
  NatsConnHandle* connection = nullptr;
  NatsSubHandle* subscription = nullptr;
  ~NatsSession() {
    if (subscription != nullptr) bridge->subscription_free(subscription);
    if (connection != nullptr) bridge->connection_free(connection);
  }
};

// Loads the client and connects to the servers of `urls` in their order. The error text
// begins "connect: ".
std::expected<void, std::string> nats_open(const std::string& urls, NatsSession& session) {
  auto bridge = bridge_table<NatsBridge>("nats");
  if (!bridge) return std::unexpected("connect: " + bridge.error().message());
  session.bridge = *bridge;
  NatsConnectOptions options;
  options.servers = nats_server_list(urls);
  if (options.servers.empty()) return std::unexpected(std::string("connect: no server URL given"));
  const auto count = static_cast<std::int64_t>(options.servers.size());
  options.per_server_timeout_ms = std::max<std::int64_t>(1000, kNatsConnectBudgetMs / count);
  std::vector<std::string> tls_hosts;
  for (const std::string& server : options.servers)
    if (server.starts_with("tls://")) tls_hosts.push_back(nats_url_host(server));
  if (!tls_hosts.empty()) {
    options.trust_roots_pem = tls_root_store().trust_roots_pem;
    // The client checks one expected name for every server; with several hosts it checks the
    // chain only.
    if (std::all_of(tls_hosts.begin(), tls_hosts.end(), [&](const std::string& h) { return h == tls_hosts[0]; }))
      options.expected_hostname = tls_hosts[0];
  }
  std::string why;
  session.connection = session.bridge->connect(options, &why);
  if (session.connection == nullptr) return std::unexpected("connect: " + why);
  return {};
}

// Proves the rows published so far while the next ones go out: a flush returns once the server
// has answered a ping sent after every message queued before it, so the rows published before a
// flush began count as delivered when it returns. The flushes run on a thread of their own, so
// that publishing never waits for a round trip to the server, and at most one per
// kNatsProofPause: a flush holds the connection's lock, and flushes back to back kept the
// publishing thread waiting on it.
constexpr std::chrono::milliseconds kNatsProofPause{20};

// The DuckDB threads of the sink's query (see run_nats_sink).
constexpr std::uint32_t kNatsSinkDuckdbThreads = 4;

class NatsDeliveryProof {
 public:
  NatsDeliveryProof(const NatsBridge* bridge, NatsConnHandle* connection)
      : bridge_(bridge), connection_(connection), thread_([this] { loop(); }) {}
  NatsDeliveryProof(const NatsDeliveryProof&) = delete;
  NatsDeliveryProof& operator=(const NatsDeliveryProof&) = delete;
  ~NatsDeliveryProof() { stop(); }

  // `total` rows have been handed to the client so far.
  void published(std::uint64_t total) {
    {
      std::lock_guard lock(mutex_);
      published_ = total;
    }
    wake_.notify_one();
  }
  // The rows the server is known to have.
  std::uint64_t proven() const {
    std::lock_guard lock(mutex_);
    return proven_;
  }
  // The first flush's error text ("flush: ..."), once one failed.
  std::optional<std::string> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // Ends the proving after the flush under way, if any.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || published_ > proven_; });
      if (stopping_) return;
      const std::uint64_t target = published_;
      lock.unlock();
      std::string why;
      const bool ok = bridge_->flush(connection_, kNatsConnectBudgetMs, &why);
      lock.lock();
      if (!ok) {
        failure_ = "flush: " + why;
        return;
      }
      proven_ = std::max(proven_, target);
      // The pause ends early only for the stop.
      wake_.wait_for(lock, kNatsProofPause, [&] { return stopping_; });
    }
  }

  const NatsBridge* bridge_;
  NatsConnHandle* connection_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t published_ = 0;
  std::uint64_t proven_ = 0;
  bool stopping_ = false;
  std::optional<std::string> failure_;
  std::thread thread_;  // last: starts once the rest is set up
};

// What a sink run keeps between its batches: the connection, opened on the first batch, and the
// proof of what the server has (stopped before the connection closes).
struct NatsSinkSession {
  NatsSession connection;
  std::int64_t max_payload = 0;
  bool suffix_column_present = false;
  std::uint64_t published = 0;
  std::optional<NatsDeliveryProof> proof;
};

// The subject protocol lines carry the subject between blanks: white space or a control
// character in it would change the line the server reads.
bool nats_subject_acceptable(const std::string& subject) {
  if (subject.empty()) return false;
  return std::none_of(subject.begin(), subject.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

}  // namespace

NatsSinkSettings nats_sink_settings_from_json(const Json& settings) {
  NatsSinkSettings out;
  out.relation = broker_settings::text(settings, "relation");
  out.urls = broker_settings::text(settings, "urls");
  out.subject = broker_settings::text(settings, "subject");
  out.subject_suffix_column = broker_settings::text(settings, "subject_suffix_column");
  out.batch_size = broker_settings::positive(settings, "batch_size", 500);
  return out;
}

NatsSourceSettings nats_source_settings_from_json(const Json& settings) {
  NatsSourceSettings out;
  out.relation = broker_settings::text(settings, "node_id");
  out.urls = broker_settings::text(settings, "urls");
  out.subject = broker_settings::text(settings, "subject");
  out.max_records = broker_settings::positive(settings, "max_records", 1000);
  out.timeout_ms = broker_settings::count(settings, "timeout_ms", 5000);
  return out;
}

std::vector<std::string> nats_server_list(const std::string& urls) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= urls.size()) {
    std::size_t comma = urls.find(',', start);
    if (comma == std::string::npos) comma = urls.size();
    std::string_view piece(urls.data() + start, comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::string nats_row_subject(const std::string& subject, const std::optional<std::string_view>& suffix) {
  if (!suffix || suffix->empty()) return subject;
  return subject + "." + std::string(*suffix);
}

namespace {

// Publishes rows (connecting on the first) and hands them to the proof, without waiting for the
// server. The number published, or the body's error text ("connect: ", "publish: ", "flush: "
// when an earlier proof failed); the rows published before a row that failed are counted, so
// that the final flush proves them too.
std::expected<std::uint64_t, std::string> nats_publish_batch(const NatsSinkSettings& settings,
                                                             const DuckdbRowTexts& rows, NatsSinkSession& session) {
  if (session.connection.connection == nullptr) {
    if (auto opened = nats_open(settings.urls, session.connection); !opened) return std::unexpected(opened.error());
    session.max_payload = session.connection.bridge->max_payload(session.connection.connection);
    // A column the rows do not have gives the bare subject; one they have but hold null in,
    // ".null".
    if (!settings.subject_suffix_column.empty() && !rows.empty()) {
      auto first = parse_row_text(rows.row(0));
      session.suffix_column_present =
          first && first->is_object() && first->find(settings.subject_suffix_column) != first->end();
    }
    session.proof.emplace(session.connection.bridge, session.connection.connection);
  }
  if (auto failed = session.proof->failure()) return std::unexpected(*failed);
  static const std::string kNullSuffix = "null";
  // Without a suffix column every row goes to the one subject, checked once.
  const bool one_subject = !session.suffix_column_present;
  if (one_subject && !nats_subject_acceptable(settings.subject))
    return std::unexpected(fmt::format("publish: invalid subject \"{}\": a subject may not contain white space",
                                       settings.subject));
  const NatsBridge& bridge = *session.connection.bridge;
  NatsConnHandle* const connection = session.connection.connection;
  const auto max_payload = static_cast<std::uint64_t>(std::max<std::int64_t>(session.max_payload, 0));
  std::string row_subject;
  std::string why;
  std::size_t i = 0;
  auto failed_at_row = [&](std::string text) -> std::expected<std::uint64_t, std::string> {
    session.published += i;
    session.proof->published(session.published);
    return std::unexpected(std::move(text));
  };
  if (one_subject) {
    // The rows up to the first one over the server's limit go out in one call.
    std::size_t fitting = rows.size();
    if (max_payload > 0) {
      for (std::size_t k = 0, start = 0; k < rows.size(); start = rows.row_ends[k++]) {
        if (rows.row_ends[k] - start > max_payload) {
          fitting = k;
          break;
        }
      }
    }
    i = bridge.publish_many(connection, settings.subject, rows.text.data(), rows.row_ends.data(), fitting, &why);
    if (i < fitting) return failed_at_row("publish: " + why);
    if (fitting < rows.size())
      return failed_at_row(fmt::format("publish: Payload size limit of {} exceeded by message size of {}",
                                       session.max_payload, rows.row(fitting).size()));
    i = rows.size();
  }
  for (; i < rows.size(); ++i) {
    const std::string_view payload = rows.row(i);
    if (!one_subject) {
      row_subject = nats_row_subject(settings.subject, rows.column(i).value_or(std::string_view(kNullSuffix)));
      if (!nats_subject_acceptable(row_subject))
        return failed_at_row(
            fmt::format("publish: invalid subject \"{}\": a subject may not contain white space", row_subject));
    }
    const std::string& subject = one_subject ? settings.subject : row_subject;
    // The client words this refusal its own way; the limit and the size are what the person
    // running the pipeline needs.
    if (max_payload > 0 && payload.size() > max_payload)
      return failed_at_row(fmt::format("publish: Payload size limit of {} exceeded by message size of {}",
                                       session.max_payload, payload.size()));
    if (!bridge.publish(connection, subject, payload, &why)) return failed_at_row("publish: " + why);
  }
  session.published += rows.size();
  session.proof->published(session.published);
  return static_cast<std::uint64_t>(rows.size());
}

// Publishes the batches handed over on a thread of its own, so that reading DuckDB's output and
// publishing overlap instead of taking turns on one thread. A batch handed over is copied to the
// rows waiting; the publishing thread takes all that wait at once. While kNatsWaitingBatches
// batches or kNatsWaitingBytes bytes wait (at least one batch is always taken), the reading
// thread waits, so that what is held stays bounded by the batch size, not by the rows.
constexpr std::size_t kNatsWaitingBatches = 8;
constexpr std::size_t kNatsWaitingBytes = std::size_t{8} << 20;

// Appends the rows of `from` to `to`.
void append_nats_rows(DuckdbRowTexts& to, const DuckdbRowTexts& from) {
  const std::size_t text_base = to.text.size();
  to.text.append(from.text);
  to.row_ends.reserve(to.row_ends.size() + from.row_ends.size());
  for (std::size_t end : from.row_ends) to.row_ends.push_back(text_base + end);
  if (from.column_ends.empty()) return;
  const std::size_t column_base = to.column_text.size();
  to.column_text.append(from.column_text);
  for (std::size_t end : from.column_ends) to.column_ends.push_back(column_base + end);
  to.column_present.insert(to.column_present.end(), from.column_present.begin(), from.column_present.end());
}

void clear_nats_rows(DuckdbRowTexts& rows) {
  rows.text.clear();
  rows.row_ends.clear();
  rows.column_text.clear();
  rows.column_ends.clear();
  rows.column_present.clear();
}

class NatsPublisher {
 public:
  NatsPublisher(const NatsSinkSettings& settings, NatsSinkSession& session, std::size_t batch_rows,
                const std::atomic<bool>* cancel)
      : settings_(settings),
        session_(session),
        most_waiting_rows_(std::max<std::size_t>(batch_rows, 1) * kNatsWaitingBatches),
        cancel_(cancel),
        thread_([this] { loop(); }) {}
  NatsPublisher(const NatsPublisher&) = delete;
  NatsPublisher& operator=(const NatsPublisher&) = delete;
  ~NatsPublisher() { (void)finish(true); }

  // Hands `rows` over to be published; waits while the rows waiting are at their bound. The
  // publishing's error text once it failed, or "cancelled" once the run is cancelled.
  std::expected<void, std::string> hand_over(const DuckdbRowTexts& rows) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failure_) return std::unexpected(*failure_);
      if (cancel_ && cancel_->load()) return std::unexpected(std::string(kBodyCancelled));
      if (waiting_.empty() ||
          (waiting_.size() < most_waiting_rows_ && waiting_.text.size() < kNatsWaitingBytes))
        break;
      // The wait is sliced so that a cancel is seen even while the publishing is stuck.
      room_.wait_for(lock, std::chrono::milliseconds(100));
    }
    const bool was_empty = waiting_.empty();
    append_nats_rows(waiting_, rows);
    lock.unlock();
    if (was_empty) work_.notify_one();
    return {};
  }

  // Publishes what still waits (none of it with `drop`), then ends the publishing thread. The
  // first error text of the publishing, if any.
  std::optional<std::string> finish(bool drop) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      if (drop) clear_nats_rows(waiting_);
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void loop() {
    DuckdbRowTexts working;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      std::swap(working, waiting_);
      lock.unlock();
      room_.notify_one();
      auto sent = nats_publish_batch(settings_, working, session_);
      clear_nats_rows(working);
      lock.lock();
      if (!sent) {
        failure_ = std::move(sent.error());
        clear_nats_rows(waiting_);
        room_.notify_all();
        return;
      }
    }
  }

  const NatsSinkSettings& settings_;
  NatsSinkSession& session_;  // the publishing thread's alone until it ends
  const std::size_t most_waiting_rows_;
  const std::atomic<bool>* cancel_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  DuckdbRowTexts waiting_;
  bool closing_ = false;
  std::optional<std::string> failure_;
  std::thread thread_;  // last: starts once the rest is set up
};

// After the last batch (or a failure): waits until the server has every batch published. The
// rows delivered, or the error text ("flush: ...").
std::expected<std::uint64_t, std::string> nats_finish_delivery(NatsSinkSession& session) {
  session.proof->stop();
  if (auto failed = session.proof->failure()) return std::unexpected(*failed);
  std::string why;
  if (!session.connection.bridge->flush(session.connection.connection, kNatsConnectBudgetMs, &why))
    return std::unexpected("flush: " + why);
  return session.published;
}

}  // namespace

std::expected<NatsCollected, std::string> nats_collect_messages(const NatsSourceSettings& settings,
                                                                std::shared_ptr<std::atomic<bool>> cancel) {
  NatsSession session;
  if (auto opened = nats_open(settings.urls, session); !opened) return std::unexpected(opened.error());
  if (!nats_subject_acceptable(settings.subject))
    return std::unexpected(
        fmt::format("subscribe: invalid subject \"{}\": a subject may not contain white space", settings.subject));
  std::string why;
  const int pending_limit = static_cast<int>(std::min<std::uint64_t>(settings.max_records, INT_MAX));
  session.subscription = session.bridge->subscribe(session.connection, settings.subject, pending_limit, &why);
  if (session.subscription == nullptr) return std::unexpected("subscribe: " + why);
  using Clock = std::chrono::steady_clock;
  const std::uint64_t window = std::min<std::uint64_t>(settings.timeout_ms, 365ULL * 24 * 3600 * 1000);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(window);
  NatsCollected collected;
  std::vector<JsonValue>& rows = collected.rows;
  while (rows.size() < settings.max_records) {
    if (cancel && cancel->load()) return std::unexpected(std::string(kBodyCancelled));
    const auto left =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left == 0) break;
    // Waiting in slices lets a cancelled run stop within 100 ms instead of at the window's end.
    std::string subject, payload;
    const NatsWaitOutcome outcome = session.bridge->next_message(session.subscription, std::min<std::int64_t>(left, 100),
                                                                 &subject, &payload, &why);
    if (outcome == NatsWaitOutcome::TimedOut) continue;
    if (outcome == NatsWaitOutcome::Ended) {
      // The connection never reconnects: what the server sent after this is not collected.
      collected.lost_after_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      break;
    }
    if (outcome == NatsWaitOutcome::Failed) return std::unexpected("subscribe: " + why);
    Json row = Json::object();
    row["subject"] = subject;
    row["payload"] = utf8_lossy(payload);
    rows.emplace_back(std::move(row));
  }
  return collected;
}

void nats_sink_prewarm(const std::atomic<bool>*, const std::string&, const JsonValue&) {
  // The client and its TLS libraries load and set up while the stages before the sink run; a
  // failure is reported by the sink itself.
  if (auto bridge = bridge_table<NatsBridge>("nats")) (*bridge)->prepare();
}

Result<std::string> run_nats_sink(const NativeCall& call) {
  const NatsSinkSettings settings = nats_sink_settings_from_json(call.settings.get());
  NatsSinkSession session;
  std::optional<std::string> body_error;
  const auto batch_rows = static_cast<std::size_t>(std::min<std::uint64_t>(settings.batch_size, 1u << 20));
  // The rows come from DuckDB a batch at a time, so that no more than a few batches are held;
  // each counts as delivered once the server has proved it has it. One connection publishes a
  // few million rows a second, which kNatsSinkDuckdbThreads feed; every further DuckDB thread
  // would only hold another part of the scan in memory while it waits for the publishing.
  std::optional<NatsPublisher> publisher;
  auto streamed = duckdb_stream_row_texts(
      call.ctx, call.database,
      fmt::format("{}{}SELECT * FROM {}", call.input_views, duckdb_threads_at_most(call.ctx.settings, kNatsSinkDuckdbThreads, call.memory_limit_mb),
                  quote_ident(settings.relation)),
      settings.subject_suffix_column, batch_rows,
      [&](const DuckdbRowTexts& rows) -> Result<void> {
        if (call.ctx.cancelled()) return cancelled_error();
        if (!publisher) publisher.emplace(settings, session, batch_rows, call.ctx.cancel.get());
        auto handed = publisher->hand_over(rows);
        if (!handed) {
          body_error = std::move(handed.error());
          return query_error("nats sink");
        }
        return {};
      });
  // What was handed over is published also when DuckDB failed part-way, unless the run was
  // cancelled; then the batches published are proved once more, so that the count of delivered
  // rows is exact.
  if (publisher) {
    const bool cancelled = call.ctx.cancelled() || (!streamed && streamed.error().kind() == ErrorKind::Cancelled);
    if (auto failed = publisher->finish(cancelled); failed && !body_error) body_error = std::move(*failed);
  }
  std::uint64_t delivered = 0;
  if (session.proof) {
    auto finished = nats_finish_delivery(session);
    if (finished) {
      delivered = *finished;
    } else {
      delivered = session.proof->proven();
      if (!body_error) body_error = std::move(finished.error());
    }
  }
  const bool stopped = (body_error && *body_error == kBodyCancelled) ||
                       (!body_error && !streamed && streamed.error().kind() == ErrorKind::Cancelled);
  if (stopped) {
    // Without a session nothing was published: none delivered is what the stop says then.
    note_stopped_delivery(call, delivered);
    return !streamed && streamed.error().kind() == ErrorKind::Cancelled ? std::unexpected(streamed.error())
                                                                        : cancelled_error();
  }
  if (body_error)
    return std::unexpected(stream_body_error("nats sink", with_delivered_rows(url_for_display(*body_error), delivered)));
  if (!streamed) {
    if (delivered == 0) return std::unexpected(streamed.error());
    return std::unexpected(EngineError::query(with_delivered_rows(streamed.error().message(), delivered)));
  }
  if (*streamed == 0) return with_rows_read_marker(0, fmt::format("nats: 0 rows to publish to {}", settings.subject));
  return with_rows_read_marker(*streamed,
                               fmt::format("nats: published {} message(s) to {}", delivered, settings.subject));
}

Result<std::string> run_nats_source(const NativeCall& call) {
  NatsSourceSettings settings = nats_source_settings_from_json(call.settings.get());
  if (settings.relation.empty()) settings.relation = std::string(call.relation);
  auto collected = nats_collect_messages(settings, call.ctx.cancel);
  if (!collected) return std::unexpected(stream_body_error("nats source", url_for_display(collected.error())));
  if (collected->lost_after_ms && collected->rows.empty())
    return std::unexpected(stream_body_error(
        "nats source", fmt::format("subscribe: the connection to the server was lost {} ms into the {} ms window, "
                                   "before any message arrived",
                                   *collected->lost_after_ms, settings.timeout_ms)));
  TRY(spill_rows_untyped(call.ctx, call.database, settings.relation, collected->rows));
  std::string summary =
      fmt::format("nats: materialized {} message(s) into {}", collected->rows.size(), settings.relation);
  if (collected->lost_after_ms)
    summary += fmt::format(
        " (the connection to the server was lost {} ms into the {} ms window: messages sent after that were not "
        "collected)",
        *collected->lost_after_ms, settings.timeout_ms);
  return summary;
}

}  // namespace sorbel
