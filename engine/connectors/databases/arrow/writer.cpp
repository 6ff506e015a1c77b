/*
 * Turns an export or ingest request into a JSON job, hands it to a helper process on standard
 * input and folds the helper's event lines, exit status and standard error into one
 * ArrowWriterResult. The three run_ functions block in run_helper until that process has ended.
 * ArrowBatchWriter instead runs the process from a thread of its own and feeds it frames through a
 * FIFO, so its calls go start(), then write() per batch, then finish(). That thread and the writer
 * share one State: stop flags travel to the thread, and the result comes back and is read after a
 * join. Jobs that write Parquet create the output file before the helper starts.
 */
#include "engine/connectors/databases/arrow/writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/bridge_module.h"
#include "engine/base/process/child_process.h"
#include "engine/base/os_random.h"
#include "engine/base/process/sigpipe_block.h"
#include "engine/connectors/databases/arrow/frames.h"
#include "engine/connectors/databases/arrow/writer_protocol.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What the helper may print on standard error (a crash report) before it is cut.
constexpr std::size_t kHelperStderrLimit = 64u << 10;
// One event line longer than this is a broken helper.
constexpr std::size_t kEventLineLimit = 1u << 20;

ArrowWriterFailure helper_failure(std::string message) {
  return ArrowWriterFailure{std::string(kArrowWriterStepHelper), std::move(message), false};
}

// The events of one helper run, read as its lines arrive.
struct EventReader {
  const std::function<void(std::string_view)>* on_trace = nullptr;
  // Bytes after the last newline seen so far. A final line without its newline stays here and
  // never counts as an event.
  std::string pending;
  std::optional<ArrowWriterOutcome> done;
  std::optional<ArrowWriterFailure> error;
  // Sticky: once set, a done event no longer makes the run a success (see helper_result).
  bool broken = false;

  // Pieces may split a line anywhere. If `{"event":"do` arrives first, it waits in `pending`; when
  // `ne"}` and a newline follow, line() sees the whole text. line() gets a view into `pending`, so
  // it must not change that string, and the consumed lines are erased in one go after the loop.
  void feed(std::string_view piece) {
    pending.append(piece);
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      line(std::string_view(pending).substr(from, nl - from));
    pending.erase(0, from);
    // Checked after the complete lines are gone, so it bounds the unfinished tail to 1,048,576
    // bytes and a helper that never sends a newline cannot grow this process's memory without end.
    if (pending.size() > kEventLineLimit) {
      broken = true;
      pending.clear();
    }
  }

  void line(std::string_view text) {
    // With exceptions off, a parse failure yields a discarded value, which is not an object, so
    // malformed text and blank lines both end up as `broken`.
    json event = json::parse(text, nullptr, false);
    if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) {
      broken = true;
      return;
    }
    // A well-formed event of an unknown kind falls through the branches below and is ignored,
    // without marking the run broken.
    const std::string kind = event["event"].get<std::string>();
    if (kind == arrow_writer::kEventDone) {
      ArrowWriterOutcome o;
      // A count that is absent or of the wrong type keeps its default: a "rows" of -3 is not
      // unsigned and leaves 0, while "affected" accepts negative integers and otherwise stays -1.
      if (auto r = event.find("rows"); r != event.end() && r->is_number_unsigned()) o.rows = r->get<std::uint64_t>();
      if (auto a = event.find("affected"); a != event.end() && a->is_number_integer()) o.affected = a->get<std::int64_t>();
      done = o;
    } else if (kind == arrow_writer::kEventTrace) {
      if (on_trace != nullptr && *on_trace) {
        if (auto m = event.find("message"); m != event.end() && m->is_string()) (*on_trace)(m->get_ref<const std::string&>());
      }
    } else if (kind == arrow_writer::kEventError) {
      ArrowWriterFailure f;
      f.step = event.value("step", std::string(kArrowWriterStepHelper));
      f.message = event.value("message", std::string("unknown error"));
      error = std::move(f);
    }
  }
};

// The last line the helper wrote on standard error, if any (a sanitizer or a library's report).
std::string last_stderr_line(const std::string& err) {
  // Trailing newlines and blanks go first, since otherwise the last line would be the empty one
  // after the final newline: "first\nsecond\n" gives "second". Empty input gives an empty string,
  // and a long line keeps its first 300 bytes.
  std::string_view t = err;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  if (auto nl = t.rfind('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  if (t.size() > 300) t = t.substr(0, 300);
  return std::string(t);
}

// How a helper run ended, as one result.
ArrowWriterResult helper_result(const fs::path& program, const std::expected<ChildResult, ChildError>& ran,
                                EventReader& events, const std::atomic<bool>* cancel) {
  const std::string name(arrow_writer::kProgramName);
  if (!ran) {
    // ENOENT at the start step gets its own text because it points to an incomplete installation;
    // other start errors are reported with the system's text.
    if (ran.error().step == ChildStep::Start && ran.error().os_error == ENOENT)
      return std::unexpected(helper_failure(
          fmt::format("Arrow writer support could not be loaded: the helper {} is missing", program.string())));
    return std::unexpected(
        helper_failure(fmt::format("the helper {} could not be started: {}", name, os_error_text(ran.error().os_error))));
  }
  // The order of these checks decides which cause is reported. The cancel flag comes before the
  // events, so a job that finished just as the flag was set still counts as cancelled.
  if (ran->end == ChildEnd::Cancelled || (cancel != nullptr && cancel->load()))
    return std::unexpected(ArrowWriterFailure{std::string(kArrowWriterStepHelper), "cancelled", true});
  if (ran->end == ChildEnd::TimedOut)
    return std::unexpected(helper_failure(fmt::format("the helper {} took longer than its time limit", name)));
  // The helper's own error outranks its exit status, as it names the failing step. After a death
  // by signal the signal is reported instead.
  if (events.error && ran->term_signal == 0) return std::unexpected(*events.error);
  // Success needs all three: a done event, a clean exit and no protocol breach. A done event
  // followed by a non-zero exit status is a failure.
  if (events.done && ran->succeeded() && !events.broken) return *events.done;
  std::string how = ran->term_signal != 0 ? fmt::format("was killed by signal {} ({})", ran->term_signal,
                                                        ::strsignal(ran->term_signal))
                                          : fmt::format("exited with status {} without finishing", ran->exit_code);
  if (events.broken) how = "broke its protocol";
  std::string detail = last_stderr_line(ran->err);
  return std::unexpected(helper_failure(fmt::format("the helper {} {}{}", name, how, detail.empty() ? "" : ": " + detail)));
}

// The job travels on standard input and not on the command line, which other processes can read,
// because it may hold driver credentials. Standard output is streamed for the events, while
// standard error is kept, up to its limit, for last_stderr_line.
ChildSpec helper_spec(const ArrowWriterPlaces& places, const std::string& job_text) {
  ChildSpec spec;
  spec.program = places.program.empty() ? arrow_writer_program() : places.program;
  spec.input = ChildInput::Text;
  spec.input_text = job_text;
  spec.out = ChildOutput::Stream;
  spec.err = ChildOutput::Capture;
  spec.err_limit = kHelperStderrLimit;
  return spec;
}

// Blocks until the child has ended, which is why `events` and the watch may refer to locals and to
// `places`. The time limit counts from here, so creating the output beforehand is not part of it.
ArrowWriterResult run_helper(const ArrowWriterPlaces& places, const json& job, const std::atomic<bool>* cancel) {
  const std::string job_text = job.dump();
  ChildSpec spec = helper_spec(places, job_text);
  EventReader events;
  events.on_trace = &places.on_trace;
  ChildWatch watch;
  watch.cancel = cancel;
  if (places.time_limit) watch.deadline = std::chrono::steady_clock::now() + *places.time_limit;
  watch.on_stdout = [&](std::string_view piece) { events.feed(piece); };
  auto ran = run_child(spec, watch);
  return helper_result(spec.program, ran, events, cancel);
}

json base_job(const ArrowWriterPlaces& places, std::string_view action) {
  return json{{"action", action},
              {"duckdb_library", places.duckdb_library.string()},
              {"work_dir", places.work_dir.string()},
              {"connect_timeout_ms", places.connect_timeout.count()}};
}

json options_json(const AdbcDriverSpec& d) {
  json options = json::array();
  // An array of pairs, not an object, keeps the options in order and keeps repeated keys: uri then
  // username becomes [["uri", ...], ["username", ...]].
  for (const auto& [k, v] : d.options) options.push_back(json::array({k, v}));
  return options;
}

// Keeps an absent value (null) apart from one that is present but empty ("").
json opt_text(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

// The output, created empty and exclusively (0600) after a file of that name is removed.
std::expected<void, ArrowWriterFailure> create_output(const fs::path& path) {
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if the name still exists, be it because the unlink failed or
  // because something recreated it in between; that is why the unlink's result can be ignored.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected(ArrowWriterFailure{std::string(arrow_writer::kStepTempParquet), os_error_text(errno), false});
  ::close(fd);
  return {};
}

void put_output(json& job, const ParquetOutput& output) {
  job["output"] = output.path.string();
  job["row_group_size"] = output.row_group_size;
  // The key is left out when no compression was chosen, unlike the null that opt_text writes.
  if (output.compression) job["compression"] = *output.compression;
}

}  // namespace

fs::path arrow_writer_program() { return fs::path(bridge_folder()) / std::string(arrow_writer::kProgramName); }

Result<fs::path> writer_duckdb_library(const EngineContext& ctx) {
  fs::path program = ctx.duckdb_bin.empty() ? fs::path("duckdb") : ctx.duckdb_bin;
  // A name with a slash is taken as a path; a bare name is looked up on PATH as a shell would do
  // it.
  if (program.string().find('/') == std::string::npos) {
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env != nullptr ? path_env : "";
    fs::path found;
    while (found.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      // An empty PATH entry means the current folder: "/usr/bin::/opt" tries /usr/bin/duckdb,
      // ./duckdb and /opt/duckdb in turn. An unset PATH is treated as one empty entry.
      fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) found = candidate;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    if (found.empty())
      return std::unexpected(EngineError::other(
          fmt::format("Parquet writer support could not be loaded: the DuckDB program {} is not on PATH", program.string())));
    program = found;
  }
  std::error_code ec;
  // Symbolic links are resolved because the library lies beside the real program:
  // /usr/local/bin/duckdb linked to /opt/duckdb/duckdb leads to /opt/duckdb/libduckdb.so. If
  // resolving fails, the path is used as it stands and the existence check below decides.
  fs::path real = fs::canonical(program, ec);
  if (ec) real = program;
  fs::path library = real.parent_path() / "libduckdb.so";
  if (!fs::exists(library, ec))
    return std::unexpected(EngineError::other(
        fmt::format("Parquet writer support could not be loaded: {} does not exist", library.string())));
  return library;
}

ArrowWriterResult run_adbc_query_to_parquet(const ArrowWriterPlaces& places, const AdbcDriverSpec& driver,
                                            const std::string& query, bool clickhouse_rewrite,
                                            const ParquetOutput& output) {
  // A file of that name is replaced even if the job fails later; nothing here removes or restores
  // the output afterwards.
  if (auto made = create_output(output.path); !made) return std::unexpected(made.error());
  json job = base_job(places, arrow_writer::kActionToParquet);
  job["feed"] = arrow_writer::kFeedAdbc;
  put_output(job, output);
  job["adbc"] = json{{"driver", driver.driver},
                     {"entrypoint", opt_text(driver.entrypoint)},
                     {"options", options_json(driver)},
                     {"query", query},
                     {"clickhouse", clickhouse_rewrite}};
  return run_helper(places, job, places.cancel);
}

ArrowWriterResult run_client_to_parquet(const ArrowWriterPlaces& places, std::string_view feed,
                                        std::string_view feed_member_json, const ParquetOutput& output) {
  // Parsed before create_output, so a malformed member leaves an existing output file untouched.
  json member = json::parse(feed_member_json, nullptr, false);
  if (member.is_discarded())
    return std::unexpected(ArrowWriterFailure{std::string(arrow_writer::kStepJob), "the feed's member is not JSON", false});
  if (auto made = create_output(output.path); !made) return std::unexpected(made.error());
  json job = base_job(places, arrow_writer::kActionToParquet);
  job["feed"] = feed;
  put_output(job, output);
  // The feed's name is also the key of its member: feed "x" sets job["feed"] to "x" and job["x"]
  // to the member. It must not match a key set above, such as "output", since it would replace
  // that value.
  job[std::string(feed)] = std::move(member);
  return run_helper(places, job, places.cancel);
}

// Creates no output: the Parquet file is the input here, and the helper's done event may carry the
// driver's count in `affected`.
ArrowWriterResult run_adbc_ingest(const ArrowWriterPlaces& places, const AdbcDriverSpec& driver,
                                  const AdbcIngestTarget& target, const fs::path& input) {
  json job = base_job(places, arrow_writer::kActionAdbcIngest);
  job["input"] = input.string();
  job["adbc"] = json{{"driver", driver.driver},
                     {"entrypoint", opt_text(driver.entrypoint)},
                     {"options", options_json(driver)},
                     {"ingest_mode", target.ingest_mode},
                     {"table", target.table},
                     {"schema", opt_text(target.schema)},
                     {"catalog", opt_text(target.catalog)}};
  return run_helper(places, job, places.cancel);
}

// ---- ArrowBatchWriter ----

struct ArrowBatchWriter::State {
  // A copy, since the child thread reads it after start() has returned. The cancel flag inside is
  // still a pointer, so the caller's flag must outlive the writer.
  ArrowWriterPlaces places;
  ArrowSchema schema{};
  fs::path fifo;
  // The flag that run_child watches. It is set by the writer's own shutdown and, through on_tick,
  // by the caller's cancel flag.
  std::atomic<bool> stop{false};
  std::atomic<bool> child_ended{false};
  std::thread child_thread;
  // Written by the child thread before it sets child_ended, and read elsewhere after the thread is
  // joined, so it needs no lock.
  std::optional<ArrowWriterResult> child_result;
  int fd = -1;
  std::string buffer;
  bool finished = false;

  ~State() {
    // The thread holds a raw pointer to this State, so it must be joined before the members go;
    // destroying a std::thread that is still joinable would also terminate the process. `stop` is
    // set first so that the join does not wait for the whole job.
    if (fd >= 0) ::close(fd);
    if (child_thread.joinable()) {
      stop = true;
      child_thread.join();
    }
    if (!fifo.empty()) ::unlink(fifo.c_str());
    if (schema.release) schema.release(&schema);
  }

  // The helper's own failure once it has ended, else `fallback`.
  ArrowWriterFailure failure_or(ArrowWriterFailure fallback) {
    if (child_thread.joinable()) {
      if (!child_ended) stop = true;
      child_thread.join();
    }
    if (child_result && !*child_result) return child_result->error();
    return fallback;
  }

  // Writes all of `bytes` or fails. The FIFO is non-blocking, so a write may take just part: of
  // 100,000 bytes, 65,536 may go first and the loop carries on with the remaining 34,464.
  std::expected<void, ArrowWriterFailure> send(std::string_view bytes) {
    // With SIGPIPE blocked, writing to a FIFO that has lost its reader returns EPIPE here instead
    // of ending the process.
    SigpipeBlock block;
    while (!bytes.empty()) {
      if (places.cancel != nullptr && places.cancel->load())
        return std::unexpected(ArrowWriterFailure{std::string(kArrowWriterStepHelper), "cancelled", true});
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (child_ended) break;
        // The FIFO is full. Waiting at most 50 ms at a time lets the loop look again at the cancel
        // flag and at child_ended even if the helper never drains it.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      break;  // EPIPE: the helper stopped reading
    }
    if (!bytes.empty())
      return std::unexpected(failure_or(helper_failure(
          fmt::format("the helper {} stopped reading the batches", arrow_writer::kProgramName))));
    return {};
  }
};

// The State lives on the heap, so moving the writer does not move the object that the child thread
// points to.
ArrowBatchWriter::ArrowBatchWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArrowBatchWriter::ArrowBatchWriter(ArrowBatchWriter&&) noexcept = default;
ArrowBatchWriter& ArrowBatchWriter::operator=(ArrowBatchWriter&&) noexcept = default;
ArrowBatchWriter::~ArrowBatchWriter() {
  // A moved-from writer has no state. This body runs before state_ is destroyed, so the descriptor
  // is still open; ~State then closes it, stops the helper and joins the thread.
  if (state_ && !state_->finished && state_->fd >= 0) {
    std::string abort;
    arrow_frames::append_abort_frame("the sender stopped", abort);
    (void)::write(state_->fd, abort.data(), abort.size());
  }
}

std::expected<ArrowBatchWriter, ArrowWriterFailure> ArrowBatchWriter::start(const ArrowWriterPlaces& places,
                                                                            const ArrowSchema& schema,
                                                                            const ParquetOutput& output) {
  auto state = std::make_unique<State>();
  state->places = places;
  arrow_frames::copy_schema(schema, &state->schema);
  std::string first;
  // Framed before the output is created, so a schema that cannot be framed fails without replacing
  // an existing file.
  if (auto r = arrow_frames::append_schema_frame(schema, first); !r)
    return std::unexpected(ArrowWriterFailure{std::string(arrow_writer::kStepJob), r.error(), false});
  if (auto made = create_output(output.path); !made) return std::unexpected(made.error());

  unsigned char random[8];
  if (!fill_os_random(random)) return std::unexpected(helper_failure("no random name for the batch stream"));
  std::string tag;
  // Two hex digits per byte, zero-padded: 0x0a becomes "0a", and the 8 bytes give a tag of 16
  // characters.
  for (unsigned char b : random) tag += fmt::format("{:02x}", b);
  state->fifo = places.work_dir / fmt::format("sorbel-arrow-frames-{}-{}", ::getpid(), tag);
  if (::mkfifo(state->fifo.c_str(), 0600) != 0) {
    const int err = errno;
    // Cleared so that ~State does not unlink a path this call did not make, as when the name
    // already existed. errno is saved first because later calls may change it.
    state->fifo.clear();
    return std::unexpected(helper_failure("the batch stream cannot be made: " + os_error_text(err)));
  }

  json job = base_job(places, arrow_writer::kActionToParquet);
  job["feed"] = arrow_writer::kFeedFrames;
  job["frames"] = state->fifo.string();
  put_output(job, output);
  State* s = state.get();
  // job.dump() runs in the capture, on the calling thread, so the new thread owns its text and
  // does not refer to the local `job`.
  s->child_thread = std::thread([s, job_text = job.dump()] {
    ChildSpec spec = helper_spec(s->places, job_text);
    EventReader events;
    ChildWatch watch;
    watch.cancel = &s->stop;
    if (s->places.time_limit) watch.deadline = std::chrono::steady_clock::now() + *s->places.time_limit;
    watch.on_stdout = [&](std::string_view piece) { events.feed(piece); };
    // run_child watches a single flag, so the caller's cancel is copied into `stop` here. This is
    // what lets a cancel end the helper while finish() waits in its join.
    watch.on_tick = [&] {
      if (s->places.cancel != nullptr && s->places.cancel->load()) s->stop = true;
    };
    auto ran = run_child(spec, watch);
    s->child_result = helper_result(spec.program, ran, events, s->places.cancel);
    // Set after child_result, so whoever sees it true knows that the result is in place.
    s->child_ended = true;
  });

  // The helper opens the FIFO for reading once it has read its job; until then opening it for
  // writing without waiting fails with ENXIO.
  const auto give_up = std::chrono::steady_clock::now() + places.connect_timeout;
  for (;;) {
    // O_NONBLOCK keeps this open from hanging forever if the helper dies before it opens its end;
    // it also puts the later writes in non-blocking mode, which send() relies on.
    s->fd = ::open(s->fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (s->fd >= 0) break;
    if (errno != ENXIO && errno != EINTR)
      return std::unexpected(s->failure_or(helper_failure("the batch stream cannot be opened: " + os_error_text(errno))));
    // Without this check a helper that failed early would go unnoticed until the connect timeout,
    // 30 seconds by default.
    if (s->child_ended) return std::unexpected(s->failure_or(helper_failure("the helper ended before it read the batches")));
    if (places.cancel != nullptr && places.cancel->load())
      return std::unexpected(ArrowWriterFailure{std::string(kArrowWriterStepHelper), "cancelled", true});
    if (std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(s->failure_or(helper_failure(fmt::format(
          "the helper {} did not open the batch stream within {} ms", arrow_writer::kProgramName,
          places.connect_timeout.count()))));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The schema frame goes first in the stream, before write() can add a batch.
  if (auto sent = s->send(first); !sent) return std::unexpected(sent.error());
  return ArrowBatchWriter(std::move(state));
}

std::expected<void, ArrowWriterFailure> ArrowBatchWriter::write(const ArrowArray& batch) {
  State& s = *state_;
  // The buffer is reused from batch to batch. The frame is built whole before anything is sent, so
  // a batch that cannot be framed puts no bytes into the stream.
  s.buffer.clear();
  if (auto r = arrow_frames::append_batch_frame(s.schema, batch, s.buffer); !r)
    return std::unexpected(ArrowWriterFailure{std::string(arrow_writer::kStepJob), r.error(), false});
  return s.send(s.buffer);
}

ArrowWriterResult ArrowBatchWriter::finish() {
  State& s = *state_;
  std::string end;
  arrow_frames::append_end_frame(end);
  auto sent = s.send(end);
  // Tells the destructor that no abort frame is due, whether or not the end frame got through.
  s.finished = true;
  ::close(s.fd);
  s.fd = -1;
  if (!sent) return std::unexpected(sent.error());
  // Joined without setting `stop`, so the helper can write its remaining batches and report its
  // count; the time limit and the caller's cancel still apply in the child thread.
  if (s.child_thread.joinable()) s.child_thread.join();
  if (!s.child_result) return std::unexpected(helper_failure("the helper gave no result"));
  return *s.child_result;
}

}  // namespace sorbel
