#pragma once
// A JSON value held by pointer, so that records which carry JSON (node properties, sample
// rows, stage settings) can be declared without the JSON library's full header.

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace sorbel {

using Json = nlohmann::ordered_json;

// A copyable box around an insertion-ordered JSON value. A default box holds JSON null.
class JsonValue {
 public:
  JsonValue();
  JsonValue(const Json& value);  // NOLINT: implicit on purpose, a box stands for its value
  JsonValue(Json&& value);       // NOLINT
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const Json& get() const { return *value_; }
  Json& get() { return *value_; }
  const Json& operator*() const { return *value_; }
  Json& operator*() { return *value_; }
  const Json* operator->() const { return value_.get(); }
  Json* operator->() { return value_.get(); }

  bool operator==(const JsonValue& other) const;

 private:
  std::unique_ptr<Json> value_;
};

}  // namespace sorbel
