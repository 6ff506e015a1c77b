#include "engine/base/files/parquet_columns.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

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

// FieldRepetitionType REPEATED; ConvertedType MAP, MAP_KEY_VALUE and LIST; the LogicalType
// union's MAP and LIST members.
constexpr std::int64_t kRepeated = 2;
constexpr std::int64_t kConvertedMap = 1;
constexpr std::int64_t kConvertedMapKeyValue = 2;
constexpr std::int64_t kConvertedList = 3;
constexpr int kLogicalMap = 2;
constexpr int kLogicalList = 3;

struct SchemaElement {
  std::string name;
  std::optional<int> field_id;
  std::int64_t children = 0;
  bool repeated = false;
  bool list = false;  // annotated LIST
  bool map = false;   // annotated MAP or MAP_KEY_VALUE
};

SchemaElement read_element(CompactReader& in) {
  SchemaElement e;
  in.for_each_field([&](int id, int type) {
    if (id == 3 && type == 5) {
      e.repeated = in.zigzag() == kRepeated;
    } else if (id == 4 && type == 8) {
      e.name = std::string(in.binary());
    } else if (id == 5 && type == 5) {
      e.children = in.zigzag();
    } else if (id == 6 && type == 5) {
      const std::int64_t converted = in.zigzag();
      e.list = e.list || converted == kConvertedList;
      e.map = e.map || converted == kConvertedMap || converted == kConvertedMapKeyValue;
    } else if (id == 9 && type == 5) {
      e.field_id = static_cast<int>(in.zigzag());
    } else if (id == 10 && type == 12) {
      in.for_each_field([&](int member, int member_type) {
        e.list = e.list || member == kLogicalList;
        e.map = e.map || member == kLogicalMap;
        in.skip(member_type);
      });
    } else {
      in.skip(type);
    }
  });
  return e;
}

// The schema's elements, depth first, as the footer lists them.
std::optional<std::vector<SchemaElement>> schema_elements(std::string_view footer) {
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
  return elements;
}

// The elements as a tree: each element with its children, the root first.
struct SchemaTree {
  const SchemaElement* element = nullptr;
  std::vector<SchemaTree> children;
};

constexpr int kMaxSchemaDepth = 64;

std::optional<SchemaTree> schema_tree(const std::vector<SchemaElement>& elements, std::size_t& at, int depth) {
  if (at >= elements.size() || depth > kMaxSchemaDepth) return std::nullopt;
  SchemaTree out{&elements[at], {}};
  ++at;
  if (out.element->children < 0 || std::uint64_t(out.element->children) > elements.size()) return std::nullopt;
  for (std::int64_t k = 0; k < out.element->children; ++k) {
    auto child = schema_tree(elements, at, depth + 1);
    if (!child) return std::nullopt;
    out.children.push_back(std::move(*child));
  }
  return out;
}

std::optional<ParquetColumnNode> column_node(const SchemaTree& tree, bool in_list);

// The fields of a group, each a column.
std::optional<std::vector<ParquetColumnNode>> column_nodes(const std::vector<SchemaTree>& fields) {
  std::vector<ParquetColumnNode> out;
  for (const SchemaTree& field : fields) {
    auto node = column_node(field, false);
    if (!node) return std::nullopt;
    out.push_back(std::move(*node));
  }
  return out;
}

// The column an element is read as; `in_list` for the repeated field a list encodes itself with.
std::optional<ParquetColumnNode> column_node(const SchemaTree& tree, bool in_list) {
  const SchemaElement& e = *tree.element;
  ParquetColumnNode node{e.name, e.field_id, ParquetColumnNode::Shape::primitive, {}};
  if (e.list && !tree.children.empty()) {
    // One repeated field: the element itself (a primitive, a group of several fields, or a group
    // the older writers named "array" or "{list}_tuple"), else the one field of its group.
    if (tree.children.size() != 1 || !tree.children[0].element->repeated) return std::nullopt;
    const SchemaTree& repeated = tree.children[0];
    const std::string& inner = repeated.element->name;
    const bool element_is_group = repeated.children.size() != 1 || inner == "array" || inner == e.name + "_tuple";
    std::optional<ParquetColumnNode> element =
        repeated.children.empty() || element_is_group ? column_node(repeated, true) : column_node(repeated.children[0], false);
    if (!element) return std::nullopt;
    node.shape = ParquetColumnNode::Shape::list;
    node.children.push_back(std::move(*element));
  } else if (e.map && !tree.children.empty()) {
    // One repeated group of the key and the value.
    if (tree.children.size() != 1 || tree.children[0].children.size() != 2) return std::nullopt;
    auto entries = column_nodes(tree.children[0].children);
    if (!entries) return std::nullopt;
    node.shape = ParquetColumnNode::Shape::map;
    node.children = std::move(*entries);
  } else if (!tree.children.empty()) {
    auto fields = column_nodes(tree.children);
    if (!fields) return std::nullopt;
    node.shape = ParquetColumnNode::Shape::structure;
    node.children = std::move(*fields);
  }
  if (e.repeated && !in_list) {
    ParquetColumnNode list{e.name, e.field_id, ParquetColumnNode::Shape::list, {}};
    node.field_id.reset();
    list.children.push_back(std::move(node));
    return list;
  }
  return node;
}

}  // namespace

std::optional<std::vector<ParquetColumnNode>> parquet_column_tree_of_footer(std::string_view footer) {
  auto elements = schema_elements(footer);
  if (!elements) return std::nullopt;
  std::size_t at = 0;
  auto root = schema_tree(*elements, at, 0);
  if (!root || at != elements->size()) return std::nullopt;
  return column_nodes(root->children);
}

std::optional<std::vector<ParquetTopColumn>> parquet_top_columns_of_footer(std::string_view footer) {
  auto elements = schema_elements(footer);
  if (!elements) return std::nullopt;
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

namespace {

// A Parquet file's footer: the FileMetaData's bytes, up to `cap` of them, and its whole length.
struct FooterBytes {
  std::string bytes;
  std::uint64_t length = 0;
};

// The footer of the file at `path`: its first `cap` bytes when `cut` allows a longer footer to be
// read in part, else the whole of it. Errors (Query) name the file.
Result<FooterBytes> read_parquet_footer(const std::filesystem::path& path, std::size_t cap, bool cut) {
  const std::string shown = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return query_error(fmt::format("{} cannot be opened: {}", shown, std::strerror(errno)));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 12) return query_error(fmt::format("{} is not a Parquet file: it is {} bytes", shown, size < 0 ? 0 : size));
  char head[4];
  char tail[8];
  in.seekg(0);
  if (!in.read(head, 4)) return query_error(fmt::format("{} cannot be read", shown));
  in.seekg(size - 8);
  if (!in.read(tail, 8)) return query_error(fmt::format("{} cannot be read", shown));
  if (std::memcmp(tail + 4, "PARE", 4) == 0)
    return query_error(fmt::format("{} has an encrypted footer, which is not read without its key", shown));
  if (std::memcmp(head, "PAR1", 4) != 0 || std::memcmp(tail + 4, "PAR1", 4) != 0)
    return query_error(fmt::format("{} is not a Parquet file: it does not begin and end with PAR1", shown));
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(tail[i]);
  if (length == 0 || static_cast<std::streamoff>(length) > size - 12)
    return query_error(fmt::format("the footer of {} gives a length of {} bytes, which the file cannot hold", shown, length));
  if (!cut && length > cap)
    return query_error(fmt::format("the footer of {} is {} bytes, more than the {} read", shown, length, cap));
  FooterBytes out;
  out.length = length;
  out.bytes.assign(std::min<std::size_t>(length, cap), '\0');
  in.seekg(size - 8 - static_cast<std::streamoff>(length));
  if (!in.read(out.bytes.data(), static_cast<std::streamsize>(out.bytes.size())))
    return query_error(fmt::format("the footer of {} cannot be read", shown));
  return out;
}

// The footer's bytes up to kMaxParquetSchemaBytes; none when the file is no Parquet file.
std::optional<std::string> parquet_footer(const std::filesystem::path& path) {
  auto footer = read_parquet_footer(path, kMaxParquetSchemaBytes, true);
  if (!footer) return std::nullopt;
  return std::move(footer->bytes);
}

// FileMetaData's num_rows and row_groups; RowGroup's num_rows.
constexpr int kFileRows = 3;
constexpr int kFileRowGroups = 4;
constexpr int kRowGroupRows = 3;
constexpr int kCompactI64 = 6;
constexpr int kCompactList = 9;
constexpr int kCompactStruct = 12;

}  // namespace

Result<std::uint64_t> parquet_footer_row_count_of_footer(std::string_view footer, std::string_view shown) {
  CompactReader in(footer);
  std::optional<std::int64_t> file_rows;
  std::optional<std::uint64_t> group_rows;
  bool missing = false;  // a row group without its count
  bool negative = false;
  bool overflow = false;
  in.for_each_field([&](int id, int type) {
    if (id == kFileRows && type == kCompactI64) {
      file_rows = in.zigzag();
    } else if (id == kFileRowGroups && type == kCompactList && !group_rows) {
      auto [size, element] = in.list_header();
      if (element != kCompactStruct && size > 0) {
        in.skip(kCompactStruct);  // a list of anything else: marks the footer unreadable
        return;
      }
      std::uint64_t sum = 0;
      for (std::uint64_t i = 0; i < size && !in.failed(); ++i) {
        std::optional<std::int64_t> rows;
        in.for_each_field([&](int member, int member_type) {
          if (member == kRowGroupRows && member_type == kCompactI64) rows = in.zigzag();
          else in.skip(member_type);
        });
        if (!rows) {
          missing = true;
          continue;
        }
        if (*rows < 0) {
          negative = true;
          continue;
        }
        if (sum > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(*rows)) overflow = true;
        sum += static_cast<std::uint64_t>(*rows);
      }
      group_rows = sum;
    } else {
      in.skip(type);
    }
  });
  if (in.failed() || !file_rows || !group_rows || missing)
    return query_error(fmt::format("the footer of {} is cut short or is not a Parquet footer", shown));
  if (*file_rows < 0 || negative || overflow)
    return query_error(fmt::format("the footer of {} gives a row count that is negative or too large", shown));
  if (static_cast<std::uint64_t>(*file_rows) != *group_rows)
    return query_error(fmt::format("the footer of {} gives {} rows, its row groups {}", shown, *file_rows, *group_rows));
  return *group_rows;
}

Result<std::uint64_t> parquet_footer_row_count(const std::filesystem::path& path) {
  TRY_ASSIGN(const FooterBytes footer, read_parquet_footer(path, kMaxParquetFooterBytes, false));
  return parquet_footer_row_count_of_footer(footer.bytes, path.string());
}

std::optional<std::vector<ParquetTopColumn>> parquet_top_columns(const std::filesystem::path& path) {
  auto footer = parquet_footer(path);
  if (!footer) return std::nullopt;
  return parquet_top_columns_of_footer(*footer);
}

std::optional<std::vector<ParquetColumnNode>> parquet_column_tree(const std::filesystem::path& path) {
  auto footer = parquet_footer(path);
  if (!footer) return std::nullopt;
  return parquet_column_tree_of_footer(*footer);
}

}  // namespace sorbel
