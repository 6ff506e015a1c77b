/*
 * Builds byte readers that can be stacked: each takes a buffer and its capacity and returns the
 * number of bytes written, 0 at the end of the input, or an error text. A descriptor or a zip
 * member is the source, and gunzip, read-ahead and prefix readers wrap another reader. Their state
 * sits behind shared pointers, so copies of a reader continue one stream and do not start it
 * again. Only the read-ahead reader uses a second thread.
 */
#include "engine/connectors/documents/xml/streams.h"

#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/text.h"
#include "engine/base/unique_fd.h"

namespace sorbel {

// Copies of the reader share one descriptor and so one file position. A read interrupted by a
// signal is tried again and not reported.
XmlReadFn xml_fd_reader(int fd) {
  auto owned = std::make_shared<UniqueFd>(fd);
  return [owned](char* dest, std::size_t cap) -> std::expected<std::size_t, std::string> {
    for (;;) {
      const ssize_t n = ::read(owned->get(), dest, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(std::system_category().message(errno));
    }
  };
}

namespace {

struct Gunzip {
  XmlReadFn raw;
  // Zeroed because inflateInit2 reads the allocator and input fields. zlib's state also points
  // back at this struct, so it must not move once started.
  z_stream z{};
  std::vector<unsigned char> in = std::vector<unsigned char>(64 * 1024);
  bool raw_eof = false;
  bool member_done = false;
  // Set only after inflateInit2 succeeds, so the destructor does not end a decoder that was never
  // started.
  bool ready = false;
  ~Gunzip() {
    if (ready) inflateEnd(&z);
  }
};

}  // namespace

XmlReadFn xml_gunzip_reader(XmlReadFn raw) {
  auto state = std::make_shared<Gunzip>();
  state->raw = std::move(raw);
  return [state](char* dest, std::size_t cap) -> std::expected<std::size_t, std::string> {
    Gunzip& g = *state;
    if (!g.ready) {
      // 16 + MAX_WBITS: a gzip wrapper, not zlib's own.
      if (inflateInit2(&g.z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("gzip: cannot start the decoder"));
      g.ready = true;
    }
    for (;;) {
      // New input is fetched only once the old is used up, as the buffer is overwritten from its
      // start.
      if (g.z.avail_in == 0 && !g.raw_eof) {
        auto got = g.raw(reinterpret_cast<char*>(g.in.data()), g.in.size());
        if (!got) return std::unexpected(std::move(got).error());
        if (*got == 0) g.raw_eof = true;
        g.z.next_in = g.in.data();
        g.z.avail_in = static_cast<uInt>(*got);
      }
      if (g.member_done) {
        // The input may end only here, between members. An empty input never finishes a member, so
        // it fails below as truncated.
        if (g.z.avail_in == 0 && g.raw_eof) return 0;
        if (g.z.avail_in == 0) continue;
        // Another member follows: gzip files may be concatenated.
        inflateReset(&g.z);
        g.member_done = false;
      }
      if (g.z.avail_in == 0 && g.raw_eof) return std::unexpected(std::string("gzip: unexpected end of compressed data"));
      g.z.next_out = reinterpret_cast<Bytef*>(dest);
      // zlib counts in uInt, so a larger buffer is offered only up to 1 GiB; the line that
      // computes produced has to use the same bound.
      g.z.avail_out = static_cast<uInt>(std::min<std::size_t>(cap, 1u << 30));
      const int rc = inflate(&g.z, Z_NO_FLUSH);
      const std::size_t produced = std::min<std::size_t>(cap, 1u << 30) - g.z.avail_out;
      if (rc == Z_STREAM_END) {
        // The last call of a member can also deliver bytes. They are returned first, and the next
        // call deals with what follows the member.
        g.member_done = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected(fmt::format("gzip: {}", g.z.msg != nullptr ? g.z.msg : "invalid compressed data"));
      }
      // Returning 0 would mean the end of the data, so a step that only consumed input, such as a
      // header, goes round again. The loop therefore needs a buffer with room for at least one
      // byte.
      if (produced > 0) return produced;
    }
  };
}

namespace {

constexpr std::size_t kReadAheadBlock = 256 * 1024;
// Four blocks of 256 KiB bound the data waiting for the reader to 1 MiB.
constexpr std::size_t kReadAheadBlocks = 4;

// The blocks read ahead, shared by the reading thread and the reader. Blocks are used again once
// read, so that no block is allocated (and its pages faulted in) after the first few.
struct ReadAheadBlock {
  // Left uninitialised; only the first size bytes hold data.
  std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(kReadAheadBlock);
  std::size_t size = 0;
};

// The mutex guards every field but inner, which only the producing thread calls once it runs.
struct ReadAheadState {
  XmlReadFn inner;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ReadAheadBlock> filled;
  std::vector<ReadAheadBlock> free;
  std::size_t taken = 0;  // of the front filled block
  bool ended = false;
  bool stopping = false;
  std::optional<std::string> error;

  void produce() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || filled.size() < kReadAheadBlocks; });
      if (stopping) return;
      ReadAheadBlock block;
      if (!free.empty()) {
        block = std::move(free.back());
        free.pop_back();
      }
      // The lock is released during the read, so the reader can go on emptying blocks while the
      // source is slow.
      lock.unlock();
      auto got = inner(block.bytes.get(), kReadAheadBlock);
      lock.lock();
      if (!got || *got == 0) {
        if (!got) error = std::move(got).error();
        // An end or an error stops the thread for good; blocks already filled stay queued and are
        // delivered first.
        ended = true;
        changed.notify_all();
        return;
      }
      block.size = *got;
      filled.push_back(std::move(block));
      changed.notify_all();
    }
  }
};

// Owns the reading thread: the last copy of the reader stops and joins it.
struct ReadAhead {
  std::shared_ptr<ReadAheadState> state;
  std::thread thread;
  ~ReadAhead() {
    {
      std::lock_guard lock(state->mutex);
      state->stopping = true;
    }
    state->changed.notify_all();
    // The join waits for a read already under way, so dropping the reader can take as long as that
    // read.
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

XmlReadFn xml_read_ahead(XmlReadFn inner) {
  auto state = std::make_shared<ReadAheadState>();
  state->inner = std::move(inner);
  auto owner = std::make_shared<ReadAhead>();
  owner->state = state;
  try {
    owner->thread = std::thread([state] { state->produce(); });
  } catch (const std::system_error&) {
    // No thread to spare: the reads happen on the reader's own.
    return std::move(state->inner);
  }
  return [owner](char* dest, std::size_t cap) -> std::expected<std::size_t, std::string> {
    ReadAheadState& s = *owner->state;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.filled.empty() || s.ended; });
    // The wait ended with no block, so the producer is done. Its error is copied, not moved, so
    // that a further call reports it again.
    if (s.filled.empty()) {
      if (s.error) return std::unexpected(*s.error);
      return 0;
    }
    ReadAheadBlock& front = s.filled.front();
    // A call never spans two blocks: with a full block of 262144 bytes and a capacity of 200000,
    // the first call gives 200000 and the next 62144.
    const std::size_t n = std::min(cap, front.size - s.taken);
    std::memcpy(dest, front.bytes.get() + s.taken, n);
    s.taken += n;
    if (s.taken == front.size) {
      s.free.push_back(std::move(front));
      s.filled.pop_front();
      s.taken = 0;
      // The producer may be waiting for room in the queue, which exists only once a whole block is
      // emptied.
      s.changed.notify_all();
    }
    return n;
  };
}

XmlReadFn xml_prefixed_reader(std::string head, XmlReadFn rest) {
  // Shared, so that a copy of the reader does not replay the head in front of a rest that has
  // already moved on.
  auto at = std::make_shared<std::size_t>(0);
  return [head = std::move(head), rest = std::move(rest), at](char* dest, std::size_t cap) mutable
         -> std::expected<std::size_t, std::string> {
    if (*at < head.size()) {
      const std::size_t n = std::min(cap, head.size() - *at);
      std::memcpy(dest, head.data() + *at, n);
      *at += n;
      return n;
    }
    return rest(dest, cap);
  };
}

// Keeps reading because a reader may return less than asked. A result shorter than want means the
// input ended. The bytes are taken out of the stream; xml_prefixed_reader can put them back in
// front.
std::expected<std::string, std::string> xml_read_head(XmlReadFn& read, std::size_t want) {
  std::string head(want, '\0');
  std::size_t have = 0;
  while (have < want) {
    auto got = read(head.data() + have, want - have);
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) break;
    have += *got;
  }
  head.resize(have);
  return head;
}

Result<XmlReadFn> xml_zip_member_reader(const std::string& path) {
  int code = 0;
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (raw == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return std::unexpected(EngineError::query(fmt::format("xml: open zip {}: {}", path, why)));
  }
  // The archive is only read, so it is discarded and not closed with a write-back.
  std::shared_ptr<zip_t> archive(raw, [](zip_t* z) { zip_discard(z); });
  const zip_int64_t entries = zip_get_num_entries(raw, 0);
  if (entries <= 0) return std::unexpected(EngineError::query(fmt::format("xml: zip {} is empty", path)));
  // The first name ending in ".xml" in any letter case is taken; if there is none, entry 0 is.
  // With "readme.txt" and "Data/Orders.XML" the choice is entry 1.
  zip_uint64_t chosen = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(raw, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr && ascii_lower(name).ends_with(".xml")) {
      chosen = static_cast<zip_uint64_t>(i);
      break;
    }
  }
  zip_file_t* file = zip_fopen_index(raw, chosen, 0);
  if (file == nullptr)
    return std::unexpected(EngineError::query(fmt::format("xml: read zip entry {}: {}", path, zip_strerror(raw))));
  // The deleter holds the archive, so the archive outlives the member opened from it and is
  // discarded after the member is closed.
  std::shared_ptr<zip_file_t> member(file, [archive](zip_file_t* f) { zip_fclose(f); });
  return XmlReadFn([member](char* dest, std::size_t cap) -> std::expected<std::size_t, std::string> {
    const zip_int64_t n = zip_fread(member.get(), dest, cap);
    if (n < 0) return std::unexpected(std::string(zip_file_strerror(member.get())));
    return static_cast<std::size_t>(n);
  });
}

}  // namespace sorbel
