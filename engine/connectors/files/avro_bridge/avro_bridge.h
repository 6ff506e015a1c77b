#pragma once
// Avro object container files, read and written through the Avro C library. The library is
// loaded on first use (bridge_table<AvroBridge>("avro")); this header shows only standard types.
//
// The container layer (header, codec, blocks, sync markers) is ours: the library would also
// accept snappy and xz blocks, generates its sync marker from the clock, and reads block
// lengths without a limit. The library parses schemas and encodes and decodes the values.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sorbel {

// Where a read or a write stopped.
enum class AvroStep {
  Done,
  Open,           // the file could not be opened (the system's error)
  OpenContainer,  // magic, metadata, schema or codec
  ReadRecord,     // a block or a record could not be read
  ValueToJson,    // a value has no JSON form
  Cancelled,
  OpenWriter,     // the schema has no value class
  NotRecord,      // the schema's top level is not a record
  EncodeRow,      // a row value fits no type of its field
  Append,         // the encoded record could not be written
  Flush,          // the last block could not be written
};

struct AvroOutcome {
  AvroStep step = AvroStep::Done;
  std::string message;
};

// A top-level field of a record schema as a DuckDB column: its type, and the type its values are
// first read as (`staged`: a BLOB as its escape text, VARCHAR), cast to `type` afterwards. A
// union of numbers only has the empty type: the values tell (BIGINT when all are longs).
struct AvroColumn {
  std::string name;
  std::string type;
  std::string staged;
};

struct AvroBridge {
  // Reads the container at `path` and calls `row` with every record's compact JSON text, in
  // file order. Codecs "null" (or none) and "deflate" only. Blocks whose stored or inflated size
  // passes `max_block_bytes` are refused. `cancelled` is asked after every record is read,
  // before it is converted.
  AvroOutcome (*read_file)(const std::string& path, std::uint64_t max_block_bytes,
                           const std::function<bool()>& cancelled,
                           const std::function<void(std::string&&)>& row);
  // Empty when `schema_json` parses as an Avro schema, else the library's description.
  std::string (*check_schema)(const std::string& schema_json);
  // A writer of `schema_json` into the open file `fd` (not owned), codec null, blocks of about
  // `block_bytes`, a random sync marker. Null with `error` set when the schema has no value
  // class.
  void* (*open_writer)(const std::string& schema_json, int fd, std::uint64_t block_bytes,
                       std::string& error);
  // Appends one row (a JSON object's text): every field starts null and takes the row's value
  // of its name, resolved against the field's type. The header is written before the first
  // record, a block once it reaches the block size.
  AvroOutcome (*append_row)(void* writer, const std::string& row_json);
  // Writes the last block (and, for a nested writer that got no record, the header).
  AvroOutcome (*finish)(void* writer);
  void (*close_writer)(void* writer);
  // read_file that first hands `header_entry` each key and value of the container's metadata
  // (may be empty), and with `bytes_as_hex` gives every bytes and fixed value that has no JSON
  // form of its own (a big-decimal, a uuid) as lower-case hex text.
  AvroOutcome (*read_container)(const std::string& path, std::uint64_t max_block_bytes, bool bytes_as_hex,
                                const std::function<bool()>& cancelled,
                                const std::function<void(const std::string&, const std::string&)>& header_entry,
                                const std::function<void(std::string&&)>& row);
  // open_writer whose header also carries `metadata` (key, value) after avro.schema and
  // avro.codec, and whose rows nest: a record takes a JSON object (field by name, absent fields
  // null), an array a JSON array, a map a JSON object, bytes and fixed lower-case hex text.
  void* (*open_nested_writer)(const std::string& schema_json, int fd, std::uint64_t block_bytes,
                              const std::vector<std::pair<std::string, std::string>>& metadata,
                              std::string& error);
  // read_file for DuckDB columns: `columns` gets, before any row, the columns of a record
  // schema's fields (none for a schema that is no record), and every value comes as DuckDB reads
  // it into its column's staged type: a date, time or timestamp logical type as DuckDB's text
  // of it ("2024-02-29", "23:59:59.999999", "2024-02-29 12:34:56.123456", with "+00" for a field
  // marked "duckdbType": "TIMESTAMP WITH TIME ZONE"), a decimal as its digits, a duration as
  // "{m} months {d} days {us} microseconds", other bytes and fixed as the escape text \xNN of
  // every byte, NaN and the infinities as "NaN", "Infinity", "-Infinity".
  AvroOutcome (*read_typed)(const std::string& path, std::uint64_t max_block_bytes,
                            const std::function<bool()>& cancelled,
                            const std::function<void(std::vector<AvroColumn>&&)>& columns,
                            const std::function<void(std::string&&)>& row);
};

}  // namespace sorbel
