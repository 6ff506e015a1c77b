/*
 * Turns the flat, document-ordered element list of a parsed job file into a TalendJobModel in a
 * single pass. The reading function replays that list as start and end calls on a builder, which
 * fills one current component at a time and appends it to the model when it is flushed. What an
 * element means depends on flags set by earlier elements, so ends must be delivered before the
 * next start. Connections, context values and subjob starts go straight into the model. Fallback
 * names are given in the closing step, once every component has its position.
 */
#include "engine/import/job/file_reader.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "engine/base/bridge_module.h"
#include "engine/base/unicode_chars.h"

namespace sorbel {
namespace {

// Element names are compared without their namespace prefix ("talendfile:ProcessType").
std::string_view local_name_of(const XmlElement& element) {
  std::string_view name = element.name;
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// The reading state of one pass over the document's elements. Nesting is not tracked beyond
// the flags: an element counts by the flags and the current component when it is read, which
// is how the job files lay out their parts (components first, then connections, then subjobs).
class JobModelBuilder {
 public:
  void start(const XmlElement& e) {
    const std::string_view name = local_name_of(e);
    // The open component is flushed here as well as at its end, so a component element nested
    // inside another closes the outer one, and later elements belong to the inner one.
    if (name == "node" || name == "jobletNodes") {
      flush_component();
      TalendComponent c;
      c.componentName = attribute_text(e, "componentName").value_or("");
      c.x = coordinate(e, "posX");
      c.y = coordinate(e, "posY");
      current_ = std::move(c);
    } else if (name == "subjob") {
      in_subjob_ = true;
    } else if (name == "elementParameter") {
      element_parameter(e);
    } else if (name == "elementValue") {
      element_value(e);
    } else if (name == "contextParameter") {
      auto n = attribute_text(e, "name");
      auto v = attribute_text(e, "value");
      // A context parameter without a value does not claim its name, so a later definition can
      // still supply it. The type is stored only when this definition won the name, which keeps
      // value and type from the same element. The name is copied first because the second call
      // moves it.
      if (n && v && model_.contexts.try_emplace(*n, std::move(*v)).second)
        model_.contextTypes.try_emplace(std::move(*n), attribute_text(e, "type").value_or(""));
    } else if (name == "metadata") {
      auto connector = attribute_text(e, "connector");
      // Columns come from the first FLOW or MAIN metadata that yields any: an empty one leaves the
      // way open for the next, and once columns exist later ones are ignored. Metadata of another
      // connector clears the flag, so its columns are skipped.
      in_metadata_ = connector && (*connector == "FLOW" || *connector == "MAIN") &&
                     (!current_ || current_->columns.empty());
    } else if (name == "column") {
      column(e);
    } else if (name == "inputTables") {
      // Each kind of mapper table sets all three table flags when it opens, so a following entry
      // is filed under the table opened last.
      in_var_tables_ = false;
      in_output_tables_ = false;
      if (current_) {
        auto table_name = attribute_text(e, "name");
        has_input_table_ = table_name.has_value();
        std::string filter;
        if (attribute_text(e, "activateExpressionFilter") == "true")
          if (auto text = attribute_text(e, "expressionFilter"); text && !is_unicode_blank(*text)) filter = std::move(*text);
        current_->inputTables.push_back({table_name.value_or(""), attribute_text(e, "innerJoin") == "true", {},
                                         attribute_text(e, "matchingMode").value_or(""), std::move(filter)});
      }
    } else if (name == "outputTables") {
      has_input_table_ = false;
      in_output_tables_ = true;
      in_var_tables_ = false;
      if (current_) output_table(e);
    } else if (name == "varTables") {
      has_input_table_ = false;
      in_var_tables_ = true;
      in_output_tables_ = false;
    } else if (name == "mapperTableEntries") {
      if (current_) mapper_entry(e);
    } else if (name == "connection") {
      auto source = attribute_text(e, "source");
      auto target = attribute_text(e, "target");
      // A connection needs both ends and is dropped otherwise; the connector name and label stay
      // unset when absent, which differs from an empty text.
      if (source && target)
        model_.connections.push_back({std::move(*source), std::move(*target), attribute_text(e, "connectorName"),
                                      attribute_text(e, "label")});
    }
  }

  void end(const XmlElement& e) {
    const std::string_view name = local_name_of(e);
    if (name == "node" || name == "jobletNodes") {
      flush_component();
    } else if (name == "outputTables") {
      in_output_tables_ = false;
    } else if (name == "subjob") {
      in_subjob_ = false;
    }
  }

  // Flushing first gives the last component its place before names are derived. The number counts
  // components of every kind: an unnamed tMap at index 2 becomes "tMap_3".
  TalendJobModel finish() && {
    flush_component();
    for (std::size_t i = 0; i < model_.components.size(); ++i) {
      TalendComponent& c = model_.components[i];
      if (c.uniqueName.empty()) c.uniqueName = fmt::format("{}_{}", c.componentName, i + 1);
    }
    return std::move(model_);
  }

 private:
  static double coordinate(const XmlElement& e, std::string_view name) {
    auto text = attribute_text(e, name);
    if (!text) return 0;
    std::string_view t = trim_unicode(*text);
    double v = 0;
    // The whole trimmed text must be a number: "12.5" gives 12.5, while "12px", an empty text and
    // an out-of-range value give 0. from_chars also accepts "inf" and "nan", hence the finite test
    // below.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // A position that is no finite number would make the node unreadable as a pipeline node.
    const bool whole = ec == std::errc() && end == t.data() + t.size() && !t.empty();
    return whole && std::isfinite(v) ? v : 0;
  }

  // Does nothing when no component is open, so the calls at start, end and finish can overlap. The
  // reset is needed because a moved-from optional still holds a value and would be appended again;
  // clearing the table parameter keeps stray cells out of the next component.
  void flush_component() {
    if (current_) model_.components.push_back(std::move(*current_));
    current_.reset();
    table_param_.reset();
  }

  void element_parameter(const XmlElement& e) {
    // Inside a subjob only UNIQUE_NAME matters, and it names a start rather than changing a
    // component.
    if (in_subjob_) {
      if (attribute_text(e, "name") == "UNIQUE_NAME")
        if (auto v = attribute_text(e, "value")) model_.subjobStarts.push_back(std::move(*v));
      return;
    }
    if (!current_) return;
    auto name = attribute_text(e, "name");
    if (!name) return;
    std::string value = attribute_text(e, "value").value_or("");
    if (*name == "UNIQUE_NAME") current_->uniqueName = value;
    // Opening a TABLE parameter registers it even if no cell follows, so an empty table differs
    // from an absent one. Any other parameter closes the table, and cells after it are ignored.
    if (attribute_text(e, "field") == "TABLE") {
      table_param_ = *name;
      current_->tables.try_emplace(*name);
    } else {
      table_param_.reset();
    }
    current_->params.insert_or_assign(std::move(*name), std::move(value));
  }

  void element_value(const XmlElement& e) {
    if (!current_ || !table_param_) return;
    auto ref = attribute_text(e, "elementRef");
    auto value = attribute_text(e, "value");
    if (!ref || !value) return;
    std::vector<TalendTableRow>& rows = current_->tables[*table_param_];
    // A table arrives as its cells in row order (A, B, A, B): a cell whose column the last row
    // already holds starts the next row.
    if (rows.empty() || rows.back().contains(*ref)) rows.emplace_back();
    rows.back().insert_or_assign(std::move(*ref), std::move(*value));
  }

  void column(const XmlElement& e) {
    if (!in_metadata_ || !current_) return;
    auto name = attribute_text(e, "name");
    if (!name) return;
    std::string type = attribute_text(e, "type").value_or("");
    auto length = attribute_whole_number(e, "length");
    auto precision = attribute_whole_number(e, "precision");
    // Length 10 with precision 2 is recorded; length 50, or precision 5 with length 3, is not. The
    // column itself is kept either way, just without a decimal size.
    if (length && precision && *length >= 1 && *length <= 38 && *precision <= *length)
      current_->decimalSizes.insert_or_assign(*name, DecimalSize{*length, *precision});
    // Both lists grow together so that their indexes match; the name is moved only in its last
    // use.
    current_->columnNames.push_back(*name);
    current_->columns.push_back({std::move(*name), std::move(type), attribute_text(e, "pattern").value_or("")});
  }

  void output_table(const XmlElement& e) {
    // A nameless output is numbered by its place among the component's outputs, so the second one
    // becomes "out2". Its filter is stored under that same name.
    std::string name = attribute_text(e, "name").value_or(fmt::format("out{}", current_->outputTables.size() + 1));
    if (attribute_text(e, "activateExpressionFilter") == "true") {
      auto filter = attribute_text(e, "expressionFilter");
      if (filter && !is_unicode_blank(*filter)) current_->outputFilters.push_back({name, std::move(*filter)});
    }
    current_->outputTables.push_back({std::move(name), {}, attribute_text(e, "reject") == "true",
                                      attribute_text(e, "rejectInnerJoin") == "true",
                                      attribute_text(e, "isErrorRejectTable") == "true"});
  }

  void mapper_entry(const XmlElement& e) {
    TalendComponent& c = *current_;
    auto name = attribute_text(e, "name");
    auto type = attribute_text(e, "type");
    auto expression = attribute_text(e, "expression");
    // Input and var entries feed the type schema; output entries do not. If row1.id is id_Integer
    // and row2.id is id_String, both qualified names are stored and the bare "id" stays
    // id_Integer.
    if (!in_output_tables_ && name && type) {
      if (has_input_table_ && !c.inputTables.empty()) {
        MapperInputTable& table = c.inputTables.back();
        c.mapperSchema.insert_or_assign(table.name + "." + *name, *type);
        if (expression && !is_unicode_blank(*expression)) table.entries.push_back({*name, *expression});
      }
      c.mapperSchema.try_emplace(*name, *type);
    }
    if (in_var_tables_ && name && expression) c.varEntries.push_back({*name, *expression});
    if (in_output_tables_ && name) {
      // Unlike input entries, an output entry with no expression is kept, with an empty text. It
      // is stored twice, under its table and in the flat list.
      MapperOutputEntry entry{*name, expression.value_or(""), type.value_or("")};
      if (!c.outputTables.empty()) c.outputTables.back().entries.push_back(entry);
      c.outputEntries.push_back(std::move(entry));
    }
  }

  TalendJobModel model_;
  // Set from a component's start until its flush; while it is empty, parameters, columns and
  // mapper parts are skipped.
  std::optional<TalendComponent> current_;
  // Name of the TABLE parameter whose cells are being read; its key already exists in the
  // component's tables.
  std::optional<std::string> table_param_;
  bool has_input_table_ = false;  // an inputTables element with a name is current
  bool in_subjob_ = false;
  bool in_metadata_ = false;
  bool in_var_tables_ = false;
  bool in_output_tables_ = false;
};

}  // namespace

std::optional<std::string> attribute_text(const XmlElement& element, std::string_view name) {
  for (const auto& [attribute, value] : element.attributes)
    if (attribute == name) return value;
  return std::nullopt;
}

std::optional<std::uint32_t> attribute_whole_number(const XmlElement& element, std::string_view name) {
  auto text = attribute_text(element, name);
  if (!text) return std::nullopt;
  std::string_view t = trim_unicode(*text);
  // from_chars rejects a leading plus, so one is removed: "+12" reads as 12. Trailing characters,
  // as in "12a", or a value beyond 64 bits give none.
  if (t.starts_with('+')) t.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xffffffffu);
}

Result<TalendJobModel> read_talend_job_model(std::string_view text) {
  TRY_ASSIGN(const XmlBridge* xml, bridge_table<XmlBridge>("xml"));
  // References only: attribute values keep their white space and line ends as written (a Java
  // body keeps its lines), and comments, processing instructions and the document type are
  // dropped unread.
  const XmlDocument doc = xml->parse(text, XmlParseMode::ReferencesOnly);
  if (!doc.ok) return other_error(fmt::format("talend import: malformed XML at {}: {}", doc.offset, doc.error));

  // The elements arrive in document order; each one ends where the next element outside its
  // subtree begins, or with the document. The open elements are kept on a list of our own, so
  // that no depth of nesting in a hostile file can exhaust the stack.
  JobModelBuilder builder;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < doc.elements.size(); ++i) {
    // `end` is the index just past an element's subtree. With ends 4, 3, 3 for elements 0, 1 and
    // 2, reaching element 3 closes 2, then 1, and leaves 0 open.
    while (!open.empty() && doc.elements[open.back()].end <= i) {
      builder.end(doc.elements[open.back()]);
      open.pop_back();
    }
    builder.start(doc.elements[i]);
    open.push_back(i);
  }
  // Elements whose subtree runs to the end of the document are still open here and get their end
  // calls, innermost first, before the model is finished.
  while (!open.empty()) {
    builder.end(doc.elements[open.back()]);
    open.pop_back();
  }
  return std::move(builder).finish();
}

}  // namespace sorbel
