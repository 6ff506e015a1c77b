#include "engine/connectors/databases/arrow/frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace sorbel::arrow_frames {

namespace {

constexpr std::uint64_t kNullBuffer = ~std::uint64_t{0};
constexpr std::size_t kBufferAlign = 16;

// ---- Layouts ----

enum class Layout { Null, Validity, Fixed, Bits, Binary32, Binary64, List32, List64, FixedList, Struct, Unsupported };

struct TypeLayout {
  Layout layout = Layout::Unsupported;
  std::size_t width = 0;  // bytes per value of Fixed
};

TypeLayout layout_of(std::string_view f) {
  auto fixed = [](std::size_t w) { return TypeLayout{Layout::Fixed, w}; };
  if (f == "n") return {Layout::Null, 0};
  if (f == "b") return {Layout::Bits, 0};
  if (f == "c" || f == "C") return fixed(1);
  if (f == "s" || f == "S" || f == "e") return fixed(2);
  if (f == "i" || f == "I" || f == "f" || f == "tdD" || f == "tts" || f == "ttm" || f == "tiM") return fixed(4);
  if (f == "l" || f == "L" || f == "g" || f == "tdm" || f == "ttu" || f == "ttn" || f == "tiD") return fixed(8);
  if (f == "tin") return fixed(16);
  if (f.starts_with("ts") && f.size() >= 4 && f[3] == ':') return fixed(8);
  if (f.starts_with("tD") && f.size() == 3) return fixed(8);
  if (f.starts_with("d:")) return fixed(f.ends_with(",256") ? 32 : (f.ends_with(",64") ? 8 : (f.ends_with(",32") ? 4 : 16)));
  if (f.starts_with("w:")) {
    long n = std::strtol(std::string(f.substr(2)).c_str(), nullptr, 10);
    return n > 0 ? fixed(static_cast<std::size_t>(n)) : TypeLayout{};
  }
  if (f == "u" || f == "z") return {Layout::Binary32, 0};
  if (f == "U" || f == "Z") return {Layout::Binary64, 0};
  if (f == "+l" || f == "+m") return {Layout::List32, 0};
  if (f == "+L") return {Layout::List64, 0};
  if (f.starts_with("+w:")) return {Layout::FixedList, 0};
  if (f == "+s") return {Layout::Struct, 0};
  return {};
}

std::int64_t expected_buffers(Layout l) {
  switch (l) {
    case Layout::Null: return 0;
    case Layout::FixedList:
    case Layout::Struct: return 1;
    case Layout::Fixed:
    case Layout::Bits:
    case Layout::List32:
    case Layout::List64: return 2;
    case Layout::Binary32:
    case Layout::Binary64: return 3;
    default: return -1;
  }
}

std::string column_name(const ArrowSchema& s) { return s.name != nullptr ? s.name : ""; }

std::string unsupported_text(const ArrowSchema& s) {
  return "column '" + column_name(s) + "' has the Arrow type '" + (s.format ? s.format : "") +
         "', which cannot be handed over";
}

// ---- Writing ----

struct Writer {
  std::string& out;
  std::size_t payload_start;

  void u64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out.append(b, 8);
  }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void text(const char* t) {
    if (t == nullptr) {
      u64(kNullBuffer);
      return;
    }
    const std::size_t n = std::strlen(t);
    u64(n);
    out.append(t, n);
  }
  void bytes(const void* p, std::size_t n) {
    const std::size_t rel = out.size() - payload_start;
    const std::size_t pad = (kBufferAlign - rel % kBufferAlign) % kBufferAlign;
    out.append(pad, '\0');
    if (n > 0) out.append(static_cast<const char*>(p), n);
  }
};

// The metadata block of the C interface: int32 count, then per pair int32 length and bytes of
// the key, then of the value.
std::size_t metadata_size(const char* md) {
  if (md == nullptr) return 0;
  auto i32 = [](const char* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  std::size_t at = 0;
  const std::int32_t count = i32(md);
  at += 4;
  for (std::int32_t i = 0; i < count; ++i) {
    at += 4 + static_cast<std::size_t>(i32(md + at));
    at += 4 + static_cast<std::size_t>(i32(md + at));
  }
  return at;
}

void write_schema(Writer& w, const ArrowSchema& s) {
  w.text(s.format);
  w.text(s.name);
  const std::size_t md = metadata_size(s.metadata);
  if (s.metadata == nullptr) {
    w.u64(kNullBuffer);
  } else {
    w.u64(md);
    w.out.append(s.metadata, md);
  }
  w.i64(s.flags);
  w.i64(s.n_children);
  for (std::int64_t i = 0; i < s.n_children; ++i) write_schema(w, *s.children[i]);
  w.u64(s.dictionary != nullptr ? 1 : 0);
  if (s.dictionary != nullptr) write_schema(w, *s.dictionary);
}

std::expected<void, std::string> check_schema(const ArrowSchema& s) {
  if (s.format == nullptr) return std::unexpected("a column has no Arrow type");
  if (s.dictionary != nullptr) {
    // The array is the index column; its values live in the dictionary.
    const TypeLayout idx = layout_of(s.format);
    if (idx.layout != Layout::Fixed) return std::unexpected(unsupported_text(s));
    return check_schema(*s.dictionary);
  }
  const TypeLayout t = layout_of(s.format);
  if (t.layout == Layout::Unsupported) return std::unexpected(unsupported_text(s));
  for (std::int64_t i = 0; i < s.n_children; ++i)
    if (auto r = check_schema(*s.children[i]); !r) return r;
  return {};
}

std::expected<void, std::string> write_array(Writer& w, const ArrowSchema& s, const ArrowArray& a) {
  const TypeLayout t = layout_of(s.format);
  if (a.n_buffers != expected_buffers(t.layout) || a.n_children != s.n_children)
    return std::unexpected("column '" + column_name(s) + "' does not match its Arrow type '" + s.format + "'");
  w.i64(a.length);
  w.i64(a.null_count);
  w.i64(a.offset);
  w.i64(a.n_buffers);
  w.i64(a.n_children);
  w.u64(a.dictionary != nullptr ? 1 : 0);
  const std::uint64_t slots = static_cast<std::uint64_t>(a.offset + a.length);
  for (std::int64_t i = 0; i < a.n_buffers; ++i) {
    const void* buf = a.buffers[i];
    if (buf == nullptr) {
      w.u64(kNullBuffer);
      continue;
    }
    std::uint64_t size = 0;
    if (i == 0) {
      size = (slots + 7) / 8;
    } else {
      switch (t.layout) {
        case Layout::Fixed: size = slots * t.width; break;
        case Layout::Bits: size = (slots + 7) / 8; break;
        case Layout::List32:
        case Layout::Binary32:
          if (i == 1) {
            size = (slots + 1) * 4;
          } else {
            std::int32_t end = 0;
            if (a.buffers[1] != nullptr) std::memcpy(&end, static_cast<const char*>(a.buffers[1]) + 4 * slots, 4);
            size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
          }
          break;
        case Layout::List64:
        case Layout::Binary64:
          if (i == 1) {
            size = (slots + 1) * 8;
          } else {
            std::int64_t end = 0;
            if (a.buffers[1] != nullptr) std::memcpy(&end, static_cast<const char*>(a.buffers[1]) + 8 * slots, 8);
            size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
          }
          break;
        default: break;
      }
    }
    w.u64(size);
    w.bytes(buf, size);
  }
  for (std::int64_t i = 0; i < a.n_children; ++i)
    if (auto r = write_array(w, *s.children[i], *a.children[i]); !r) return r;
  if (a.dictionary != nullptr) {
    if (s.dictionary == nullptr) return std::unexpected("column '" + column_name(s) + "' has a dictionary its type does not declare");
    if (auto r = write_array(w, *s.dictionary, *a.dictionary); !r) return r;
  }
  return {};
}

// A frame's header now, its length filled in when the payload is complete.
std::size_t begin_frame(std::string& out, FrameKind kind) {
  out.push_back(static_cast<char>(kind));
  out.append(8, '\0');
  return out.size();
}

void end_frame(std::string& out, std::size_t payload_start) {
  std::uint64_t n = out.size() - payload_start;
  for (int i = 0; i < 8; ++i) out[payload_start - 8 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
}

// ---- Reading ----

struct Reader {
  const FramePayload& payload;
  std::size_t at = 0;
  bool failed = false;

  const char* base() const { return reinterpret_cast<const char*>(payload.bytes.get()); }
  std::uint64_t u64() {
    if (payload.size - at < 8) {
      failed = true;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(base()[at + i])) << (8 * i);
    at += 8;
    return v;
  }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  // A span of `n` bytes, aligned when `align`; null when the payload is too short.
  const char* span(std::uint64_t n, bool align) {
    if (align) at += (kBufferAlign - at % kBufferAlign) % kBufferAlign;
    if (at > payload.size || payload.size - at < n) {
      failed = true;
      return nullptr;
    }
    const char* p = base() + at;
    at += n;
    return p;
  }
};

// What a decoded schema node owns.
struct SchemaOwner {
  std::string format, name, metadata;
  bool has_name = false, has_metadata = false;
  std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* own = static_cast<SchemaOwner*>(s->private_data);
  for (ArrowSchema* c : own->children) {
    if (c->release) c->release(c);
    delete c;
  }
  if (s->dictionary != nullptr) {
    if (s->dictionary->release) s->dictionary->release(s->dictionary);
    delete s->dictionary;
  }
  delete own;
  s->release = nullptr;
}

void fill_schema(ArrowSchema* out, SchemaOwner* own, std::int64_t flags, ArrowSchema* dictionary) {
  out->format = own->format.c_str();
  out->name = own->has_name ? own->name.c_str() : nullptr;
  out->metadata = own->has_metadata ? own->metadata.data() : nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(own->children.size());
  out->children = own->children.empty() ? nullptr : own->children.data();
  out->dictionary = dictionary;
  out->release = release_schema;
  out->private_data = own;
}

bool read_text(Reader& r, std::string& into, bool& present) {
  const std::uint64_t n = r.u64();
  if (r.failed) return false;
  present = n != kNullBuffer;
  if (!present) return true;
  const char* p = r.span(n, false);
  if (p == nullptr) return false;
  into.assign(p, n);
  return true;
}

bool read_schema(Reader& r, ArrowSchema* out, int depth) {
  if (depth > 64) return false;
  auto own = std::make_unique<SchemaOwner>();
  bool has_format = false;
  if (!read_text(r, own->format, has_format) || !has_format) return false;
  if (!read_text(r, own->name, own->has_name)) return false;
  if (!read_text(r, own->metadata, own->has_metadata)) return false;
  const std::int64_t flags = r.i64();
  const std::uint64_t n = r.u64();
  if (r.failed || n > 100000) return false;
  bool ok = true;
  for (std::uint64_t i = 0; i < n && ok; ++i) {
    auto* c = new ArrowSchema{};
    own->children.push_back(c);
    ok = read_schema(r, c, depth + 1);
  }
  ArrowSchema* dictionary = nullptr;
  if (ok) {
    const std::uint64_t has_dict = r.u64();
    if (r.failed) ok = false;
    if (ok && has_dict == 1) {
      dictionary = new ArrowSchema{};
      ok = read_schema(r, dictionary, depth + 1);
    }
  }
  SchemaOwner* raw = own.release();
  fill_schema(out, raw, flags, dictionary);
  if (!ok) {
    release_schema(out);
    return false;
  }
  return true;
}

struct ArrayOwner {
  std::shared_ptr<std::byte[]> payload;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  auto* own = static_cast<ArrayOwner*>(a->private_data);
  for (ArrowArray* c : own->children) {
    if (c->release) c->release(c);
    delete c;
  }
  if (own->dictionary != nullptr) {
    if (own->dictionary->release) own->dictionary->release(own->dictionary);
    delete own->dictionary;
  }
  delete own;
  a->release = nullptr;
}

bool read_array(Reader& r, const ArrowSchema& s, ArrowArray* out, int depth) {
  if (depth > 64) return false;
  auto own = std::make_unique<ArrayOwner>();
  own->payload = r.payload.bytes;
  const std::int64_t length = r.i64(), null_count = r.i64(), offset = r.i64();
  const std::int64_t n_buffers = r.i64(), n_children = r.i64();
  const std::uint64_t has_dict = r.u64();
  if (r.failed || length < 0 || offset < 0 || n_buffers < 0 || n_buffers > 3 || n_children != s.n_children ||
      (has_dict == 1) != (s.dictionary != nullptr))
    return false;
  for (std::int64_t i = 0; i < n_buffers; ++i) {
    const std::uint64_t size = r.u64();
    if (r.failed) return false;
    if (size == kNullBuffer) {
      own->buffers.push_back(nullptr);
      continue;
    }
    const char* p = r.span(size, true);
    if (p == nullptr) return false;
    own->buffers.push_back(p);
  }
  bool ok = true;
  for (std::int64_t i = 0; i < n_children && ok; ++i) {
    auto* c = new ArrowArray{};
    own->children.push_back(c);
    ok = read_array(r, *s.children[i], c, depth + 1);
  }
  if (ok && has_dict == 1) {
    own->dictionary = new ArrowArray{};
    ok = read_array(r, *s.dictionary, own->dictionary, depth + 1);
  }
  ArrayOwner* raw = own.release();
  out->length = length;
  out->null_count = null_count;
  out->offset = offset;
  out->n_buffers = n_buffers;
  out->n_children = n_children;
  out->buffers = raw->buffers.empty() ? nullptr : raw->buffers.data();
  out->children = raw->children.empty() ? nullptr : raw->children.data();
  out->dictionary = raw->dictionary;
  out->release = release_array;
  out->private_data = raw;
  if (!ok) {
    release_array(out);
    return false;
  }
  return true;
}

bool read_all(int fd, void* into, std::size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::expected<void, std::string> append_schema_frame(const ArrowSchema& schema, std::string& out) {
  if (auto r = check_schema(schema); !r) return r;
  const std::size_t start = begin_frame(out, FrameKind::Schema);
  Writer w{out, start};
  write_schema(w, schema);
  end_frame(out, start);
  return {};
}

std::expected<void, std::string> append_batch_frame(const ArrowSchema& schema, const ArrowArray& batch,
                                                    std::string& out) {
  const std::size_t mark = out.size();
  const std::size_t start = begin_frame(out, FrameKind::Batch);
  Writer w{out, start};
  if (auto r = write_array(w, schema, batch); !r) {
    out.resize(mark);
    return r;
  }
  end_frame(out, start);
  return {};
}

void append_end_frame(std::string& out) { end_frame(out, begin_frame(out, FrameKind::End)); }

void append_abort_frame(std::string_view reason, std::string& out) {
  const std::size_t start = begin_frame(out, FrameKind::Abort);
  out.append(reason);
  end_frame(out, start);
}

std::expected<Frame, std::string> read_frame(int fd, std::size_t max_payload) {
  unsigned char head[kFrameHeaderBytes];
  if (!read_all(fd, head, sizeof head)) return std::unexpected("the batch stream ended inside a frame");
  const char kind = static_cast<char>(head[0]);
  if (kind != 'S' && kind != 'B' && kind != 'E' && kind != 'X')
    return std::unexpected("the batch stream holds an unknown frame");
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(head[1 + i]) << (8 * i);
  if (n > max_payload) return std::unexpected("a frame of the batch stream is larger than the limit");
  Frame frame;
  frame.kind = static_cast<FrameKind>(kind);
  const std::size_t alloc = (static_cast<std::size_t>(n) + 63) / 64 * 64 + 64;
  auto* raw = static_cast<std::byte*>(std::aligned_alloc(64, alloc));
  if (raw == nullptr) return std::unexpected("out of memory for a frame of the batch stream");
  frame.payload.bytes = std::shared_ptr<std::byte[]>(raw, [](std::byte* p) { std::free(p); });
  frame.payload.size = static_cast<std::size_t>(n);
  if (n > 0 && !read_all(fd, raw, static_cast<std::size_t>(n))) return std::unexpected("the batch stream ended inside a frame");
  return frame;
}

std::expected<void, std::string> decode_schema(const FramePayload& payload, ArrowSchema* out) {
  Reader r{payload};
  *out = ArrowSchema{};
  if (!read_schema(r, out, 0)) return std::unexpected("a schema frame does not read");
  return {};
}

std::expected<void, std::string> decode_batch(const ArrowSchema& schema, const FramePayload& payload,
                                              ArrowArray* out) {
  Reader r{payload};
  *out = ArrowArray{};
  if (!read_array(r, schema, out, 0)) return std::unexpected("a batch frame does not read");
  return {};
}

void copy_schema(const ArrowSchema& in, ArrowSchema* out) {
  auto own = new SchemaOwner{};
  own->format = in.format ? in.format : "";
  own->has_name = in.name != nullptr;
  if (own->has_name) own->name = in.name;
  own->has_metadata = in.metadata != nullptr;
  if (own->has_metadata) own->metadata.assign(in.metadata, metadata_size(in.metadata));
  for (std::int64_t i = 0; i < in.n_children; ++i) {
    auto* c = new ArrowSchema{};
    copy_schema(*in.children[i], c);
    own->children.push_back(c);
  }
  ArrowSchema* dictionary = nullptr;
  if (in.dictionary != nullptr) {
    dictionary = new ArrowSchema{};
    copy_schema(*in.dictionary, dictionary);
  }
  fill_schema(out, own, in.flags, dictionary);
}

}  // namespace sorbel::arrow_frames
