/*
 * Accepts loopback connections on a background thread and gives each one its own thread, which
 * reads a framed message, runs the command in it and sends one reply until the peer leaves or
 * sends something malformed. Both message formats end in one dispatcher, which records the command
 * and hands it to a handler working on collections held as raw BSON strings. Reads copy their
 * matching documents and pass them through a cursor, which later commands continue by id. One
 * mutex covers the stored state: the dispatcher holds it for a whole command, so handlers run one
 * at a time and must not lock again, while the public accessors lock for themselves.
 */
#pragma once
// A loopback stand-in for a MongoDB server, built on libbson. Debian packages no MongoDB server,
// and the MongoDB stages must be tested against the wire traffic of the real driver, so this
// fake speaks the part of the protocol the driver and the stages use: the driver's hello (first
// as a legacy OP_QUERY answered with OP_REPLY, then as OP_MSG), and as OP_MSG commands insert,
// update (whole-document replacements, with upsert), delete, drop, find, getMore, aggregate
// ($match, $limit, $skip, $sort and $project by inclusion), killCursors and ping. It keeps every
// document it was sent in memory, refuses a second document with the same _id as a unique
// index would, and pages results in small batches so that getMore is exercised. Filters match
// top-level fields by equality or with $eq, $gt, $gte, $lt and $lte. It knows no
// authentication: saslStart is refused the way a server refuses bad credentials.

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace sorbel::testing_peers {

class MongoFake {
 public:
  struct Options {
    std::size_t page_size = 2;  // documents per batch when the client asks for no smaller one
    // False: inserted documents are counted, not kept (benchmarks that send many).
    bool keep_documents = true;
  };

  // Stands where a default argument of Options{} would be rejected: the member initialisers of a
  // nested class can be used only once the enclosing class is complete.
  MongoFake() : MongoFake(Options{}) {}
  // The socket is listening and the port known before the constructor returns, so a client may
  // connect at once. The thread starts in the body, after all members are initialised, because
  // accept_loop() uses some that are declared after acceptor_.
  explicit MongoFake(Options options) : options_(options) {
    const LoopbackListener listener = open_loopback_listener(64);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. The flag is set before the listener is shut down, and the acceptor is
  // joined before the connections are collected, so no new connection can appear after the swap.
  ~MongoFake() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      // The threads are moved out under the lock but joined after it is released, since serve()
      // takes the same lock on its way out and would otherwise never finish.
      std::lock_guard<std::mutex> lock(mutex_);
      // Shutting down wakes a thread blocked in recv(). The descriptor is not closed here because
      // serve() closes it; the set holds only descriptors that are still open.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

  MongoFake(const MongoFake&) = delete;
  MongoFake& operator=(const MongoFake&) = delete;

  int port() const { return port_; }
  // A connection string for the fake, with `options` ("a=b&c=d") when given.
  std::string uri(const std::string& options = "") const {
    // With options "a=b" the text ends in "/?a=b", and without options in "/".
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + (options.empty() ? "" : "?" + options);
  }

  // The stored documents of a collection in insertion order, as canonical Extended JSON (which
  // tells a 64-bit integer from a 32-bit one) or relaxed Extended JSON.
  std::vector<std::string> documents(const std::string& db, const std::string& coll, bool canonical = true) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    auto it = collections_.find(db + "." + coll);
    // A collection that does not exist reads as an empty list, so use has_collection() to tell it
    // from an empty one.
    if (it == collections_.end()) return out;
    for (const std::string& bytes : it->second) {
      bson_t doc;
      // The view borrows the stored bytes and needs no destroy, but the text made from it is
      // allocated by libbson and has to go back through bson_free().
      bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      char* text = canonical ? bson_as_canonical_extended_json(&doc, nullptr) : bson_as_relaxed_extended_json(&doc, nullptr);
      out.emplace_back(text);
      bson_free(text);
    }
    return out;
  }

  bool has_collection(const std::string& db, const std::string& coll) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An update or delete creates the entry as well as an insert does, so true does not mean that
    // documents are stored. With keep_documents off, an insert creates none.
    return collections_.count(db + "." + coll) != 0;
  }

  // Stores a document given as (relaxed or canonical) Extended JSON, as a client's insert would.
  void insert_json(const std::string& db, const std::string& coll, const std::string& json) {
    bson_t doc;
    bson_error_t err;
    // Text that does not parse is dropped silently, and the collection is not created.
    if (!bson_init_from_json(&doc, json.data(), static_cast<ssize_t>(json.size()), &err)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Writes straight to the store: no check for a taken _id, no _id added, and neither inserted_
    // nor commands_ changes.
    collections_[db + "." + coll].emplace_back(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
    bson_destroy(&doc);
  }

  // The names of the commands received, in order, leaving out hello and ping (the driver's
  // monitor sends those on its own schedule).
  std::vector<std::string> commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  std::size_t count(const std::string& command) const {
    // commands() locks and returns a copy, so this method must not hold the mutex itself:
    // std::mutex is not recursive. Names are compared exactly as the client spelled them.
    auto all = commands();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), command));
  }
  // The body of the last command of that name, as canonical Extended JSON ("" when none).
  std::string last(const std::string& command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_bodies_.find(command);
    return it == last_bodies_.end() ? std::string() : it->second;
  }

  // Documents received by insert commands, kept or not.
  std::size_t inserted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inserted_;
  }

  // From now on every getMore fails as one for a cursor the server forgot.
  void fail_get_more() { fail_get_more_ = true; }

 private:
  using Bytes = std::string;  // one BSON document

  // A read-only view of BSON bytes held elsewhere. libbson's static bson_t points into itself, so
  // a copy initialises a view of its own instead of copying the struct.
  class StaticDoc {
   public:
    // The view does not own the bytes, so the buffer has to outlive it and each copy made of it.
    StaticDoc(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {
      ok_ = bson_init_static(&doc_, data_, length_);
    }
    StaticDoc(const StaticDoc& other) : StaticDoc(other.data_, other.length_) {}
    StaticDoc& operator=(const StaticDoc& other) {
      data_ = other.data_;
      length_ = other.length_;
      ok_ = bson_init_static(&doc_, data_, length_);
      return *this;
    }
    bool ok() const { return ok_; }
    // Lets a view be passed wherever libbson takes a const bson_t*. The pointer is good only as
    // long as this object lives.
    operator const bson_t*() const { return &doc_; }  // NOLINT: a view stands for its document

   private:
    bson_t doc_;
    const std::uint8_t* data_;
    std::size_t length_;
    bool ok_ = false;
  };

  // What is left of a result. The documents are copies taken when the read ran, so later writes or
  // a drop do not change what the cursor returns. `next` is the index of the first document not
  // yet sent.
  struct Cursor {
    std::string ns;
    std::vector<Bytes> docs;
    std::size_t next = 0;
  };

  // ----- wire -----

  static std::int32_t read_i32(const std::uint8_t* p) {
    // Copied rather than read through a cast pointer, since p may be at any offset in a message
    // and need not be aligned.
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  // Loops because TCP may deliver a message in pieces. A request for zero bytes succeeds without
  // touching the socket.
  static bool read_full(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = ::recv(fd, p, n, 0);
      // Zero means the peer closed the connection and a negative value an error; both end the read
      // as a failure, even after part of the data has arrived.
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  static void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would by default end the whole test process.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // A failed send is not reported. serve() simply goes on to its next read.
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // The bytes go out in host order, which on a little-endian machine is the order the protocol
  // uses.
  static void put_i32(std::string& out, std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
  static void put_i64(std::string& out, std::int64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

  void accept_loop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      // The destructor's shutdown of the listening socket makes accept() fail, which is how this
      // thread ends.
      if (fd < 0) return;
      // The flag check and both registrations happen under one lock, so a connection is either
      // refused or fully known to the destructor, never half registered.
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.insert(fd);
      // The new thread may finish its work early, but it needs the mutex to remove its descriptor
      // and so cannot do that before it is registered. Finished threads stay in the list until the
      // destructor joins them.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    for (;;) {
      // Four 32-bit integers: total length, request id, the id being answered (not read here) and
      // the opcode.
      std::uint8_t header[16];
      if (!read_full(fd, header, sizeof header)) break;
      const std::int32_t length = read_i32(header);
      const std::int32_t request_id = read_i32(header + 4);
      const std::int32_t op = read_i32(header + 12);
      // The length counts the header itself, so 100 means 84 more bytes. Below 16 the subtraction
      // would go negative and turn into a huge size. The upper bound is the maxMessageSizeBytes
      // that hello() announces.
      if (length < 16 || length > 48 * 1000 * 1000) break;
      std::string body(static_cast<std::size_t>(length - 16), '\0');
      if (!read_full(fd, body.data(), body.size())) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
      std::string reply;
      if (op == 2004) reply = answer_query(p, body.size(), request_id);
      else if (op == 2013) reply = answer_msg(p, body.size(), request_id);
      else break;
      // An empty string is the answer functions' sign for a message they could not parse. A valid
      // reply has at least a header, so the two cannot be confused.
      if (reply.empty()) break;
      send_all(fd, reply);
    }
    // Removing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that the system has already given to something else.
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.erase(fd);
    ::close(fd);
  }

  std::string frame(std::int32_t response_to, std::int32_t op, const std::string& payload) {
    std::string out;
    // The length includes the 16 header bytes, so a payload of 40 bytes is announced as 56.
    put_i32(out, static_cast<std::int32_t>(16 + payload.size()));
    put_i32(out, ++next_request_id_);
    // The driver pairs a reply with its request by this id, so it must be the id from the
    // request's header.
    put_i32(out, response_to);
    put_i32(out, op);
    return out + payload;
  }

  static std::string doc_bytes(const bson_t* doc) {
    // Makes an owned copy, so the caller may destroy the document straight afterwards.
    return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  }

  // OP_QUERY: the driver's first hello on every connection.
  std::string answer_query(const std::uint8_t* p, std::size_t n, std::int32_t request_id) {
    // Skips the 4 bytes of flags; the collection name, ended by a zero byte, comes next.
    std::size_t pos = 4;
    while (pos < n && p[pos] != 0) ++pos;
    // One byte for the name's terminator and eight for the skip and return counts. A 10-character
    // name ends at 14, so the query document starts at 23.
    pos += 1 + 8;
    if (pos + 4 > n) return {};
    bson_t query;
    // A BSON document starts with its own length, which bson_init_static() compares with the
    // length it is given.
    if (!bson_init_static(&query, p + pos, static_cast<std::size_t>(read_i32(p + pos)))) return {};
    bson_t command;
    bson_iter_t it;
    // The command may be wrapped in a "$query" field; otherwise the query document is itself the
    // command.
    if (bson_iter_init_find(&it, &query, "$query") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      std::uint32_t len;
      const std::uint8_t* data;
      bson_iter_document(&it, &len, &data);
      bson_init_static(&command, data, len);
    } else {
      bson_init_static(&command, p + pos, query.len);
    }
    bson_t reply = BSON_INITIALIZER;
    // This format has no document sequences, hence the empty map.
    run_command(&command, {}, &reply);
    std::string payload;
    // The fixed part of OP_REPLY: flags, cursor id, starting position and number of documents,
    // here a single one.
    put_i32(payload, 0);
    put_i64(payload, 0);
    put_i32(payload, 0);
    put_i32(payload, 1);
    payload += doc_bytes(&reply);
    bson_destroy(&reply);
    return frame(request_id, 1, payload);
  }

  // OP_MSG: a body section and document sequences ("documents", "updates", "deletes").
  std::string answer_msg(const std::uint8_t* p, std::size_t n, std::int32_t request_id) {
    std::uint32_t flags;
    std::memcpy(&flags, p, 4);
    // Flag bit 0 announces a 4-byte checksum after the last section. It is kept out of the section
    // loop and is not verified.
    std::size_t end = (flags & 1u) ? n - 4 : n;
    std::size_t pos = 4;
    // A view into the caller's buffer, which serve() keeps alive until the reply has been sent.
    std::optional<StaticDoc> body;
    std::map<std::string, std::vector<Bytes>> sequences;
    // Sections are only collected here and the command runs after the loop, so a sequence may come
    // before or after the body.
    while (pos < end) {
      const std::uint8_t kind = p[pos++];
      if (kind == 0) {
        const auto len = static_cast<std::size_t>(read_i32(p + pos));
        if (pos + len > end) return {};
        body.emplace(p + pos, len);
        if (!body->ok()) return {};
        pos += len;
      } else if (kind == 1) {
        // The size counts its own 4 bytes but not the kind byte. With the name "documents" and one
        // document of 30 bytes it is 4 + 10 + 30 = 44.
        const std::size_t size = static_cast<std::size_t>(read_i32(p + pos));
        const std::size_t stop = pos + size;
        std::size_t q = pos + 4;
        std::string name;
        while (q < stop && p[q] != 0) name.push_back(static_cast<char>(p[q++]));
        // Steps over the zero byte that ends the name; the documents follow back to back, each
        // starting with its own length.
        ++q;
        while (q < stop) {
          const std::size_t len = static_cast<std::size_t>(read_i32(p + q));
          sequences[name].emplace_back(reinterpret_cast<const char*>(p + q), len);
          q += len;
        }
        pos = stop;
      } else {
        return {};
      }
    }
    // A message with sequences but no body names no command, so the connection is dropped instead
    // of answered.
    if (!body) return {};
    bson_t reply = BSON_INITIALIZER;
    run_command(*body, sequences, &reply);
    std::string payload;
    // Flags of zero, then the kind byte for a body section, then the reply document.
    put_i32(payload, 0);
    payload.push_back(0);
    payload += doc_bytes(&reply);
    bson_destroy(&reply);
    return frame(request_id, 2013, payload);
  }

  // ----- commands -----

  static std::string text_of(const bson_t* doc, const char* key) {
    bson_iter_t it;
    // A missing key and a value that is not a string both give an empty string.
    if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_UTF8(&it)) return bson_iter_utf8(&it, nullptr);
    return {};
  }

  static std::int64_t number_of(const bson_t* doc, const char* key, std::int64_t fallback) {
    bson_iter_t it;
    // Clients send counts as 32-bit, 64-bit or double values, so each is accepted: a limit of 2.0
    // reads as 2. Anything else gives the fallback.
    if (bson_iter_init_find(&it, doc, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
    return fallback;
  }

  static std::optional<StaticDoc> sub_document(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key)) return std::nullopt;
    // BSON stores an array as a document with the keys "0", "1" and so on, so one kind of view
    // serves for both. The view points into the bytes of `doc` and must not outlive them.
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) return std::nullopt;
    std::uint32_t len;
    const std::uint8_t* data;
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) bson_iter_document(&it, &len, &data);
    else bson_iter_array(&it, &len, &data);
    return StaticDoc(data, len);
  }

  // The documents of an array field of the body, or of the document sequence of that name.
  static std::vector<Bytes> items(const bson_t* body, const std::map<std::string, std::vector<Bytes>>& sequences,
                                  const char* key) {
    auto seq = sequences.find(key);
    // The driver can send the same list as a sequence or as an array in the body. Both come back
    // as owned copies in the order sent, and handlers need not know which was used.
    if (seq != sequences.end()) return seq->second;
    std::vector<Bytes> out;
    if (auto array = sub_document(body, key)) {
      bson_iter_t it;
      bson_iter_init(&it, *array);
      while (bson_iter_next(&it)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
        std::uint32_t len;
        const std::uint8_t* data;
        bson_iter_document(&it, &len, &data);
        out.emplace_back(reinterpret_cast<const char*>(data), len);
      }
    }
    return out;
  }

  static void fail(bson_t* reply, const std::string& message, int code, const char* code_name) {
    // Writes a complete error reply, so it must be called before anything else is appended to
    // `reply`, and the caller must return right after.
    BSON_APPEND_DOUBLE(reply, "ok", 0);
    BSON_APPEND_UTF8(reply, "errmsg", message.c_str());
    BSON_APPEND_INT32(reply, "code", code);
    BSON_APPEND_UTF8(reply, "codeName", code_name);
  }

  void run_command(const bson_t* body, const std::map<std::string, std::vector<Bytes>>& sequences, bson_t* reply) {
    bson_iter_t first;
    // The command's name is the key of the first field, so field order matters here.
    if (!bson_iter_init(&first, body) || !bson_iter_next(&first)) {
      fail(reply, "empty command", 59, "CommandNotFound");
      return;
    }
    std::string name = bson_iter_key(&first);
    // The lower-case form serves only the handshake and housekeeping names, which occur in several
    // spellings such as isMaster. The commands further down must match exactly.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "hello" || lower == "ismaster") {
      hello(reply);
      return;
    }
    // These return before the lock and the recording, so, like hello, they never show up in
    // commands() or last().
    if (lower == "ping" || lower == "buildinfo" || lower == "endsessions" || lower == "getlasterror") {
      BSON_APPEND_DOUBLE(reply, "ok", 1);
      return;
    }
    // Held until the handler returns. Handlers must therefore not call the public accessors, which
    // would lock the same mutex again.
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(name);
    char* text = bson_as_canonical_extended_json(body, nullptr);
    // Only the body is kept. Documents that came as a separate sequence do not appear in it.
    last_bodies_[name] = text;
    bson_free(text);
    const std::string db = text_of(body, "$db");
    // For most commands the first field's value is the collection: {insert: "items", $db: "test"}
    // gives "test.items". getMore carries its cursor id there, which leaves this empty, so
    // get_more() is given the database instead.
    const std::string coll = BSON_ITER_HOLDS_UTF8(&first) ? bson_iter_utf8(&first, nullptr) : "";
    const std::string ns = db + "." + coll;
    if (name == "insert") return insert(ns, items(body, sequences, "documents"), reply);
    if (name == "update") return update(ns, items(body, sequences, "updates"), reply);
    if (name == "delete") return remove(ns, items(body, sequences, "deletes"), reply);
    if (name == "drop") return drop(ns, reply);
    if (name == "find") return find(ns, body, reply);
    if (name == "aggregate") return aggregate(ns, body, reply);
    if (name == "getMore") return get_more(db, body, reply);
    if (name == "killCursors") {
      // Ids that are unknown or already finished are ignored, and the reply is a success either
      // way.
      if (auto ids = sub_document(body, "cursors")) {
        bson_iter_t it;
        bson_iter_init(&it, *ids);
        while (bson_iter_next(&it)) cursors_.erase(bson_iter_as_int64(&it));
      }
      BSON_APPEND_DOUBLE(reply, "ok", 1);
      return;
    }
    if (name == "saslStart" || name == "saslContinue") {
      fail(reply, "Authentication failed.", 18, "AuthenticationFailed");
      return;
    }
    fail(reply, "no such command: '" + name + "'", 59, "CommandNotFound");
  }

  void hello(bson_t* reply) {
    // Tells the driver that it may use hello in place of the legacy command. With no replica set
    // name in the reply, the driver takes the fake for a standalone server.
    BSON_APPEND_BOOL(reply, "helloOk", true);
    BSON_APPEND_BOOL(reply, "ismaster", true);
    BSON_APPEND_BOOL(reply, "isWritablePrimary", true);
    // The driver reads these three limits and splits its bulk writes to stay within them.
    BSON_APPEND_INT32(reply, "maxBsonObjectSize", 16 * 1024 * 1024);
    BSON_APPEND_INT32(reply, "maxMessageSizeBytes", 48000000);
    BSON_APPEND_INT32(reply, "maxWriteBatchSize", 100000);
    // BSON dates count milliseconds, hence the factor of 1000.
    BSON_APPEND_DATE_TIME(reply, "localTime", static_cast<std::int64_t>(::time(nullptr)) * 1000);
    // The driver refuses a server whose version range does not overlap its own, and it picks its
    // message format by the upper end.
    BSON_APPEND_INT32(reply, "minWireVersion", 0);
    BSON_APPEND_INT32(reply, "maxWireVersion", 13);
    BSON_APPEND_BOOL(reply, "readOnly", false);
    BSON_APPEND_DOUBLE(reply, "ok", 1);
  }

  // ----- matching -----

  static bool is_number(bson_type_t t) {
    return t == BSON_TYPE_DOUBLE || t == BSON_TYPE_INT32 || t == BSON_TYPE_INT64;
  }

  // -1, 0, 1 for comparable values; nullopt when the two cannot be ordered.
  static std::optional<int> compare(const bson_iter_t* a, const bson_iter_t* b) {
    const bson_type_t ta = bson_iter_type(a), tb = bson_iter_type(b);
    // Numbers compare by value across types, so a 32-bit 1 equals a double 1.0. For other values,
    // different types mean no order at all.
    if (is_number(ta) && is_number(tb)) {
      const double x = bson_iter_as_double(a), y = bson_iter_as_double(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (ta != tb) return std::nullopt;
    // bson_iter_value() stores its result inside the iterator, which is why it needs a non-const
    // one. The pointers stay valid only while the iterators stay where they are.
    const bson_value_t* va = bson_iter_value(const_cast<bson_iter_t*>(a));
    const bson_value_t* vb = bson_iter_value(const_cast<bson_iter_t*>(b));
    switch (ta) {
      case BSON_TYPE_UTF8: {
        // Built with the stored length, so a string containing zero bytes is compared whole. The
        // order is by bytes, not by language rules.
        std::string_view x(va->value.v_utf8.str, va->value.v_utf8.len), y(vb->value.v_utf8.str, vb->value.v_utf8.len);
        return x < y ? -1 : x > y ? 1 : 0;
      }
      case BSON_TYPE_OID: {
        int c = bson_oid_compare(&va->value.v_oid, &vb->value.v_oid);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      case BSON_TYPE_BOOL: return static_cast<int>(va->value.v_bool) - static_cast<int>(vb->value.v_bool);
      case BSON_TYPE_NULL: return 0;
      case BSON_TYPE_DATE_TIME: {
        auto x = va->value.v_datetime, y = vb->value.v_datetime;
        return x < y ? -1 : x > y ? 1 : 0;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        std::string_view x(reinterpret_cast<const char*>(va->value.v_doc.data), va->value.v_doc.data_len);
        std::string_view y(reinterpret_cast<const char*>(vb->value.v_doc.data), vb->value.v_doc.data_len);
        // Nested values are equal only byte for byte, so {a: 1, b: 2} differs from {b: 2, a: 1}.
        // Unequal ones have no order and fail range operators too.
        return x == y ? 0 : std::optional<int>();
      }
      default: return std::nullopt;
    }
  }

  // Whether `doc` matches `filter`; an error text for an operator the fake does not know.
  static std::optional<bool> matches(const bson_t* doc, const bson_t* filter, std::string* error) {
    bson_iter_t f;
    bson_iter_init(&f, filter);
    // Each filter field must hold, so the first failure ends the check, and an empty filter
    // matches any document.
    while (bson_iter_next(&f)) {
      const char* key = bson_iter_key(&f);
      bson_iter_t field;
      const bool present = bson_iter_init_find(&field, doc, key);
      std::optional<StaticDoc> ops;
      if (BSON_ITER_HOLDS_DOCUMENT(&f)) {
        ops = sub_document(filter, key);
        bson_iter_t o;
        // A nested document is a set of operators only if its first key starts with '$'.
        // Otherwise, {} included, it is a plain value to compare for equality.
        if (!(bson_iter_init(&o, *ops) && bson_iter_next(&o) && bson_iter_key(&o)[0] == '$')) ops.reset();
      }
      if (!ops) {
        if (!present) {
          // A filter value of null also matches a document that lacks the field.
          if (!BSON_ITER_HOLDS_NULL(&f)) return false;
          continue;
        }
        auto c = compare(&field, &f);
        if (!c || *c != 0) return false;
        continue;
      }
      bson_iter_t o;
      bson_iter_init(&o, *ops);
      while (bson_iter_next(&o)) {
        const std::string op = bson_iter_key(&o);
        // Checked before the field's presence, so an unsupported operator is reported even for
        // documents without that field.
        if (op != "$eq" && op != "$gt" && op != "$gte" && op != "$lt" && op != "$lte") {
          *error = "unknown operator: " + op;
          return std::nullopt;
        }
        if (!present) return false;
        // The sign tells how the field stands to the operand, and each line below rejects the
        // signs its operator excludes. A field of 5 gives 0 against 5, which passes $gte but not
        // $gt. Several operators on one field must all hold.
        auto c = compare(&field, &o);
        if (!c) return false;
        if (op == "$eq" && *c != 0) return false;
        if (op == "$gt" && *c <= 0) return false;
        if (op == "$gte" && *c < 0) return false;
        if (op == "$lt" && *c >= 0) return false;
        if (op == "$lte" && *c > 0) return false;
      }
    }
    return true;
  }

  static Bytes project(const Bytes& bytes, const bson_t* projection) {
    bson_t doc;
    bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    bool keep_id = true;
    std::set<std::string> fields;
    bson_iter_t p;
    bson_iter_init(&p, projection);
    while (bson_iter_next(&p)) {
      const std::string key = bson_iter_key(&p);
      const bool on = bson_iter_as_bool(&p);
      // The _id stays unless it is switched off by name. {name: 1, _id: 0} turns {_id: 7, name:
      // "a", n: 3} into {name: "a"}.
      if (key == "_id") keep_id = on;
      else if (on) fields.insert(key);
    }
    bson_t out = BSON_INITIALIZER;
    bson_iter_t it;
    bson_iter_init(&it, &doc);
    while (bson_iter_next(&it)) {
      const std::string key = bson_iter_key(&it);
      // Walks the document and not the projection, so the fields keep their stored order.
      if ((key == "_id" && keep_id) || fields.count(key)) bson_append_iter(&out, key.c_str(), -1, &it);
    }
    Bytes result = doc_bytes(&out);
    bson_destroy(&out);
    return result;
  }

  // ----- writes -----

  static std::optional<std::string> id_of(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) return std::nullopt;
    const bson_value_t* v = bson_iter_value(&it);
    // Wrapping the value in a one-field document turns its type and content into bytes that
    // id_taken() can compare as plain strings.
    bson_t holder = BSON_INITIALIZER;
    bson_append_value(&holder, "_id", 3, v);
    Bytes bytes = doc_bytes(&holder);
    bson_destroy(&holder);
    return bytes;
  }

  bool id_taken(const std::vector<Bytes>& docs, const std::string& id, std::size_t skip = SIZE_MAX) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (i == skip) continue;
      bson_t d;
      bson_init_static(&d, reinterpret_cast<const std::uint8_t*>(docs[i].data()), docs[i].size());
      // A stored document without an _id yields nullopt, which never equals a given id.
      if (id_of(&d) == id) return true;
    }
    return false;
  }

  void insert(const std::string& ns, const std::vector<Bytes>& docs, bson_t* reply) {
    // Counted before the duplicate check, so refused documents are included.
    inserted_ += docs.size();
    // In this mode the whole batch is acknowledged with no duplicate check, and no collection is
    // created.
    if (!options_.keep_documents) {
      BSON_APPEND_INT32(reply, "n", static_cast<std::int32_t>(docs.size()));
      BSON_APPEND_DOUBLE(reply, "ok", 1);
      return;
    }
    std::vector<Bytes>& stored = collections_[ns];
    std::int32_t n = 0;
    for (const Bytes& bytes : docs) {
      bson_t d;
      bson_init_static(&d, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      auto id = id_of(&d);
      // A document without an _id is stored as it came. Documents stored earlier in this same
      // batch count as taken too.
      if (id && id_taken(stored, *id)) {
        // The batch stops at the first duplicate, and what was stored before it stays. Since
        // everything earlier succeeded, n is also the failing index: if the second of three is a
        // duplicate, both are 1 and the third is not tried.
        BSON_APPEND_INT32(reply, "n", n);
        bson_t errors, error;
        BSON_APPEND_ARRAY_BEGIN(reply, "writeErrors", &errors);
        BSON_APPEND_DOCUMENT_BEGIN(&errors, "0", &error);
        BSON_APPEND_INT32(&error, "index", n);
        BSON_APPEND_INT32(&error, "code", 11000);
        const std::string message = "E11000 duplicate key error collection: " + ns + " index: _id_";
        BSON_APPEND_UTF8(&error, "errmsg", message.c_str());
        bson_append_document_end(&errors, &error);
        bson_append_array_end(reply, &errors);
        // The command itself succeeded; the driver finds the failure in writeErrors, so ok stays
        // 1.
        BSON_APPEND_DOUBLE(reply, "ok", 1);
        return;
      }
      stored.push_back(bytes);
      ++n;
    }
    BSON_APPEND_INT32(reply, "n", n);
    BSON_APPEND_DOUBLE(reply, "ok", 1);
  }

  void update(const std::string& ns, const std::vector<Bytes>& updates, bson_t* reply) {
    std::vector<Bytes>& stored = collections_[ns];
    std::int32_t matched = 0, modified = 0;
    // Collects one entry per upsert and owns memory, so each return from here on has to destroy it
    // first.
    bson_t upserted = BSON_INITIALIZER;
    std::uint32_t upserted_count = 0;
    for (std::size_t index = 0; index < updates.size(); ++index) {
      bson_t u;
      bson_init_static(&u, reinterpret_cast<const std::uint8_t*>(updates[index].data()), updates[index].size());
      auto q = sub_document(&u, "q");
      auto replacement = sub_document(&u, "u");
      bson_iter_t upsert_it;
      const bool upsert = bson_iter_init_find(&upsert_it, &u, "upsert") && bson_iter_as_bool(&upsert_it);
      if (!q || !replacement) {
        bson_destroy(&upserted);
        // Updates earlier in the batch have already been applied and stay so when a later one
        // fails.
        return fail(reply, "update needs q and u", 9, "FailedToParse");
      }
      bson_iter_t r;
      // A first key starting with '$' marks an operator update such as $set, which is refused
      // before anything is changed by it.
      if (bson_iter_init(&r, *replacement) && bson_iter_next(&r) && bson_iter_key(&r)[0] == '$') {
        bson_destroy(&upserted);
        return fail(reply, "this fake applies whole-document replacements only", 9, "FailedToParse");
      }
      std::string error;
      std::optional<std::size_t> hit;
      // Stops at the first match in insertion order, so one update replaces at most one document.
      for (std::size_t i = 0; i < stored.size() && !hit; ++i) {
        bson_t d;
        bson_init_static(&d, reinterpret_cast<const std::uint8_t*>(stored[i].data()), stored[i].size());
        auto m = matches(&d, *q, &error);
        if (!m) {
          bson_destroy(&upserted);
          return fail(reply, error, 2, "BadValue");
        }
        if (*m) hit = i;
      }
      bson_t doc = BSON_INITIALIZER;
      bson_iter_t id_it;
      // The new document is built with its _id first. A replaced document keeps the _id it had; an
      // upsert takes it from the replacement, then from the filter, and failing both gets a fresh
      // ObjectId.
      if (hit) {
        bson_t old;
        bson_init_static(&old, reinterpret_cast<const std::uint8_t*>(stored[*hit].data()), stored[*hit].size());
        if (bson_iter_init_find(&id_it, &old, "_id")) bson_append_iter(&doc, "_id", 3, &id_it);
      } else if (!upsert) {
        bson_destroy(&doc);
        continue;
      } else if (bson_iter_init_find(&id_it, *replacement, "_id") || bson_iter_init_find(&id_it, *q, "_id")) {
        // The || stops at the first lookup that succeeds, so id_it points to the _id that was
        // found.
        bson_append_iter(&doc, "_id", 3, &id_it);
      } else {
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        BSON_APPEND_OID(&doc, "_id", &oid);
      }
      bson_iter_t field;
      bson_iter_init(&field, *replacement);
      // The _id is already in place, so the replacement's own is skipped to avoid having it twice.
      // A null key makes libbson reuse the field's own name.
      while (bson_iter_next(&field))
        if (std::strcmp(bson_iter_key(&field), "_id") != 0) bson_append_iter(&doc, nullptr, 0, &field);
      if (hit) {
        ++matched;
        Bytes next = doc_bytes(&doc);
        // Replacing {_id: 1, a: 2} with {a: 2} produces the same bytes, which counts as matched
        // but not modified.
        if (next != stored[*hit]) ++modified;
        stored[*hit] = next;
      } else {
        bson_t entry;
        char key[16];
        const char* k;
        // The text may be in `key` or in a constant table of libbson's, so only `k` may be used
        // afterwards.
        bson_uint32_to_string(upserted_count++, &k, key, sizeof key);
        bson_append_document_begin(&upserted, k, -1, &entry);
        // The index is the update's place in the request, while the key is the place in this list.
        // If only the third update upserts, the entry is "0" with index 2.
        BSON_APPEND_INT32(&entry, "index", static_cast<std::int32_t>(index));
        bson_iter_init_find(&id_it, &doc, "_id");
        bson_append_iter(&entry, "_id", 3, &id_it);
        bson_append_document_end(&upserted, &entry);
        stored.push_back(doc_bytes(&doc));
      }
      bson_destroy(&doc);
    }
    // Upserts count towards n, but not towards nModified.
    BSON_APPEND_INT32(reply, "n", matched + static_cast<std::int32_t>(upserted_count));
    BSON_APPEND_INT32(reply, "nModified", modified);
    if (upserted_count > 0) BSON_APPEND_ARRAY(reply, "upserted", &upserted);
    bson_destroy(&upserted);
    BSON_APPEND_DOUBLE(reply, "ok", 1);
  }

  void remove(const std::string& ns, const std::vector<Bytes>& deletes, bson_t* reply) {
    std::vector<Bytes>& stored = collections_[ns];
    std::int32_t n = 0;
    for (const Bytes& bytes : deletes) {
      bson_t order;
      bson_init_static(&order, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      auto q = sub_document(&order, "q");
      // A limit of 1 removes only the first match; 0, also used when the field is missing, removes
      // all matches.
      const std::int64_t limit = number_of(&order, "limit", 0);
      std::string error;
      // The index moves on only when nothing was erased, because an erase shifts the next document
      // into the current slot. An entry without a filter removes nothing.
      for (std::size_t i = 0; q && i < stored.size();) {
        bson_t d;
        bson_init_static(&d, reinterpret_cast<const std::uint8_t*>(stored[i].data()), stored[i].size());
        auto m = matches(&d, *q, &error);
        if (!m) return fail(reply, error, 2, "BadValue");
        if (*m) {
          stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(i));
          ++n;
          if (limit == 1) break;
        } else {
          ++i;
        }
      }
    }
    BSON_APPEND_INT32(reply, "n", n);
    BSON_APPEND_DOUBLE(reply, "ok", 1);
  }

  void drop(const std::string& ns, bson_t* reply) {
    // Erases the entry itself, so has_collection() turns false. Open cursors hold copies and can
    // still be read.
    if (collections_.erase(ns) == 0) return fail(reply, "ns not found", 26, "NamespaceNotFound");
    BSON_APPEND_UTF8(reply, "ns", ns.c_str());
    BSON_APPEND_DOUBLE(reply, "ok", 1);
  }

  // ----- reads -----

  std::optional<std::vector<Bytes>> select(const std::string& ns, const bson_t* filter, std::string* error) {
    std::vector<Bytes> out;
    auto it = collections_.find(ns);
    // Reading a collection that does not exist gives an empty result and no error; nullopt is kept
    // for a filter that matches() cannot evaluate.
    if (it == collections_.end()) return out;
    for (const Bytes& bytes : it->second) {
      bson_t d;
      bson_init_static(&d, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      std::optional<bool> m = filter != nullptr ? matches(&d, filter, error) : std::optional<bool>(true);
      if (!m) return std::nullopt;
      if (*m) out.push_back(bytes);
    }
    return out;
  }

  void find(const std::string& ns, const bson_t* body, bson_t* reply) {
    std::string error;
    auto filter = sub_document(body, "filter");
    auto docs = select(ns, filter ? static_cast<const bson_t*>(*filter) : nullptr, &error);
    if (!docs) return fail(reply, error, 2, "BadValue");
    // A negative limit counts as its absolute value, and 0 means no limit.
    const std::int64_t limit = std::abs(number_of(body, "limit", 0));
    if (limit > 0 && docs->size() > static_cast<std::size_t>(limit)) docs->resize(static_cast<std::size_t>(limit));
    // Comes after the filter, so a query may filter on a field that its projection leaves out.
    if (auto projection = sub_document(body, "projection"))
      for (Bytes& d : *docs) d = project(d, *projection);
    open_cursor(ns, std::move(*docs), number_of(body, "batchSize", 0), "firstBatch", reply);
  }

  void aggregate(const std::string& ns, const bson_t* body, bson_t* reply) {
    // Without a filter select() cannot fail, so docs holds a value throughout.
    auto docs = select(ns, nullptr, nullptr);
    auto pipeline = sub_document(body, "pipeline");
    bson_iter_t stage_it;
    if (pipeline) bson_iter_init(&stage_it, *pipeline);
    // Stages run in the order given, each replacing the list that the next one sees, so $limit
    // before $match can give a different result from $match before $limit.
    while (pipeline && bson_iter_next(&stage_it)) {
      std::uint32_t len;
      const std::uint8_t* data;
      bson_iter_document(&stage_it, &len, &data);
      bson_t stage;
      bson_init_static(&stage, data, len);
      bson_iter_t op;
      // A stage is a document whose first key names the operation.
      if (!bson_iter_init(&op, &stage) || !bson_iter_next(&op)) return fail(reply, "empty stage", 40323, "Location40323");
      const std::string name = bson_iter_key(&op);
      if (name == "$match") {
        auto filter = sub_document(&stage, "$match");
        std::vector<Bytes> kept;
        std::string error;
        for (const Bytes& bytes : *docs) {
          bson_t d;
          bson_init_static(&d, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
          auto m = matches(&d, *filter, &error);
          if (!m) return fail(reply, error, 2, "BadValue");
          if (*m) kept.push_back(bytes);
        }
        *docs = std::move(kept);
      } else if (name == "$limit") {
        const auto n = static_cast<std::size_t>(bson_iter_as_int64(&op));
        if (docs->size() > n) docs->resize(n);
      } else if (name == "$skip") {
        // Clamped to the number of documents, so skipping 10 of 3 empties the list instead of
        // running past its end.
        const auto n = std::min(docs->size(), static_cast<std::size_t>(bson_iter_as_int64(&op)));
        docs->erase(docs->begin(), docs->begin() + static_cast<std::ptrdiff_t>(n));
      } else if (name == "$project") {
        auto projection = sub_document(&stage, "$project");
        for (Bytes& d : *docs) d = project(d, *projection);
      } else if (name == "$sort") {
        auto order = sub_document(&stage, "$sort");
        bson_iter_t key_it;
        bson_iter_init(&key_it, *order);
        bson_iter_next(&key_it);
        const std::string key = bson_iter_key(&key_it);
        // 1 sorts upwards and -1 downwards. Only the first key of the $sort document is read.
        const bool descending = bson_iter_as_int64(&key_it) < 0;
        // The sort is stable, so documents with equal keys keep their earlier order in either
        // direction.
        std::stable_sort(docs->begin(), docs->end(), [&](const Bytes& a, const Bytes& b) {
          bson_t da, db;
          bson_init_static(&da, reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
          bson_init_static(&db, reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
          bson_iter_t ia, ib;
          if (!bson_iter_init_find(&ia, &da, key.c_str()) || !bson_iter_init_find(&ib, &db, key.c_str())) return false;
          auto c = compare(&ia, &ib);
          return c && (descending ? *c > 0 : *c < 0);
        });
      } else {
        return fail(reply, "Unrecognized pipeline stage name: '" + name + "'", 40324, "Location40324");
      }
    }
    std::int64_t batch = 0;
    // aggregate carries its batch size inside a "cursor" document, where find has it at the top
    // level.
    if (auto options = sub_document(body, "cursor")) batch = number_of(*options, "batchSize", 0);
    open_cursor(ns, std::move(*docs), batch, "firstBatch", reply);
  }

  // Answers with the first batch and keeps the rest under a new cursor id (0 when nothing is
  // left).
  void open_cursor(const std::string& ns, std::vector<Bytes> docs, std::int64_t batch_size, const char* field,
                   bson_t* reply) {
    Cursor cursor{ns, std::move(docs), 0};
    std::int64_t id = 0;
    bson_t batch = BSON_INITIALIZER;
    // The batch is filled before the cursor is stored, so a result that fits in one page never
    // enters the map. Five documents with a page size of 2 give 2 now, then 2 and 1 through
    // getMore.
    fill_batch(cursor, batch_size, &batch);
    if (cursor.next < cursor.docs.size()) {
      id = ++next_cursor_id_;
      cursors_[id] = std::move(cursor);
    }
    cursor_reply(ns, id, field, &batch, reply);
    bson_destroy(&batch);
  }

  void fill_batch(Cursor& cursor, std::int64_t batch_size, bson_t* batch) {
    std::size_t n = options_.page_size;
    // The client can only make a batch smaller: with a page size of 2, a request for 100 still
    // gives 2 and a request for 1 gives 1. Zero or less means no preference.
    if (batch_size > 0) n = std::min(n, static_cast<std::size_t>(batch_size));
    // Array keys start again at 0 in each batch, while cursor.next carries on from where the last
    // one stopped.
    for (std::uint32_t i = 0; i < n && cursor.next < cursor.docs.size(); ++i, ++cursor.next) {
      const Bytes& bytes = cursor.docs[cursor.next];
      bson_t d;
      bson_init_static(&d, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      char key[16];
      const char* k;
      bson_uint32_to_string(i, &k, key, sizeof key);
      bson_append_document(batch, k, -1, &d);
    }
  }

  static void cursor_reply(const std::string& ns, std::int64_t id, const char* field, const bson_t* batch,
                           bson_t* reply) {
    bson_t cursor;
    BSON_APPEND_DOCUMENT_BEGIN(reply, "cursor", &cursor);
    BSON_APPEND_ARRAY(&cursor, field, batch);
    // An id of 0 tells the client that the result is complete and no getMore is needed.
    BSON_APPEND_INT64(&cursor, "id", id);
    BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
    bson_append_document_end(reply, &cursor);
    BSON_APPEND_DOUBLE(reply, "ok", 1);
  }

  void get_more(const std::string& db, const bson_t* body, bson_t* reply) {
    bson_iter_t it;
    bson_iter_init_find(&it, body, "getMore");
    const std::int64_t id = bson_iter_as_int64(&it);
    auto found = cursors_.find(id);
    // The forced failure leaves the cursor in the map and gives the same answer as an unknown id.
    if (fail_get_more_ || found == cursors_.end())
      return fail(reply, "cursor id " + std::to_string(id) + " not found", 43, "CursorNotFound");
    Cursor& cursor = found->second;
    bson_t batch = BSON_INITIALIZER;
    fill_batch(cursor, number_of(body, "batchSize", 0), &batch);
    // Copied out before the erase below, which destroys the cursor that `cursor` refers to.
    const std::string ns = cursor.ns.empty() ? db + "." + text_of(body, "collection") : cursor.ns;
    // Checked right after filling, so the batch with the last document already carries id 0 and no
    // empty batch follows.
    const bool done = cursor.next >= cursor.docs.size();
    if (done) cursors_.erase(found);
    cursor_reply(ns, done ? 0 : id, "nextBatch", &batch, reply);
    bson_destroy(&batch);
  }

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it without taking the mutex.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards the containers below, next_cursor_id_ and inserted_. It is mutable so that const
  // accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::set<int> open_fds_;
  // Atomic because connection threads build their reply frames after the mutex has been released.
  std::atomic<std::int32_t> next_request_id_{0};
  // Keyed by "database.collection"; each vector keeps insertion order.
  std::map<std::string, std::vector<Bytes>> collections_;
  std::map<std::int64_t, Cursor> cursors_;
  // Incremented before use, so the first cursor is 1001 and none gets 0, the value for a finished
  // result.
  std::int64_t next_cursor_id_ = 1000;
  std::vector<std::string> commands_;
  std::map<std::string, std::string> last_bodies_;
  // Set from the test's thread without the mutex, hence atomic; nothing resets it.
  std::atomic<bool> fail_get_more_{false};
  std::size_t inserted_ = 0;
};

}  // namespace sorbel::testing_peers
