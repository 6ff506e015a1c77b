#include "engine/connectors/databases/mongo/documents.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/connectors/databases/mongo/mongo_bridge/mongo_bridge.h"

namespace sorbel {

namespace {

struct ExtendedShape {
  std::string_view key;
  std::string_view type;
};

constexpr ExtendedShape kExtendedShapes[] = {
    {"$oid", "ObjectId"},
    {"$numberInt", "Int32"},
    {"$numberLong", "Int64"},
    {"$numberDouble", "Double"},
    {"$numberDecimal", "Decimal128"},
    {"$binary", "Binary"},
    {"$uuid", "Binary"},
    {"$date", "DateTime"},
    {"$timestamp", "Timestamp"},
    {"$regularExpression", "RegularExpression"},
    {"$dbPointer", "DbPointer"},
    {"$code", "JavaScriptCode"},
    {"$symbol", "Symbol"},
    {"$undefined", "Undefined"},
    {"$maxKey", "MaxKey"},
    {"$minKey", "MinKey"},
};

// Whether `source` holds an integer literal (outside strings) that fits no 64-bit integer and
// reads as `value`: a reader that met one gave a double in its place.
bool mongo_source_has_oversized_integer(std::string_view source, double value) {
  bool in_string = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i + (c == '-' ? 1 : 0);
    while (end < source.size() && source[end] >= '0' && source[end] <= '9') ++end;
    const bool integral = end >= source.size() || (source[end] != '.' && source[end] != 'e' && source[end] != 'E');
    std::size_t token_end = end;
    while (token_end < source.size() && (source[token_end] == '.' || source[token_end] == 'e' ||
                                         source[token_end] == 'E' || source[token_end] == '+' ||
                                         source[token_end] == '-' || (source[token_end] >= '0' && source[token_end] <= '9')))
      ++token_end;
    const std::string_view token = source.substr(i, end - i);
    i = token_end - 1;
    if (!integral || token.size() < 19) continue;
    std::int64_t signed_value;
    std::uint64_t unsigned_value;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (std::from_chars(first, last, signed_value).ec == std::errc()) continue;
    if (c != '-' && std::from_chars(first, last, unsigned_value).ec == std::errc()) continue;
    double read = 0;
    std::from_chars(first, last, read);
    if (read == value) return true;
  }
  return false;
}

class JsonToBson {
 public:
  JsonToBson(const MongoBridge& bridge, MongoDoc* doc, std::string_view word, std::string_view source)
      : bridge_(bridge), doc_(doc), word_(word), source_(source) {}

  // The members of `object` into the document (or the document open innermost).
  bool members(const Json& object, bool top) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (top) column_ = it.key();
      if (!value(it.key(), it.value())) return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = fmt::format("{} \"{}\": {}", word_, column_, why);
    return false;
  }

  // Whether a Decimal128 holds the number `text` (of the JSON grammar) exactly: at most 34
  // digits from the first that is not zero, and an exponent well inside its range.
  static bool fits_decimal128(std::string_view text) {
    std::size_t digits = 0;
    bool leading = true;
    std::size_t i = text.starts_with('-') ? 1 : 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (text[i] == '.') continue;
      if (leading && text[i] == '0') continue;
      leading = false;
      ++digits;
    }
    if (digits > 34) return false;
    if (i == text.size()) return true;
    std::string_view exponent = text.substr(i + 1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
    return exponent.size() <= 4 && std::stoi(std::string(exponent)) < 6000;
  }

  bool value(std::string_view key, const Json& v) {
    if (key.find('\0') != std::string_view::npos)
      return fail("a field name holds a NUL character, which BSON field names cannot");
    switch (v.type()) {
      case Json::value_t::null: bridge_.put_null(doc_, key); return true;
      case Json::value_t::boolean: bridge_.put_bool(doc_, key, v.get<bool>()); return true;
      case Json::value_t::number_integer: bridge_.put_int64(doc_, key, v.get<std::int64_t>()); return true;
      case Json::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return fail(fmt::format("the integer {} is too large for a 64-bit integer", u));
        bridge_.put_int64(doc_, key, static_cast<std::int64_t>(u));
        return true;
      }
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (!source_.empty() && std::isfinite(d) && std::fabs(d) >= 9.2e18 && std::trunc(d) == d &&
            mongo_source_has_oversized_integer(source_, d))
          return fail("an integer is too large for a 64-bit integer");
        bridge_.put_double(doc_, key, d);
        return true;
      }
      case Json::value_t::string: bridge_.put_text(doc_, key, v.get_ref<const std::string&>()); return true;
      case Json::value_t::array: {
        bridge_.open_nested(doc_, key, true);
        for (const Json& element : v)
          if (!value({}, element)) return false;
        bridge_.close_nested(doc_);
        return true;
      }
      case Json::value_t::object: {
        if (extended_json_type(v)) {
          std::string why;
          if (!bridge_.put_extended(doc_, key, json_to_compact(v), &why)) return fail(why);
          return true;
        }
        bridge_.open_nested(doc_, key, false);
        if (!members(v, false)) return false;
        bridge_.close_nested(doc_);
        return true;
      }
      case Json::value_t::binary: {
        if (!is_exact_json_number(v)) return fail("the value has no BSON form");
        // A number a double cannot hold: an integer past 64 bits has no BSON form, a decimal is
        // a Decimal128, which keeps its 34 digits or refuses it.
        const std::string_view text = exact_json_number_text(v);
        if (text.find_first_of(".eE") == std::string_view::npos)
          return fail(fmt::format("the integer {} is too large for a 64-bit integer", text));
        // The reader of extended JSON turns a decimal it cannot hold into NaN without a word.
        if (!fits_decimal128(text))
          return fail(fmt::format("the number {} has no BSON form: a Decimal128 holds 34 digits", text));
        std::string why;
        if (!bridge_.put_extended(doc_, key, json_to_compact(Json{{"$numberDecimal", std::string(text)}}), &why))
          return fail(why);
        return true;
      }
      default: return fail("the value has no BSON form");
    }
  }

  const MongoBridge& bridge_;
  MongoDoc* doc_;
  std::string_view word_;
  std::string_view source_;
  std::string column_;
  std::string error_;
};

std::string mongo_not_a_document(const Json& value) {
  return fmt::format("Could not be serialized to Document, got {} instead", bson_type_of_json(value));
}

}  // namespace

void MongoDocFree::operator()(MongoDoc* doc) const {
  if (doc != nullptr) bridge->doc_free(doc);
}

std::optional<std::string_view> extended_json_type(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (value.size() == 1) {
    const std::string& key = value.begin().key();
    for (const ExtendedShape& shape : kExtendedShapes)
      if (shape.key == key) return shape.type;
    return std::nullopt;
  }
  if (value.size() == 2 && value.contains("$code") && value.contains("$scope")) return "JavaScriptCodeWithScope";
  return std::nullopt;
}

std::string_view bson_type_of_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return "Boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "Int64";
    case Json::value_t::number_float: return "Double";
    case Json::value_t::string: return "String";
    case Json::value_t::array: return "Array";
    case Json::value_t::object: return extended_json_type(value).value_or("EmbeddedDocument");
    default: return "Undefined";
  }
}

std::expected<MongoDocPtr, std::string> mongo_document_from_json(const MongoBridge& bridge, const Json& value,
                                                                 std::string_view word, std::string_view source) {
  if (!value.is_object() || extended_json_type(value)) return std::unexpected(mongo_not_a_document(value));
  MongoDocPtr doc(bridge.doc_new(), MongoDocFree{&bridge});
  JsonToBson convert(bridge, doc.get(), word, source);
  if (!convert.members(value, true)) return std::unexpected(convert.error());
  return doc;
}

std::expected<MongoDocPtr, std::string> mongo_pipeline_from_json(const MongoBridge& bridge, const Json& stages) {
  MongoDocPtr doc(bridge.doc_new(), MongoDocFree{&bridge});
  std::size_t n = 0;
  for (const Json& stage : stages) {
    ++n;
    if (!stage.is_object() || extended_json_type(stage))
      return std::unexpected(fmt::format("stage {}: {}", n, mongo_not_a_document(stage)));
    bridge.open_nested(doc.get(), std::to_string(n - 1), false);
    JsonToBson convert(bridge, doc.get(), "field", {});
    if (!convert.members(stage, true)) return std::unexpected(fmt::format("stage {}: {}", n, convert.error()));
    bridge.close_nested(doc.get());
  }
  return doc;
}

}  // namespace sorbel
