#include "engine/exec/duckdb/fifo_beside.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A DuckDB database file begins with a checksum and the bytes "DUCK"; a DuckDB killed while it
// made the file may leave it shorter, or without them, and no DuckDB opens such a file again.
// Such a file (and its write-ahead log) is removed; a whole one is never touched.
void remove_half_made_database(const std::string& database) {
  std::error_code ec;
  if (!fs::exists(database, ec)) return;
  char head[12] = {};
  const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got == static_cast<ssize_t>(sizeof head) && std::string_view(head + 8, 4) == "DUCK") return;
  fs::remove(database, ec);
  fs::remove(database + ".wal", ec);
}

constexpr std::size_t kFifoBytes = 1 << 20;
constexpr int kFifoWaitMs = 100;

}  // namespace

Result<RowPipe> RowPipe::create(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0)
    return query_error(fmt::format("passing the rows through {}: {}", path.string(), std::strerror(errno)));
  // Read and write at once: opening a FIFO for one of them alone waits for the other side.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return query_error(fmt::format("passing the rows through {}: {}", path.string(), std::strerror(errno)));
  // A larger pipe means fewer wake-ups on each side; the default stays when the system refuses.
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kFifoBytes));
  RowPipe pipe(path, fd);
  pipe.buffer_.reserve(kFifoBytes);
  return pipe;
}

RowPipe::RowPipe(RowPipe&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), buffer_(std::move(other.buffer_)), written_(other.written_) {
  other.fd_ = -1;
}

RowPipe::~RowPipe() { close(); }

void RowPipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

EngineError RowPipe::failure(std::string_view reason) const {
  return EngineError::query(fmt::format("passing the rows through {}: {}", path_.string(), reason));
}

Result<bool> RowPipe::send(std::string_view bytes, const std::function<bool()>& peer_done) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(failure(std::strerror(errno)));
    if (peer_done()) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, kFifoWaitMs) < 0 && errno != EINTR) return std::unexpected(failure(std::strerror(errno)));
  }
  return true;
}

Result<bool> RowPipe::write(std::string_view bytes, const std::function<bool()>& peer_done) {
  buffer_.append(bytes);
  written_ += bytes.size();
  if (buffer_.size() < kFifoBytes) return true;
  return flush(peer_done);
}

Result<bool> RowPipe::flush(const std::function<bool()>& peer_done) {
  auto sent = send(buffer_, peer_done);
  buffer_.clear();
  return sent;
}

Result<bool> RowPipe::finish(const std::function<bool()>& peer_done) {
  TRY_ASSIGN(const bool sent, flush(peer_done));
  // Closing while bytes wait in the pipe could drop them unread: DuckDB may not have opened it
  // yet. Once it has read them all it holds the pipe open, and sees the end when this side closes.
  while (sent) {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) return std::unexpected(failure(std::strerror(errno)));
    if (waiting == 0) break;
    if (peer_done()) {
      close();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close();
  return sent;
}

Result<std::string_view> RowPipe::read(const std::function<bool()>& peer_done) {
  buffer_.resize(kFifoBytes);
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(failure(std::strerror(errno)));
    // Nothing waiting. Once the writer has ended, what it wrote is all in the pipe: one more
    // look drains it.
    if (peer_done()) {
      const ssize_t last = ::read(fd_, buffer_.data(), buffer_.size());
      if (last > 0) return std::string_view(buffer_.data(), static_cast<std::size_t>(last));
      return std::string_view();
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kFifoWaitMs) < 0 && errno != EINTR) return std::unexpected(failure(std::strerror(errno)));
  }
}

DuckdbBeside DuckdbBeside::start(const EngineContext& ctx, const std::optional<std::string>& database, Work work) {
  DuckdbBeside out;
  out.run_ = &ctx;
  out.own_ = std::make_unique<EngineContext>(clone_engine_context(ctx));
  out.own_->cancel = std::make_shared<std::atomic<bool>>(ctx.cancelled());
  std::error_code exists_ec;
  if (database && !database->empty() && *database != ":memory:" && !fs::exists(*database, exists_ec))
    out.unmade_database_ = *database;
  const EngineContext* own = out.own_.get();
  out.outcome_ = std::async(std::launch::async, [own, work = std::move(work)] { return work(*own); });
  return out;
}

DuckdbBeside::~DuckdbBeside() {
  if (!outcome_.valid()) return;
  stop();
  outcome_.wait();
  if (!unmade_database_.empty()) remove_half_made_database(unmade_database_);
}

void DuckdbBeside::follow_run_stop() {
  if (run_->cancelled()) own_->cancel->store(true);
}

bool DuckdbBeside::done() {
  follow_run_stop();
  return !outcome_.valid() || outcome_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void DuckdbBeside::stop() {
  if (own_) own_->cancel->store(true);
}

Result<std::vector<JsonValue>> DuckdbBeside::wait() {
  while (outcome_.wait_for(std::chrono::milliseconds(kFifoWaitMs)) != std::future_status::ready) follow_run_stop();
  Result<std::vector<JsonValue>> outcome = outcome_.get();
  if (!outcome && !unmade_database_.empty() && own_->cancel->load()) remove_half_made_database(unmade_database_);
  return outcome;
}

}  // namespace sorbel
