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
  // Writes the last block.
  AvroOutcome (*finish)(void* writer);
  void (*close_writer)(void* writer);
};

}  // namespace sorbel
