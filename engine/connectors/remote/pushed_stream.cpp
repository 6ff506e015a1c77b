#include "engine/connectors/remote/pushed_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sorbel {

Result<std::unique_ptr<PushedStream>> PushedStream::start(Producer producer, std::size_t bound) {
  std::unique_ptr<PushedStream> stream(new PushedStream());
  std::shared_ptr<State> state = stream->state_;
  const std::size_t limit = std::max<std::size_t>(bound, 1);
  stream->worker_ = std::thread([state, limit, producer = std::move(producer)]() {
    Sink sink = [&state, limit](std::string_view piece) {
      if (piece.empty()) return true;
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->stopped || state->buffered < limit; });
      if (state->stopped) return false;
      state->pieces.emplace_back(piece);
      state->buffered += piece.size();
      state->started = true;
      state->changed.notify_all();
      return true;
    };
    Result<void> outcome = producer(sink);
    std::lock_guard lock(state->mutex);
    state->done = true;
    if (!outcome && !state->stopped) state->error = std::move(outcome).error();
    state->changed.notify_all();
  });

  std::unique_lock lock(state->mutex);
  state->changed.wait(lock, [&] { return state->started || state->done; });
  if (state->done && state->error && state->pieces.empty()) {
    EngineError error = *state->error;
    lock.unlock();
    return std::unexpected(std::move(error));
  }
  return stream;
}

PushedStream::~PushedStream() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->changed.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

Result<std::size_t> PushedStream::read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->pieces.empty() || state_->done; });
  if (state_->pieces.empty()) {
    if (state_->error) return std::unexpected(*state_->error);
    return 0;
  }
  std::string& front = state_->pieces.front();
  const std::size_t n = std::min(buffer.size(), front.size() - state_->offset);
  std::memcpy(buffer.data(), front.data() + state_->offset, n);
  state_->offset += n;
  state_->buffered -= n;
  if (state_->offset == front.size()) {
    state_->pieces.pop_front();
    state_->offset = 0;
  }
  state_->changed.notify_all();
  return n;
}

}  // namespace sorbel
