#pragma once
// Avro schemas (the JSON schema language, named types and namespaces) and the binary decoding of
// one datum into its JSON form, for messages framed by a schema registry.
//
// Our own decoder rather than the Avro C library: the library allocates whatever length a datum
// claims for a string, bytes or a block of items, so one damaged message can exhaust memory or
// crash the runner. Here every length and item count is bounded by the bytes left, nesting is
// bounded, and bad data is an error text, never a crash.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/json/value.h"

namespace sorbel {

// A parsed schema; copies share it. Immutable, so safe to read from several threads.
class AvroSchema {
 public:
  // The schema declared by `json_text`. Errors name what is wrong ("unknown type 'x'",
  // "record without a name", ...).
  static std::expected<AvroSchema, std::string> parse(std::string_view json_text);

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit AvroSchema(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Why a datum has no JSON value: the bytes do not hold a datum of the schema (`decode`), or the
// datum holds a value JSON cannot carry (NaN or an infinity).
struct AvroDatumError {
  enum class Step { Decode, ValueToJson };
  Step step = Step::Decode;
  std::string message;
};

// Decodes one datum written with `schema` from the start of `bytes` (bytes after it are
// ignored) and maps it to JSON: bytes and fixed as arrays of numbers, enums as their symbol,
// unions as the branch's value, records as objects in field order, uuid as lower-case hyphenated
// text; logical types on numbers keep the stored count.
std::expected<Json, AvroDatumError> decode_avro_datum(const AvroSchema& schema, std::string_view bytes);

}  // namespace sorbel
