#pragma once
// A pull stream over a transfer that pushes its bytes (libcurl's write callback, a blocking SFTP
// read loop): the transfer runs on a worker thread and hands its pieces over through a bounded
// buffer, so a reader pulls bytes as it wants them and never holds more than the bound.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "engine/context/s3/client.h"
#include "engine/error.h"

namespace sorbel {

class PushedStream final : public ByteReader {
 public:
  // Hands one piece to the reader; false when the reader has gone (the transfer should stop).
  using Sink = std::function<bool(std::string_view)>;
  // Runs the whole transfer; its error ends the stream.
  using Producer = std::function<Result<void>(const Sink& sink)>;
  // The same for a transfer that can watch `stop` (HttpRequest::stop), which turns true when the
  // reader has gone: it then ends even while no byte arrives.
  using StoppableProducer = std::function<Result<void>(const Sink& sink, const std::atomic<bool>& stop)>;

  // At most this many bytes wait in the hand-over before the transfer is held back.
  static constexpr std::size_t kDefaultBound = 4 * 1024 * 1024;

  // Starts `producer` on a worker thread and returns once its first bytes are in or it has
  // ended: a producer that fails before handing over anything gives its error here.
  static Result<std::unique_ptr<PushedStream>> start(Producer producer,
                                                     std::size_t bound = kDefaultBound);
  // start for a stoppable transfer. A set `cancel` (may be null; must outlive the stream) ends a
  // wait for bytes with Cancelled within a tenth of a second.
  static Result<std::unique_ptr<PushedStream>> start_stoppable(StoppableProducer producer,
                                                               const std::atomic<bool>* cancel,
                                                               std::size_t bound = kDefaultBound);

  // Stops a transfer still running (its next piece is refused) and waits for the worker.
  ~PushedStream() override;
  PushedStream(const PushedStream&) = delete;
  PushedStream& operator=(const PushedStream&) = delete;

  Result<std::size_t> read(std::span<char> buffer) override;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> pieces;
    std::size_t offset = 0;  // bytes of pieces.front() already read
    std::size_t buffered = 0;
    bool started = false;
    bool done = false;
    bool stopped = false;
    std::atomic<bool> stop_flag{false};
    std::optional<EngineError> error;
  };
  PushedStream() : state_(std::make_shared<State>()) {}

  std::shared_ptr<State> state_;
  const std::atomic<bool>* cancel_ = nullptr;
  std::thread worker_;
};

}  // namespace sorbel
