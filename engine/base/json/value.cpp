#include "engine/base/json/value.h"

#include <nlohmann/json.hpp>

namespace sorbel {

JsonValue::JsonValue() : value_(std::make_unique<Json>()) {}
JsonValue::JsonValue(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonValue::JsonValue(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other) : value_(std::make_unique<Json>(*other.value_)) {}
// A moved-from box keeps a null value so that it stays usable.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : value_(std::exchange(other.value_, std::make_unique<Json>())) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *value_ = *other.value_;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) std::swap(value_, other.value_);
  return *this;
}
JsonValue::~JsonValue() = default;
bool JsonValue::operator==(const JsonValue& other) const { return *value_ == *other.value_; }

}  // namespace sorbel
