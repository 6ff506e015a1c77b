#pragma once
// The column types DuckDB's JSON reader gives a set of JSON rows when it samples every row
// (read_json_auto with sample_size=-1), worked out while the rows are written instead of by
// reading them again, so that the table can be loaded with its columns declared. Only shapes
// whose type is certain are typed here; for any other (text that might read as a date, a time
// or a UUID, objects whose keys differ from row to row, empty arrays and objects, integers past
// 18 digits, values of two kinds inside a nested value) the answer is "not known", and the
// caller lets DuckDB sample the rows as before.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct JsonTypeNode;

// One landed column: its name and the type to declare to read_json. "JSON" stands for a column
// that the reader would type JSON (values of several kinds, or only nulls).
struct LandedColumnType {
  std::string name;
  std::string type;
};

class JsonRowTypes {
 public:
  JsonRowTypes();
  JsonRowTypes(JsonRowTypes&&) noexcept;
  JsonRowTypes& operator=(JsonRowTypes&&) noexcept;
  ~JsonRowTypes();

  // One row: the compact JSON text of an object, as written to the staging file. Text that is
  // not such an object makes the types not known.
  void add_row(std::string_view row);
  // The columns in the order of the first row, typed as the reader types them from every row
  // added; none when some column's type is not certain (or no row was added).
  std::optional<std::vector<LandedColumnType>> columns() const;
  // Whether the types are still certain; once not, later rows are skipped.
  bool known() const { return !lost_; }

 private:
  std::unique_ptr<JsonTypeNode> root_;
  std::size_t rows_ = 0;
  bool lost_ = false;
};

}  // namespace sorbel
