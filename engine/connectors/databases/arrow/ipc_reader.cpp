/*
 * Turns Arrow IPC messages into the structs of the Arrow C data interface, and refuses malformed
 * or unsupported input with an error text. A schema message becomes an IpcSchema, which holds an
 * owned ArrowSchema and, in parallel, a tree of column layouts. That tree steers the reading of a
 * record batch, whose own header carries only flat lists of nodes and buffers, so the schema has
 * to be read first. The arrays point into the message body, or into one aligned copy of it, and
 * share its ownership. Splitting a byte stream into messages is a separate step that builds no
 * arrays.
 */
#include "engine/connectors/databases/arrow/ipc_reader.h"

#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "arrow_ipc_generated.h"

namespace sorbel::arrow_ipc {

namespace fb = org::apache::arrow::flatbuf;

namespace {

// Columns inside columns: deeper than this is refused before the reader recurses.
constexpr int kMaxNesting = 48;
// The most rows one array may claim. Lengths of null columns are backed by no bytes at all, so
// without a cap a few bytes of header could make a reader produce billions of rows.
constexpr std::int64_t kMaxArrayLength = std::numeric_limits<std::int32_t>::max();
// Flatbuffers cannot address more, and its verifier asserts on a larger buffer.
constexpr std::size_t kMaxHeaderBytes = std::size_t{1} << 30;

// What a zero-length buffer points at: a present, zeroed block, so that a reader of an empty
// offsets buffer finds the offset 0 and no reader ever gets a null data pointer.
alignas(64) const std::uint8_t kZeros[64] = {};

// How a column's bytes are arranged, which is all the batch reader needs to know: several Arrow
// types share one layout. Int, float, decimal and time types are Fixed, for instance, and a map is
// List32 because it is stored as a list of key/value structs.
enum class Layout { Null, Fixed, Bits, Binary32, Binary64, List32, List64, FixedList, Struct };

// One node per column, with children in schema order. The batch reader walks this tree depth
// first, so its shape and order decide which node and buffer of a batch go to which column.
struct FieldLayout {
  Layout layout = Layout::Null;
  std::int64_t width = 0;  // bytes per value (Fixed) or values per list (FixedList)
  std::string name;
  std::vector<FieldLayout> children;
};

// The number of buffers the layout takes from the message, the validity bitmap included. Binary32
// has bitmap, offsets and data, so 3; List32 has bitmap and offsets, so 2, as its values belong to
// the child. A wrong count here would shift the buffers of the columns after it.
int buffer_count(Layout l) {
  switch (l) {
    case Layout::Null: return 0;
    case Layout::FixedList:
    case Layout::Struct: return 1;
    case Layout::Binary32:
    case Layout::Binary64: return 3;
    default: return 2;
  }
}

// ---- Owned C schemas ----

struct SchemaOwner {
  // The C schema's format, name and metadata pointers point into these strings, so they must not
  // change once the pointers are taken.
  std::string format, name, metadata;
  std::vector<ArrowSchema*> children;
};

// Frees the children first, then the owner that holds the strings. It walks the owner's child list
// rather than `s->children`, so it also works on a schema that was only partly built.
void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* own = static_cast<SchemaOwner*>(s->private_data);
  for (ArrowSchema* child : own->children) {
    // A child whose release is null was either never filled or has been moved out by a consumer;
    // only its struct is left to delete.
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete own;
  // A null release marks the struct as released under the C interface, and makes a second call
  // return at the first check.
  s->release = nullptr;
}

// The C interface's metadata block: int32 pair count, then per pair int32 length and bytes of
// the key, then of the value.
std::string c_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  std::string out;
  // No pairs gives an empty string, which the callers turn into a null metadata pointer.
  if (kvs == nullptr || kvs->size() == 0) return out;
  auto put_i32 = [&](std::int32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
  };
  auto put_text = [&](const flatbuffers::String* t) {
    // A missing key or value is written as length 0, so the pairs stay in step. One pair "k" =
    // "ab" takes 4 bytes for the count, 4 + 1 for the key and 4 + 2 for the value, 15 in all.
    put_i32(t != nullptr ? static_cast<std::int32_t>(t->size()) : 0);
    if (t != nullptr) out.append(t->data(), t->size());
  };
  put_i32(static_cast<std::int32_t>(kvs->size()));
  for (const fb::KeyValue* kv : *kvs) {
    put_text(kv->key());
    put_text(kv->value());
  }
  return out;
}

char time_unit_letter(fb::TimeUnit unit) {
  switch (unit) {
    case fb::TimeUnit_SECOND: return 's';
    case fb::TimeUnit_MILLISECOND: return 'm';
    case fb::TimeUnit_MICROSECOND: return 'u';
    case fb::TimeUnit_NANOSECOND: return 'n';
  }
  // A unit outside the four known ones gives '?', which the Timestamp and Duration branches turn
  // into a refusal.
  return '?';
}

std::string quoted_column(std::string_view name) { return "'" + std::string(name) + "'"; }

// The C format and layout of one field's type; children are read by the caller.
std::expected<void, std::string> type_of(const fb::Field& field, std::string_view path, std::string& format,
                                         FieldLayout& layout) {
  auto refuse = [&](std::string_view what) {
    return std::unexpected(fmt::format("column {} has the type {}, which is not supported", quoted_column(path), what));
  };
  // For types with a constant number of bytes per value. The width must match the format string:
  // the batch reader checks the buffer's size with the width, while a consumer reads values by the
  // format.
  auto fixed = [&](std::string f, std::int64_t width) {
    format = std::move(f);
    layout.layout = Layout::Fixed;
    layout.width = width;
  };
  // Every type is a table, so the union's value must be present whatever its kind.
  if (field.type_type() != fb::Type_NONE && field.type() == nullptr)
    return std::unexpected(fmt::format("column {} names a type but does not describe it", quoted_column(path)));
  switch (field.type_type()) {
    case fb::Type_Null:
      format = "n";
      layout.layout = Layout::Null;
      return {};
    case fb::Type_Bool:
      format = "b";
      layout.layout = Layout::Bits;
      return {};
    case fb::Type_Int: {
      const fb::Int* t = field.type_as_Int();
      const bool s = t->is_signed();
      switch (t->bit_width()) {
        case 8: fixed(s ? "c" : "C", 1); return {};
        case 16: fixed(s ? "s" : "S", 2); return {};
        case 32: fixed(s ? "i" : "I", 4); return {};
        case 64: fixed(s ? "l" : "L", 8); return {};
        default: return refuse(fmt::format("Int({} bits)", t->bit_width()));
      }
    }
    case fb::Type_FloatingPoint:
      switch (field.type_as_FloatingPoint()->precision()) {
        case fb::Precision_HALF: fixed("e", 2); return {};
        case fb::Precision_SINGLE: fixed("f", 4); return {};
        case fb::Precision_DOUBLE: fixed("g", 8); return {};
      }
      return refuse("FloatingPoint of an unknown precision");
    case fb::Type_Decimal: {
      const fb::Decimal* t = field.type_as_Decimal();
      const int bits = t->bit_width();
      // The width is checked here because it becomes the bytes per value below.
      if ((bits != 32 && bits != 64 && bits != 128 && bits != 256) || t->precision() <= 0)
        return refuse(fmt::format("Decimal({}, {}, {} bits)", t->precision(), t->scale(), bits));
      // The C format leaves the bit width out for 128 bits only. Precision 10 and scale 2 give
      // "d:10,2" with 16 bytes per value at 128 bits, but "d:10,2,64" with 8 bytes at 64 bits.
      fixed(bits == 128 ? fmt::format("d:{},{}", t->precision(), t->scale())
                        : fmt::format("d:{},{},{}", t->precision(), t->scale(), bits),
            bits / 8);
      return {};
    }
    case fb::Type_Date:
      if (field.type_as_Date()->unit() == fb::DateUnit_DAY)
        fixed("tdD", 4);
      else
        fixed("tdm", 8);
      return {};
    case fb::Type_Time: {
      const fb::Time* t = field.type_as_Time();
      const fb::TimeUnit u = t->unit();
      // Seconds and milliseconds are stored in 32 bits, microseconds and nanoseconds in 64. The C
      // format names only the unit, so a header that states the other width has to be refused: a
      // consumer would read values of the wrong size.
      const bool narrow = u == fb::TimeUnit_SECOND || u == fb::TimeUnit_MILLISECOND;
      if (t->bit_width() != (narrow ? 32 : 64))
        return refuse(fmt::format("Time({}, {} bits)", time_unit_letter(u), t->bit_width()));
      fixed(std::string("tt") + time_unit_letter(u), narrow ? 4 : 8);
      return {};
    }
    case fb::Type_Timestamp: {
      const fb::Timestamp* t = field.type_as_Timestamp();
      const std::string zone = t->timezone() != nullptr ? t->timezone()->str() : "";
      if (time_unit_letter(t->unit()) == '?') return refuse("Timestamp of an unknown unit");
      // The colon is written even without a time zone: microseconds give "tsu:" with no zone and
      // "tsu:UTC" with UTC.
      fixed(std::string("ts") + time_unit_letter(t->unit()) + ":" + zone, 8);
      return {};
    }
    case fb::Type_Duration:
      if (time_unit_letter(field.type_as_Duration()->unit()) == '?') return refuse("Duration of an unknown unit");
      fixed(std::string("tD") + time_unit_letter(field.type_as_Duration()->unit()), 8);
      return {};
    case fb::Type_Interval:
      switch (field.type_as_Interval()->unit()) {
        case fb::IntervalUnit_YEAR_MONTH: fixed("tiM", 4); return {};
        case fb::IntervalUnit_DAY_TIME: fixed("tiD", 8); return {};
        // Two 32-bit numbers, months and days, followed by 64-bit nanoseconds: 4 + 4 + 8 bytes.
        case fb::IntervalUnit_MONTH_DAY_NANO: fixed("tin", 16); return {};
      }
      return refuse("Interval of an unknown unit");
    case fb::Type_FixedSizeBinary: {
      const int width = field.type_as_FixedSizeBinary()->byte_width();
      if (width <= 0) return refuse(fmt::format("FixedSizeBinary({})", width));
      fixed(fmt::format("w:{}", width), width);
      return {};
    }
    case fb::Type_Utf8:
      format = "u";
      layout.layout = Layout::Binary32;
      return {};
    case fb::Type_Binary:
      format = "z";
      layout.layout = Layout::Binary32;
      return {};
    case fb::Type_LargeUtf8:
      format = "U";
      layout.layout = Layout::Binary64;
      return {};
    case fb::Type_LargeBinary:
      format = "Z";
      layout.layout = Layout::Binary64;
      return {};
    case fb::Type_List:
      format = "+l";
      layout.layout = Layout::List32;
      return {};
    case fb::Type_LargeList:
      format = "+L";
      layout.layout = Layout::List64;
      return {};
    case fb::Type_Map:
      format = "+m";
      // A map has the offsets of a 32-bit list; its single child is the struct of keys and values,
      // whose shape read_field checks.
      layout.layout = Layout::List32;
      return {};
    case fb::Type_FixedSizeList: {
      const int size = field.type_as_FixedSizeList()->list_size();
      if (size <= 0) return refuse(fmt::format("FixedSizeList({})", size));
      format = fmt::format("+w:{}", size);
      layout.layout = Layout::FixedList;
      // Values per list, not bytes: the values themselves are in the child column.
      layout.width = size;
      return {};
    }
    case fb::Type_Struct_:
      format = "+s";
      layout.layout = Layout::Struct;
      return {};
    case fb::Type_Union: return refuse("Union");
    case fb::Type_RunEndEncoded: return refuse("RunEndEncoded");
    case fb::Type_BinaryView: return refuse("BinaryView");
    case fb::Type_Utf8View: return refuse("Utf8View");
    case fb::Type_ListView: return refuse("ListView");
    case fb::Type_LargeListView: return refuse("LargeListView");
    case fb::Type_NONE: return std::unexpected(fmt::format("column {} has no type", quoted_column(path)));
  }
  // Reached by a type number that has no case above, such as one from a newer writer.
  return refuse(fmt::format("number {}", static_cast<int>(field.type_type())));
}

// One field into `out` (an owned C schema) and `layout`.
std::expected<void, std::string> read_field(const fb::Field& field, const std::string& parent, int depth,
                                            ArrowSchema* out, FieldLayout& layout) {
  const std::string name = field.name() != nullptr ? field.name()->str() : "";
  // Errors name the whole path, so a child "b" of column "a" is reported as 'a.b'.
  const std::string path = parent.empty() ? name : parent + "." + name;
  // Top-level columns start at depth 1, so depth 48 is still read and 49 is refused. The check
  // comes before the recursion below and so bounds it, as well as the later recursions over the
  // finished schema.
  if (depth > kMaxNesting) return std::unexpected(fmt::format("column {} is nested too deeply", quoted_column(path)));
  if (field.dictionary() != nullptr)
    return std::unexpected(fmt::format("column {} is dictionary-encoded, which is not supported", quoted_column(path)));
  auto own = std::make_unique<SchemaOwner>();
  own->name = name;
  layout.name = name;
  if (auto r = type_of(field, path, own->format, layout); !r) return r;
  own->metadata = c_metadata(field.custom_metadata());

  const auto* kids = field.children();
  const std::size_t n = kids != nullptr ? kids->size() : 0;
  const bool nested = layout.layout == Layout::List32 || layout.layout == Layout::List64 ||
                      layout.layout == Layout::FixedList || layout.layout == Layout::Struct;
  // A leaf type must have no children and a list type must have some. A struct is exempt because a
  // struct without fields is valid.
  if (nested != (n > 0) && layout.layout != Layout::Struct)
    return std::unexpected(fmt::format("column {} has {} child columns, which its type {} does not take", quoted_column(path), n,
                                       own->format));
  // The batch reader takes child 0 of a list without looking, so exactly one child must be ensured
  // here.
  if ((layout.layout == Layout::List32 || layout.layout == Layout::List64 || layout.layout == Layout::FixedList) && n != 1)
    return std::unexpected(fmt::format("column {} must have one child column, not {}", quoted_column(path), n));

  std::int64_t flags = field.nullable() ? ARROW_FLAG_NULLABLE : 0;
  if (field.type_type() == fb::Type_Map) {
    // A map has the List32 layout, so the check above has already made sure that `kids` is present
    // and holds one entry.
    const fb::Field* entries = kids->Get(0);
    if (entries->type_type() != fb::Type_Struct_ || entries->children() == nullptr || entries->children()->size() != 2)
      return std::unexpected(fmt::format("column {} is a map whose entries are not key and value", quoted_column(path)));
    if (field.type_as_Map()->keys_sorted()) flags |= ARROW_FLAG_MAP_KEYS_SORTED;
  }

  std::memset(out, 0, sizeof(ArrowSchema));
  // From here on `out` owns everything through its release callback, so a failure in a later child
  // can undo the whole column with one call. Before this point `out` is untouched and the
  // unique_ptr does the cleaning.
  out->release = release_schema;
  SchemaOwner* o = own.release();
  out->private_data = o;
  out->flags = flags;
  // Sized before the loop, as each child fills its element through a reference that a growing
  // vector would invalidate.
  layout.children.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Zeroed, so its release is null until its own read_field has set it. The child is listed with
    // the owner before it is read, so a failed one is still deleted.
    auto* child = new ArrowSchema{};
    o->children.push_back(child);
    if (auto r = read_field(*kids->Get(static_cast<flatbuffers::uoffset_t>(i)), path, depth + 1, child, layout.children[i]);
        !r) {
      release_schema(out);
      return r;
    }
  }
  // The pointers are taken last: the strings no longer change, and the child vector has had its
  // last push_back, which could otherwise have moved its storage.
  out->format = o->format.c_str();
  out->name = o->name.c_str();
  out->metadata = o->metadata.empty() ? nullptr : o->metadata.data();
  out->n_children = static_cast<std::int64_t>(n);
  out->children = o->children.empty() ? nullptr : o->children.data();
  return {};
}

// Compares format, name, flags and children, in order. Widths, time zones and decimal scales are
// part of the format text, so they count too; metadata does not. Nullability and sorted map keys
// count through the flags.
bool same_c_schema(const ArrowSchema& a, const ArrowSchema& b) {
  if (std::strcmp(a.format, b.format) != 0) return false;
  if (std::strcmp(a.name != nullptr ? a.name : "", b.name != nullptr ? b.name : "") != 0) return false;
  if (a.flags != b.flags || a.n_children != b.n_children) return false;
  for (std::int64_t i = 0; i < a.n_children; ++i)
    if (!same_c_schema(*a.children[i], *b.children[i])) return false;
  return true;
}

// ---- Messages ----

// A header as a verified Message. The header is copied when it is not aligned for the
// flatbuffer's 8-byte fields; `storage` then holds the copy.
std::expected<const fb::Message*, std::string> verified_message(std::string_view header, std::string& storage) {
  // The returned Message points into `header`, or into `storage` when a copy was needed, so both
  // must outlive its use. That is why each caller declares `storage` beside the result.
  if (header.empty()) return std::unexpected("the message header is empty");
  if (header.size() >= kMaxHeaderBytes)
    return std::unexpected(fmt::format("the message header of {} bytes is too large", header.size()));
  const char* data = header.data();
  if (reinterpret_cast<std::uintptr_t>(data) % 8 != 0) {
    storage.assign(header);
    data = storage.data();
  }
  // The verifier checks that offsets and sizes stay inside the header, which the field accessors
  // rely on. It knows nothing of the message body, so buffer places are checked separately in
  // BatchReader.
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(data), header.size());
  if (!fb::VerifyMessageBuffer(verifier)) return std::unexpected("the message header is not a valid Arrow IPC message");
  const fb::Message* m = fb::GetMessage(data);
  // The enum counts from 0, so V4 has the value 3, and the text adds 1: a V3 message has the value
  // 2 and is reported as 3.
  if (m->version() < fb::MetadataVersion_V4)
    return std::unexpected(fmt::format("the message has the format version {}, older than this reader reads (V4)",
                                       static_cast<int>(m->version()) + 1));
  return m;
}

}  // namespace

// ---- IpcSchema ----

struct IpcSchema::Impl {
  // `schema.children[i]` and `fields[i]` describe the same column, the first for consumers and the
  // second for the batch reader.
  ArrowSchema schema{};
  std::vector<FieldLayout> fields;
  ~Impl() {
    if (schema.release != nullptr) schema.release(&schema);
  }
};

// The Impl stays at one heap address when an IpcSchema is moved, so a reference from c_schema()
// remains valid as long as the object that now holds the Impl. A moved-from IpcSchema has no Impl
// and must not be asked for its schema or columns.
IpcSchema::IpcSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IpcSchema::IpcSchema(IpcSchema&&) noexcept = default;
IpcSchema& IpcSchema::operator=(IpcSchema&&) noexcept = default;
IpcSchema::~IpcSchema() = default;

const ArrowSchema& IpcSchema::c_schema() const { return impl_->schema; }

bool IpcSchema::same_columns(const IpcSchema& other) const {
  return same_c_schema(impl_->schema, other.impl_->schema);
}

std::expected<MessageKind, std::string> message_kind(std::string_view header) {
  std::string storage;
  auto m = verified_message(header, storage);
  if (!m) return std::unexpected(m.error());
  switch ((*m)->header_type()) {
    case fb::MessageHeader_Schema: return MessageKind::Schema;
    case fb::MessageHeader_RecordBatch: return MessageKind::RecordBatch;
    case fb::MessageHeader_DictionaryBatch: return MessageKind::DictionaryBatch;
    default: return MessageKind::Other;
  }
}

std::expected<IpcSchema, std::string> read_schema_message(std::string_view header) {
  std::string storage;
  auto m = verified_message(header, storage);
  if (!m) return std::unexpected(m.error());
  const fb::Schema* schema = (*m)->header_as_Schema();
  // The accessor gives null when the message is of another kind.
  if (schema == nullptr) return std::unexpected("the message is not a schema");
  // Values and offsets are handed on as they lie in the body, without swapping bytes, so only
  // little-endian data can be read.
  if (schema->endianness() != fb::Endianness_Little) return std::unexpected("the schema's data is big-endian");
  auto impl = std::make_unique<IpcSchema::Impl>();
  const auto* fields = schema->fields();
  const std::size_t n = fields != nullptr ? fields->size() : 0;
  auto* own = new SchemaOwner{};
  // The C interface describes a whole table as a struct whose children are the columns;
  // read_record_batch builds its top array in the same shape.
  own->format = "+s";
  own->metadata = c_metadata(schema->custom_metadata());
  ArrowSchema& root = impl->schema;
  // Set before the columns are read: an early return then destroys `impl`, whose destructor
  // releases the columns built so far.
  root.release = release_schema;
  root.private_data = own;
  impl->fields.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto* child = new ArrowSchema{};
    own->children.push_back(child);
    if (auto r = read_field(*fields->Get(static_cast<flatbuffers::uoffset_t>(i)), "", 1, child, impl->fields[i]); !r)
      return std::unexpected(r.error());
  }
  root.format = own->format.c_str();
  root.name = own->name.c_str();
  root.metadata = own->metadata.empty() ? nullptr : own->metadata.data();
  root.n_children = static_cast<std::int64_t>(n);
  root.children = own->children.empty() ? nullptr : own->children.data();
  return IpcSchema(std::move(impl));
}

namespace {

// Built byte by byte, so neither the address's alignment nor the machine's byte order matters. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended. The bytes 10 01 00
// 00 give 0x110, that is 272.
std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// The flatbuffer of the encapsulated message at the start of `bytes`, and where it ends.
// `ended` is set for the end-of-stream marker (a zero length).
struct Encapsulated {
  std::string_view header;
  std::size_t end = 0;
  bool ended = false;
};

// Reads both framings: a bare 4-byte length, or the marker FF FF FF FF followed by the length.
// With the marker and a length of 16, the header is bytes 8 to 23 and `end` is 24, where the body
// starts. `end` does not include the body, whose length is only known from the header.
std::expected<Encapsulated, std::string> encapsulated_at(std::string_view bytes) {
  std::size_t at = 0;
  if (bytes.size() < 4) return std::unexpected("a message is cut short before its length");
  std::uint32_t length = le32(bytes.data());
  at = 4;
  if (length == 0xFFFFFFFFu) {
    if (bytes.size() < 8) return std::unexpected("a message is cut short before its length");
    length = le32(bytes.data() + 4);
    at = 8;
  }
  if (length == 0) return Encapsulated{{}, at, true};
  // `at` is at most the size, as checked above, so the subtraction cannot wrap; adding `at` to the
  // length instead could, where size_t has 32 bits.
  if (length > bytes.size() - at)
    return std::unexpected(fmt::format("a message header of {} bytes runs past the {} bytes present", length,
                                       bytes.size() - at));
  return Encapsulated{bytes.substr(at, length), at + length, false};
}

}  // namespace

std::expected<IpcSchema, std::string> read_encapsulated_schema(std::string_view bytes) {
  auto e = encapsulated_at(bytes);
  if (!e) return std::unexpected(e.error());
  if (e->ended) return std::unexpected("the schema bytes hold only an end-of-stream marker");
  return read_schema_message(e->header);
}

// ---- Record batches ----

namespace {

// Each array has its own share of `keep`, the memory its buffers point into. A consumer may
// therefore move one child out and release the rest, and the child's data stays alive.
struct ArrayOwner {
  std::shared_ptr<const void> keep;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
};

// Mirrors release_schema: children come from the owner's list, so an array that failed halfway is
// freed as well, and a child with a null release only has its struct deleted.
void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  auto* own = static_cast<ArrayOwner*>(a->private_data);
  for (ArrowArray* child : own->children) {
    if (child->release != nullptr) child->release(child);
    delete child;
  }
  delete own;
  a->release = nullptr;
}

// Element `i` of a vector of structs, copied out: the verifier checks the vector's place only to
// 4 bytes, and these structs hold 8-byte fields.
template <class T>
T struct_at(const flatbuffers::Vector<const T*>& v, std::size_t i) {
  T out;
  std::memcpy(static_cast<void*>(&out), v.Data() + i * sizeof(T), sizeof(T));
  return out;
}

// Copies the number out instead of dereferencing, because a buffer's place within the body is not
// checked for alignment.
std::int64_t read_offset(const std::uint8_t* p, bool wide, std::int64_t i) {
  if (wide) {
    std::int64_t v;
    std::memcpy(&v, p + 8 * i, 8);
    return v;
  }
  std::int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

// Reads the columns of one batch. The batch lists nodes and buffers flat, in depth-first order,
// and `next_node` and `next_buffer` are the places reached in those lists. Columns must therefore
// be read in schema order, parents before children, with one reader for the whole batch.
struct BatchReader {
  const fb::RecordBatch& batch;
  const std::uint8_t* body;
  std::size_t body_size;
  std::shared_ptr<const void> keep;
  std::size_t next_node = 0;
  std::size_t next_buffer = 0;

  struct Buf {
    const std::uint8_t* data;
    std::uint64_t size;
  };

  std::expected<Buf, std::string> take_buffer(const std::string& path) {
    const auto* buffers = batch.buffers();
    if (buffers == nullptr || next_buffer >= buffers->size())
      return std::unexpected(fmt::format("the batch has fewer buffers than column {} needs", quoted_column(path)));
    const fb::Buffer b = struct_at<fb::Buffer>(*buffers, next_buffer++);
    const std::int64_t off = b.offset();
    const std::int64_t len = b.length();
    // Compares with what is left after the offset rather than adding, so huge values cannot wrap.
    // In a body of 64 bytes, offset 56 with length 16 is refused, since 16 is more than the
    // remaining 8.
    if (off < 0 || len < 0 || static_cast<std::uint64_t>(off) > body_size ||
        static_cast<std::uint64_t>(len) > body_size - static_cast<std::uint64_t>(off))
      return std::unexpected(fmt::format("a buffer of column {} (offset {}, {} bytes) lies outside the {}-byte body",
                                         quoted_column(path), off, len, body_size));
    // The stated offset is dropped here, so the pointer is never null and never one past the end
    // of the body.
    if (len == 0) return Buf{kZeros, 0};
    return Buf{body + off, static_cast<std::uint64_t>(len)};
  }

  std::expected<std::int64_t, std::string> needed_bytes(std::int64_t count, std::int64_t width, const std::string& path) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(count, width, &out))
      return std::unexpected(fmt::format("column {} claims more data than can exist", quoted_column(path)));
    return out;
  }

  // Offsets of a string, binary or list column: length + 1 of them, starting at 0 or more,
  // never decreasing, the last within `limit` (data bytes or child values). An empty buffer
  // stands for the single offset 0 of an empty column.
  std::expected<void, std::string> check_offsets(const Buf& offsets, std::int64_t length, bool wide, std::int64_t limit,
                                                 const std::string& path) {
    // Only a wholly empty buffer takes this way out; a column of no rows with a non-empty buffer
    // must still hold one valid offset.
    if (length == 0 && offsets.size == 0) return {};
    const std::int64_t width = wide ? 8 : 4;
    // Adding 1 cannot overflow, as read() has capped the length. Three rows with 32-bit offsets
    // need 4 * 4 = 16 bytes.
    auto need = needed_bytes(length + 1, width, path);
    if (!need) return std::unexpected(need.error());
    if (offsets.size < static_cast<std::uint64_t>(*need))
      return std::unexpected(fmt::format("the offsets of column {} hold {} bytes, fewer than the {} its {} rows need",
                                         quoted_column(path), offsets.size, *need, length));
    std::int64_t previous = read_offset(offsets.data, wide, 0);
    if (previous < 0) return std::unexpected(fmt::format("column {} has a negative offset", quoted_column(path)));
    // Offsets 0, 2, 2, 5 with a limit of 5 pass, the second row being empty; 0, 3, 2, 5 fail at
    // row 1. As the offsets never decrease, checking the last one against the limit covers them
    // all.
    for (std::int64_t i = 1; i <= length; ++i) {
      const std::int64_t o = read_offset(offsets.data, wide, i);
      if (o < previous)
        return std::unexpected(fmt::format("the offsets of column {} go backwards at row {}", quoted_column(path), i - 1));
      previous = o;
    }
    if (previous > limit)
      return std::unexpected(fmt::format("the offsets of column {} reach {}, past the {} present", quoted_column(path), previous,
                                         limit));
    return {};
  }

  // Reads one column and, through recursion, its children. On failure `out` is left either
  // untouched or released, so the caller can treat it like any other child. Sizes are checked
  // before a pointer is handed on, since consumers of the C interface get no buffer sizes.
  std::expected<void, std::string> read(const FieldLayout& f, const std::string& parent, ArrowArray* out) {
    const std::string path = parent.empty() ? f.name : parent + "." + f.name;
    const auto* nodes = batch.nodes();
    if (nodes == nullptr || next_node >= nodes->size())
      return std::unexpected(fmt::format("the batch describes fewer columns than its schema (at column {})", quoted_column(path)));
    const fb::FieldNode node = struct_at<fb::FieldNode>(*nodes, next_node++);
    const std::int64_t length = node.length();
    if (length < 0 || length > kMaxArrayLength)
      return std::unexpected(fmt::format("column {} claims {} rows", quoted_column(path), length));
    // Every value of a null column is null, whatever count its writer put there (apache-arrow
    // writes -1).
    const std::int64_t nulls = f.layout == Layout::Null ? length : node.null_count();
    if (nulls < 0 || nulls > length)
      return std::unexpected(fmt::format("column {} claims {} nulls in {} rows", quoted_column(path), nulls, length));

    auto own = std::make_unique<ArrayOwner>();
    own->keep = keep;
    const int n_buffers = buffer_count(f.layout);
    std::vector<Buf> bufs;
    // All buffers of the layout are taken before any child is read, including a bitmap that turns
    // out not to be needed; otherwise the next column would get the wrong ones.
    for (int i = 0; i < n_buffers; ++i) {
      auto b = take_buffer(path);
      if (!b) return std::unexpected(b.error());
      bufs.push_back(*b);
    }
    if (n_buffers > 0) {
      if (nulls > 0) {
        // One bit per row, rounded up to whole bytes: 9 rows need (9 + 7) / 8 = 2 bytes.
        if (bufs[0].size < static_cast<std::uint64_t>((length + 7) / 8))
          return std::unexpected(fmt::format("column {} has {} nulls but its validity bitmap is short", quoted_column(path), nulls));
        own->buffers.push_back(bufs[0].data);
      } else {
        // The C interface allows a null bitmap when there are no nulls. The slot itself must stay,
        // because consumers find the other buffers by position.
        own->buffers.push_back(nullptr);
      }
    }

    std::vector<std::int64_t> child_lengths_needed;  // per child: the fewest values it must hold
    switch (f.layout) {
      case Layout::Null:
        break;
      case Layout::Fixed: {
        auto need = needed_bytes(length, f.width, path);
        if (!need) return std::unexpected(need.error());
        // A longer buffer is accepted, since writers pad buffers. Ten 4-byte values need 40 bytes
        // and may well come in 64.
        if (bufs[1].size < static_cast<std::uint64_t>(*need))
          return std::unexpected(fmt::format("the values of column {} hold {} bytes, fewer than the {} its {} rows need",
                                             quoted_column(path), bufs[1].size, *need, length));
        own->buffers.push_back(bufs[1].data);
        break;
      }
      case Layout::Bits:
        if (bufs[1].size < static_cast<std::uint64_t>((length + 7) / 8))
          return std::unexpected(fmt::format("the values of column {} are shorter than its {} rows", quoted_column(path), length));
        own->buffers.push_back(bufs[1].data);
        break;
      case Layout::Binary32:
      case Layout::Binary64: {
        const bool wide = f.layout == Layout::Binary64;
        if (auto r = check_offsets(bufs[1], length, wide, static_cast<std::int64_t>(bufs[2].size), path); !r) return r;
        own->buffers.push_back(bufs[1].data);
        own->buffers.push_back(bufs[2].data);
        break;
      }
      case Layout::List32:
      case Layout::List64:
        // The offsets can only be checked once the child's length is known, after the children are
        // read below.
        own->buffers.push_back(bufs[1].data);
        break;
      case Layout::FixedList: {
        auto need = needed_bytes(length, f.width, path);
        if (!need) return std::unexpected(need.error());
        // Three rows of 4 values each need a child of at least 12 values.
        child_lengths_needed.push_back(*need);
        break;
      }
      case Layout::Struct:
        // A struct's children run row by row with it, so each needs at least as many values as the
        // struct has rows.
        child_lengths_needed.assign(f.children.size(), length);
        break;
    }

    std::memset(out, 0, sizeof(ArrowArray));
    out->length = length;
    out->null_count = nulls;
    out->offset = 0;
    out->n_buffers = static_cast<std::int64_t>(own->buffers.size());
    out->n_children = static_cast<std::int64_t>(f.children.size());
    // `out` takes over the owner here, so each later failure has to call release_array(out) before
    // returning.
    ArrayOwner* o = own.release();
    out->private_data = o;
    out->release = release_array;
    out->buffers = o->buffers.empty() ? nullptr : o->buffers.data();
    for (std::size_t i = 0; i < f.children.size(); ++i) {
      auto* child = new ArrowArray{};
      o->children.push_back(child);
      if (auto r = read(f.children[i], path, child); !r) {
        release_array(out);
        return r;
      }
      // The list is empty for List32 and List64, whose child is measured against the offsets
      // instead. A child may hold more values than needed, but not fewer.
      if (i < child_lengths_needed.size() && child->length < child_lengths_needed[i]) {
        // Read before the release, which frees the child.
        const std::int64_t got = child->length;
        release_array(out);
        return std::unexpected(fmt::format("column {} holds {} values, fewer than the {} its parent needs",
                                           quoted_column(path + "." + f.children[i].name), got, child_lengths_needed[i]));
      }
    }
    if (f.layout == Layout::List32 || f.layout == Layout::List64) {
      // The last offset may equal the child's length but not pass it, or a row would reach values
      // that do not exist.
      const std::int64_t child_length = o->children[0]->length;
      if (auto r = check_offsets(bufs[1], length, f.layout == Layout::List64, child_length, path); !r) {
        release_array(out);
        return r;
      }
    }
    // Taken after the last push_back, as the vector's storage may have moved while it grew.
    out->children = o->children.empty() ? nullptr : o->children.data();
    return {};
  }
};

}  // namespace

std::expected<void, std::string> read_record_batch(const IpcSchema& schema, std::string_view header,
                                                   std::shared_ptr<const std::string> body, ArrowArray* out) {
  std::string storage;
  auto m = verified_message(header, storage);
  if (!m) return std::unexpected(m.error());
  if ((*m)->header_type() == fb::MessageHeader_DictionaryBatch)
    return std::unexpected("the stream carries a dictionary batch, which is not supported");
  const fb::RecordBatch* rb = (*m)->header_as_RecordBatch();
  if (rb == nullptr) return std::unexpected("the message is not a record batch");
  // The buffer sizes are checked and used as plain data, which would be wrong for compressed
  // bytes.
  if (rb->compression() != nullptr) return std::unexpected("the record batch is compressed, which is not supported");
  if (rb->length() < 0 || rb->length() > kMaxArrayLength)
    return std::unexpected(fmt::format("the record batch claims {} rows", rb->length()));

  // Buffers are read in place when the body is 8-byte aligned, as Arrow lays them out relative
  // to it; otherwise from an aligned copy.
  std::shared_ptr<const void> keep = body;
  // A missing body counts as an empty one; a batch of only null columns, or of no rows, can still
  // be read from it.
  const std::uint8_t* data = body ? reinterpret_cast<const std::uint8_t*>(body->data()) : kZeros;
  const std::size_t size = body ? body->size() : 0;
  if (reinterpret_cast<std::uintptr_t>(data) % 8 != 0) {
    // The deleter must pass the same alignment as the allocation, so the default delete[] would
    // not do here.
    auto copy = std::shared_ptr<std::uint8_t[]>(new (std::align_val_t{64}) std::uint8_t[size],
                                                [](std::uint8_t* p) { ::operator delete[](p, std::align_val_t{64}); });
    std::memcpy(copy.get(), data, size);
    data = copy.get();
    // The arrays now point into the copy, so the copy and not the original body must be kept
    // alive.
    keep = copy;
  }

  const IpcSchema::Impl& impl = *schema.impl_;
  BatchReader reader{*rb, data, size, keep};
  auto own = std::make_unique<ArrayOwner>();
  own->keep = keep;
  // The top array has the shape of a struct, which has one buffer, its validity bitmap. Null here
  // means that no row is null.
  own->buffers.push_back(nullptr);
  std::memset(out, 0, sizeof(ArrowArray));
  ArrayOwner* o = own.release();
  out->private_data = o;
  out->release = release_array;
  out->length = rb->length();
  out->null_count = 0;
  out->n_buffers = 1;
  out->buffers = o->buffers.data();
  for (const FieldLayout& f : impl.fields) {
    auto* child = new ArrowArray{};
    o->children.push_back(child);
    if (auto r = reader.read(f, "", child); !r) {
      release_array(out);
      return r;
    }
    // Stricter than for a nested struct, whose children may be longer: a top-level column must
    // have exactly the batch's row count.
    if (child->length != rb->length()) {
      const std::int64_t got = child->length;
      release_array(out);
      return std::unexpected(fmt::format("column {} has {} rows in a batch of {}", quoted_column(f.name), got, rb->length()));
    }
  }
  out->n_children = static_cast<std::int64_t>(o->children.size());
  out->children = o->children.empty() ? nullptr : o->children.data();
  const auto* nodes = rb->nodes();
  const auto* buffers = rb->buffers();
  // Leftover nodes or buffers mean that the batch was written for another schema. The columns read
  // so far may then hold the wrong data even though each passed its own checks, so the whole batch
  // is refused.
  if ((nodes != nullptr ? nodes->size() : 0) != reader.next_node ||
      (buffers != nullptr ? buffers->size() : 0) != reader.next_buffer) {
    release_array(out);
    return std::unexpected("the record batch describes more columns than its schema");
  }
  return {};
}

// ---- Streams ----

std::expected<std::vector<IpcMessage>, std::string> split_ipc_stream(std::string_view stream) {
  std::vector<IpcMessage> out;
  // The stream may end with the end-of-stream marker or simply run out of bytes; anything after
  // the marker is ignored. One bad message fails the whole call, including the messages already
  // split off.
  while (!stream.empty()) {
    auto e = encapsulated_at(stream);
    if (!e) return std::unexpected(e.error());
    if (e->ended) break;
    std::string storage;
    auto m = verified_message(e->header, storage);
    if (!m) return std::unexpected(m.error());
    // Only the header tells how long the body is, so each header has to be verified here just to
    // find the next message.
    const std::int64_t body_length = (*m)->body_length();
    const std::string_view rest = stream.substr(e->end);
    if (body_length < 0 || static_cast<std::uint64_t>(body_length) > rest.size())
      return std::unexpected(fmt::format("a message body of {} bytes runs past the {} bytes present", body_length,
                                         rest.size()));
    out.push_back({e->header, rest.substr(0, static_cast<std::size_t>(body_length))});
    // The next message starts right after this body, so the stated length must already include any
    // padding.
    stream = rest.substr(static_cast<std::size_t>(body_length));
  }
  return out;
}

}  // namespace sorbel::arrow_ipc
