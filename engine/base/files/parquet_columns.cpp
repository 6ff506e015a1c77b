#include "engine/base/files/parquet_columns.h"

#include <cstdint>
#include <cstring>
#include <fstream>

namespace sorbel {

namespace {

// A reader of the Thrift compact protocol over a byte range; any read past the end, or a value
// out of range, marks it failed and reads zero from then on.
class CompactReader {
 public:
  explicit CompactReader(std::string_view bytes) : bytes_(bytes) {}
  bool failed() const { return failed_; }

  std::uint8_t byte() {
    if (at_ >= bytes_.size()) {
      failed_ = true;
      return 0;
    }
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      if (failed_) return 0;
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return value;
    }
    failed_ = true;
    return 0;
  }
  std::int64_t zigzag() {
    const std::uint64_t v = varint();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  std::string_view binary() {
    const std::uint64_t n = varint();
    if (failed_ || n > bytes_.size() - at_) {
      failed_ = true;
      return {};
    }
    std::string_view out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  void skip_bytes(std::size_t n) {
    if (n > bytes_.size() - at_) {
      failed_ = true;
      return;
    }
    at_ += n;
  }
  // A list or set header: its size and element type.
  std::pair<std::uint64_t, int> list_header() {
    const std::uint8_t h = byte();
    std::uint64_t size = h >> 4;
    if (size == 15) size = varint();
    if (size > bytes_.size()) failed_ = true;
    return {failed_ ? 0 : size, h & 0x0f};
  }
  // Skips one value of compact type `type`, `depth` levels down.
  void skip(int type, int depth = 0) {
    if (depth > 64) {
      failed_ = true;
      return;
    }
    switch (type) {
      case 1:
      case 2: return;  // a boolean in a field header
      case 3: skip_bytes(1); return;
      case 4:
      case 5:
      case 6: varint(); return;
      case 7: skip_bytes(8); return;
      case 8: binary(); return;
      case 9:
      case 10: {
        auto [size, element] = list_header();
        for (std::uint64_t i = 0; i < size && !failed_; ++i) {
          if (element == 1 || element == 2) skip_bytes(1);  // booleans in a list take a byte each
          else skip(element, depth + 1);
        }
        return;
      }
      case 11: {
        const std::uint64_t size = varint();
        if (size == 0) return;
        if (size > bytes_.size()) {
          failed_ = true;
          return;
        }
        const std::uint8_t kinds = byte();
        for (std::uint64_t i = 0; i < size && !failed_; ++i) {
          skip(kinds >> 4, depth + 1);
          skip(kinds & 0x0f, depth + 1);
        }
        return;
      }
      case 12: skip_struct(depth + 1); return;
      default: failed_ = true; return;
    }
  }
  void skip_struct(int depth) {
    for_each_field([&](int, int type) { skip(type, depth); });
  }
  // Calls `each(field id, type)` for every field of the struct at the position, up to its stop;
  // `each` reads or skips the value.
  template <class F>
  void for_each_field(F&& each) {
    int last = 0;
    while (!failed_) {
      const std::uint8_t h = byte();
      if (failed_ || h == 0) return;
      const int type = h & 0x0f;
      const int delta = h >> 4;
      const int id = delta != 0 ? last + delta : static_cast<int>(zigzag());
      last = id;
      each(id, type);
    }
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

struct SchemaElement {
  std::string name;
  std::optional<int> field_id;
  std::int64_t children = 0;
};

SchemaElement read_element(CompactReader& in) {
  SchemaElement e;
  in.for_each_field([&](int id, int type) {
    if (id == 4 && type == 8) {
      e.name = std::string(in.binary());
    } else if (id == 5 && type == 5) {
      e.children = in.zigzag();
    } else if (id == 9 && type == 5) {
      e.field_id = static_cast<int>(in.zigzag());
    } else {
      in.skip(type);
    }
  });
  return e;
}

}  // namespace

std::optional<std::vector<ParquetTopColumn>> parquet_top_columns_of_footer(std::string_view footer) {
  CompactReader in(footer);
  std::optional<std::vector<SchemaElement>> elements;
  bool complete = false;
  in.for_each_field([&](int id, int type) {
    if (id != 2 || type != 9 || elements) {
      in.skip(type);
      return;
    }
    auto [size, element] = in.list_header();
    if (element != 12) {
      in.skip(12);  // marks a list of anything else as unreadable below
      return;
    }
    elements.emplace();
    for (std::uint64_t i = 0; i < size && !in.failed(); ++i) elements->push_back(read_element(in));
    complete = !in.failed();
  });
  // The schema is the second field: what follows it may lie past the bytes read.
  if (!complete || !elements || elements->empty()) return std::nullopt;
  // The root's children are the top-level columns; each is followed by its own subtree.
  std::vector<ParquetTopColumn> out;
  std::size_t at = 1;
  auto subtree_end = [&](std::size_t from) -> std::optional<std::size_t> {
    std::uint64_t open = 1;
    std::size_t i = from;
    while (open > 0) {
      if (i >= elements->size()) return std::nullopt;
      const std::int64_t children = (*elements)[i].children;
      if (children < 0) return std::nullopt;
      open = open - 1 + static_cast<std::uint64_t>(children);
      ++i;
    }
    return i;
  };
  for (std::int64_t k = 0; k < (*elements)[0].children; ++k) {
    if (at >= elements->size()) return std::nullopt;
    const SchemaElement& e = (*elements)[at];
    auto end = subtree_end(at);
    if (!end) return std::nullopt;
    out.push_back(ParquetTopColumn{e.name, e.field_id, e.children > 0});
    at = *end;
  }
  if (at != elements->size()) return std::nullopt;
  return out;
}

std::optional<std::vector<ParquetTopColumn>> parquet_top_columns(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 12) return std::nullopt;
  char tail[8];
  in.seekg(size - 8);
  if (!in.read(tail, 8) || std::memcmp(tail + 4, "PAR1", 4) != 0) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(tail[i]);
  if (length == 0 || static_cast<std::streamoff>(length) > size - 12) return std::nullopt;
  const std::size_t wanted = std::min<std::size_t>(length, kMaxParquetSchemaBytes);
  std::string footer(wanted, '\0');
  in.seekg(size - 8 - static_cast<std::streamoff>(length));
  if (!in.read(footer.data(), static_cast<std::streamsize>(wanted))) return std::nullopt;
  return parquet_top_columns_of_footer(footer);
}

}  // namespace sorbel
