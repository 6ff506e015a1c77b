// The Arrow IPC reader under the Flight SQL source, against streams another Arrow implementation
// wrote: apache-arrow (the npm package) made the fixtures in flight_fixtures/ (make_fixtures.mjs
// says how). Every type the reader supports is read there, handed to the real Arrow writer helper
// and read back by DuckDB, so a wrong buffer, offset or type string shows as a wrong value. Bad
// input comes from headers written field by field (flight_fake.h), each carrying one lie.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine/connectors/databases/arrow/ipc_reader.h"
#include "engine/connectors/databases/arrow/writer.h"
#include "tests/connectors/databases/flight_fake/flight_fake.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::FlightMessage;
using testing_support::IpcColumn;

// Releases the array through the callback stored in it, as the Arrow C data interface asks. A copy
// would carry the same callback and release the same buffers twice, so batches are kept behind
// unique_ptr and passed by reference.
struct OwnedBatch {
  ArrowArray array{};
  ~OwnedBatch() {
    // A null release marks an array that was never filled or is already released, so a batch whose
    // read failed is destroyed without a call.
    if (array.release != nullptr) array.release(&array);
  }
};

// The fixture's schema and batches.
struct DecodedStream {
  // Stays empty when the schema message is refused, so a test asserts on it before reading
  // columns.
  std::optional<arrow_ipc::IpcSchema> schema;
  std::vector<std::unique_ptr<OwnedBatch>> batches;
};

// Takes message 0 as the schema and each later message as a record batch of it. Failures are
// recorded with EXPECT, because ASSERT cannot return from a function with a result; the caller
// then gets a partial stream and has to check it.
DecodedStream decode_file(std::string_view name) {
  DecodedStream out;
  auto messages = testing_support::ipc_file_messages(testing_support::flight_fixture(name));
  auto schema = arrow_ipc::read_schema_message(messages.at(0).header);
  EXPECT_TRUE(schema) << schema.error();
  if (!schema) return out;
  out.schema.emplace(std::move(*schema));
  for (std::size_t i = 1; i < messages.size(); ++i) {
    auto batch = std::make_unique<OwnedBatch>();
    // The body is copied into a shared string of its own, because messages is destroyed on return
    // while the batch lives on in the result.
    auto read = arrow_ipc::read_record_batch(*out.schema, messages[i].header,
                                             std::make_shared<const std::string>(messages[i].body), &batch->array);
    EXPECT_TRUE(read) << read.error();
    // A refused batch is left out, so batches can be shorter than the file and an index into it is
    // good only after a size check.
    if (read) out.batches.push_back(std::move(batch));
  }
  return out;
}

// ---- Schemas ----

struct FieldCase {
  const char* name;
  const char* format;
  // The Arrow C interface's flag bits: 2 means nullable, 0 means the column is declared without
  // nulls.
  std::int64_t flags;
};

TEST(FlightIpc, ReadsEveryColumnTypeOfTheSchema) {
  // The order is the column order of types.arrows, and other tests rely on it by number: 8 is f16,
  // 33 iv_dt, 34 iv_mdn, 38 rec, 39 tags and 40 nothing. In the format strings, w:3 is three bytes
  // wide, d:10,2 has precision 10 and scale 2, and the text after the colon of a timestamp is its
  // time zone, empty for none.
  const FieldCase cases[] = {
      {"i8", "c", 2},         {"i16", "s", 2},        {"i32", "i", 2},         {"i64", "l", 2},
      {"u8", "C", 2},         {"u16", "S", 2},        {"u32", "I", 2},         {"u64", "L", 2},
      {"f16", "e", 2},        {"f32", "f", 2},        {"f64", "g", 2},         {"flag", "b", 2},
      {"text", "u", 2},       {"large_text", "U", 2}, {"bytes", "z", 2},       {"large_bytes", "Z", 2},
      {"fixed_bytes", "w:3", 2}, {"dec", "d:10,2", 2}, {"day", "tdD", 2},      {"day_ms", "tdm", 2},
      {"t_s", "tts", 2},      {"t_ms", "ttm", 2},     {"t_us", "ttu", 2},      {"t_ns", "ttn", 2},
      {"ts_s", "tss:UTC", 2}, {"ts_ms", "tsm:", 2},   {"ts_us", "tsu:UTC", 2}, {"ts_ns", "tsn:", 2},
      {"dur_s", "tDs", 2},    {"dur_ms", "tDm", 2},   {"dur_us", "tDu", 2},    {"dur_ns", "tDn", 2},
      {"iv_ym", "tiM", 2},    {"iv_dt", "tiD", 2},    {"iv_mdn", "tin", 2},    {"ints", "+l", 2},
      {"large_ints", "+L", 2}, {"pair", "+w:2", 2},   {"rec", "+s", 2},        {"tags", "+m", 2},
      {"nothing", "n", 0},
  };
  DecodedStream stream = decode_file("types.arrows");
  ASSERT_TRUE(stream.schema);
  const ArrowSchema& s = stream.schema->c_schema();
  EXPECT_STREQ(s.format, "+s");
  // Has to stop the test on a mismatch, since the loop below indexes children by the table's size.
  ASSERT_EQ(s.n_children, static_cast<std::int64_t>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_STREQ(s.children[i]->name, cases[i].name);
    EXPECT_STREQ(s.children[i]->format, cases[i].format) << cases[i].name;
    EXPECT_EQ(s.children[i]->flags, cases[i].flags) << cases[i].name;
  }
  // Nested columns keep their children: a map's entries are a struct of a key that is never null
  // and a value.
  const ArrowSchema& tags = *s.children[39];
  ASSERT_EQ(tags.n_children, 1);
  EXPECT_STREQ(tags.children[0]->format, "+s");
  ASSERT_EQ(tags.children[0]->n_children, 2);
  EXPECT_STREQ(tags.children[0]->children[0]->name, "key");
  EXPECT_EQ(tags.children[0]->children[0]->flags, 0);
  EXPECT_STREQ(s.children[38]->children[1]->format, "u");
  // The three rows are split 2 + 1, so row 2 of the file is row 0 of the second batch.
  ASSERT_EQ(stream.batches.size(), 2u);
  EXPECT_EQ(stream.batches[0]->array.length, 2);
  EXPECT_EQ(stream.batches[1]->array.length, 1);
}

// ---- Values, read back through Parquet by DuckDB ----

// Some columns of a decoded batch or schema as a struct of their own, borrowing the children.
struct Projection {
  // The children pointers of both structs point into the vectors beside them, so a copied
  // Projection would still refer to the original's vectors. The decoded stream has to outlive it
  // too, as the children are borrowed.
  ArrowSchema schema{};
  std::vector<ArrowSchema*> schema_children;
  ArrowArray array{};
  std::vector<ArrowArray*> array_children;
};

// Meant for one call per Projection: it appends to schema_children without clearing it first.
void project_schema(const ArrowSchema& full, const std::vector<int>& columns, Projection& p) {
  // The shallow copy brings along the format and the release callback of the full schema; the
  // lines below replace what must differ.
  p.schema = full;
  for (int c : columns) p.schema_children.push_back(full.children[c]);
  p.schema.n_children = static_cast<std::int64_t>(columns.size());
  p.schema.children = p.schema_children.data();
  // With the original callback, releasing the projection would free the schema that the
  // DecodedStream still owns. This one only marks the struct as released, by nulling its callback
  // as the Arrow interface requires.
  p.schema.release = [](ArrowSchema* s) { s->release = nullptr; };
}

// Takes the columns in the same order as project_schema, because arrays and schema fields are
// matched by position. The length comes over with the copy of the full array.
void project_array(const ArrowArray& full, const std::vector<int>& columns, Projection& p) {
  p.array = full;
  // One Projection serves all batches in turn. Without the clear, the second batch's children
  // would land behind the first's, and the first n_children pointers would still be the first
  // batch's.
  p.array_children.clear();
  for (int c : columns) p.array_children.push_back(full.children[c]);
  p.array.n_children = static_cast<std::int64_t>(columns.size());
  p.array.children = p.array_children.data();
}

struct ValueCase {
  const char* column;
  const char* first;  // row 0 as DuckDB prints it; row 1 is null everywhere
  const char* last;   // row 2
};

// DuckDB reads every column back as the values make_fixtures.mjs wrote, except three it cannot
// take from Arrow or Parquet exactly (half floats, and intervals finer than Parquet's
// milliseconds, or in the day-time layout), whose buffers are checked below instead.
TEST(FlightIpc, EveryTypeReachesParquetWithItsValues) {
  // These are 37 of the file's 41 columns: f16, iv_dt and iv_mdn are checked by their bytes, and
  // nothing is added by number further down. An empty string as the last value is a real empty
  // value, distinct from the null in row 1. Of the timestamps, only ts_s and ts_us name a zone, so
  // only they print with +00.
  const ValueCase cases[] = {
      {"i8", "-128", "127"},
      {"i16", "-32768", "32767"},
      {"i32", "-2147483648", "2147483647"},
      {"i64", "-9223372036854775808", "9223372036854775807"},
      {"u8", "0", "255"},
      {"u16", "0", "65535"},
      {"u32", "0", "4294967295"},
      {"u64", "0", "18446744073709551615"},
      {"f32", "1.5", "-2.25"},
      {"f64", "0.1", "-1e+300"},
      {"flag", "true", "false"},
      {"text", "héllo", ""},
      {"large_text", "a", "long text"},
      {"bytes", "\\x00\\x01\\x02", ""},
      {"large_bytes", "\\xFF", "\\x01\\x02"},
      {"fixed_bytes", "\\x01\\x02\\x03", "\\x04\\x05\\x06"},
      {"dec", "123.45", "-0.01"},
      {"day", "1970-01-01", "2024-01-01"},
      {"day_ms", "1970-01-02", "2024-01-01"},
      {"t_s", "01:01:01", "00:00:00"},
      {"t_ms", "01:01:01.001", "00:00:00"},
      {"t_us", "01:01:01.000001", "00:00:00"},
      {"t_ns", "01:01:01.000001", "00:00:00"},
      {"ts_s", "2024-01-01 00:00:00+00", "1970-01-01 00:00:00+00"},
      {"ts_ms", "2024-01-01 00:00:00.123", "1970-01-01 00:00:00"},
      {"ts_us", "2024-01-01 00:00:00.123456+00", "1970-01-01 00:00:00+00"},
      {"ts_ns", "2024-01-01 00:00:00.123456", "1970-01-01 00:00:00"},
      {"dur_s", "00:01:00", "00:00:00"},
      {"dur_ms", "00:00:01.5", "00:00:00"},
      {"dur_us", "00:00:02", "00:00:00"},
      {"dur_ns", "00:00:03", "00:00:00"},
      {"iv_ym", "1 year 2 months", "00:00:00"},
      {"ints", "[1, 2]", "[]"},
      {"large_ints", "[3]", "[4, 5]"},
      {"pair", "[1, 2]", "[3, 4]"},
      {"rec", "{'a': 1, 'b': x}", "{'a': 2, 'b': y}"},
      {"tags", "{k1=1}", "{}"},
  };
  testing_support::DatabaseStageRun run;
  DecodedStream stream = decode_file("types.arrows");
  ASSERT_TRUE(stream.schema);
  const ArrowSchema& full = stream.schema->c_schema();
  std::vector<int> columns;
  // Columns are found by name, so this table need not follow the file's order. A name that is
  // missing or occurs twice makes the count differ from the table's and fails the check below.
  for (const ValueCase& c : cases)
    for (int i = 0; i < full.n_children; ++i)
      if (std::string_view(full.children[i]->name) == c.column) columns.push_back(i);
  ASSERT_EQ(columns.size(), std::size(cases));
  // Added after the size check because it has no entry in the table; its value is compared on its
  // own at the end.
  columns.push_back(40);  // "nothing": a null column

  auto library = writer_duckdb_library(run.ctx());
  ASSERT_TRUE(library) << library.error().display();
  ArrowWriterPlaces places;
  places.work_dir = fs::path(run.database()).parent_path();
  places.duckdb_library = *library;
  ParquetOutput output;
  output.path = places.work_dir / "types.parquet";
  Projection p;
  // The writer is started with the projected schema, so this has to come first, and the same
  // column list is used for each batch later.
  project_schema(full, columns, p);
  auto writer = ArrowBatchWriter::start(places, p.schema, output);
  ASSERT_TRUE(writer) << writer.error().message;
  for (auto& batch : stream.batches) {
    project_array(batch->array, columns, p);
    auto written = writer->write(p.array);
    ASSERT_TRUE(written) << written.error().message;
  }
  // The file is read back only after finish, as a Parquet file ends in a footer without which it
  // cannot be opened.
  auto done = writer->finish();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->rows, 3u);

  // Casting each column to VARCHAR lets one string comparison serve all types, and COLUMNS(*)
  // keeps the column names for the lookup. There is no ORDER BY: the row numbers below rely on
  // DuckDB returning the rows in file order, which is its default.
  Json rows = run.rows("SELECT COLUMNS(*)::VARCHAR FROM read_parquet('" + output.path.string() + "')");
  ASSERT_TRUE(rows.is_array() && rows.size() == 3) << rows.dump();
  for (const ValueCase& c : cases) {
    EXPECT_EQ(rows[0][c.column], c.first) << c.column;
    EXPECT_TRUE(rows[1][c.column].is_null()) << c.column;
    EXPECT_EQ(rows[2][c.column], c.last) << c.column;
  }
  EXPECT_EQ(rows[0]["nothing"], Json(nullptr));
}

// Copies the value out, so the buffer needs no particular alignment for T. The index counts units
// of T, not rows: for an 8-byte T, index 1 reads bytes 8 to 15. Neither the array's offset nor the
// buffer's size is considered. In the fixed-width columns read here, buffer 0 is the validity
// bitmap and buffer 1 the values.
template <class T>
T value_at(const ArrowArray& a, int buffer, std::size_t index) {
  T v;
  std::memcpy(&v, static_cast<const char*>(a.buffers[buffer]) + index * sizeof(T), sizeof(T));
  return v;
}

TEST(FlightIpc, HalfFloatsAndIntervalsKeepTheirBytes) {
  DecodedStream stream = decode_file("types.arrows");
  ASSERT_EQ(stream.batches.size(), 2u);
  const ArrowArray& first = stream.batches[0]->array;
  const ArrowArray& f16 = *first.children[8];
  // 0x3E00 has sign 0, exponent 15, which is the bias and so a factor of 1, and fraction 512 of
  // 1024: 1 + 0.5.
  EXPECT_EQ(value_at<std::uint16_t>(f16, 1, 0), 0x3E00);  // 1.5
  EXPECT_EQ(f16.null_count, 1);
  // Validity bits run from the lowest bit up. The mask keeps the two rows of this batch, as the
  // bits above them are padding.
  EXPECT_EQ(value_at<std::uint8_t>(f16, 0, 0) & 3, 1);  // row 0 valid, row 1 null
  const ArrowArray& day_time = *first.children[33];
  // A day-time value is two 32-bit integers, so indexes 0 and 1 are both parts of row 0.
  EXPECT_EQ(value_at<std::int32_t>(day_time, 1, 0), 3);     // days
  EXPECT_EQ(value_at<std::int32_t>(day_time, 1, 1), 4000);  // milliseconds
  const ArrowArray& mdn = *first.children[34];
  // A month-day-nano value takes 16 bytes: months at byte 0, days at 4, nanoseconds at 8. That is
  // why the nanoseconds are index 1 when read as 64-bit integers.
  EXPECT_EQ(value_at<std::int32_t>(mdn, 1, 0), 1);
  EXPECT_EQ(value_at<std::int32_t>(mdn, 1, 1), 2);
  EXPECT_EQ(value_at<std::int64_t>(mdn, 1, 1), 3000);  // nanoseconds, after the two 32-bit parts
  // 0xC080 has the sign bit set, exponent 16, a factor of 2, and fraction 128 of 1024: -(1 +
  // 0.125) * 2.
  EXPECT_EQ(value_at<std::uint16_t>(*stream.batches[1]->array.children[8], 1, 0), 0xC080);  // -2.25
}

// ---- Refusals ----

TEST(FlightIpc, RefusesDictionariesAndReadsSchemaOnlyStreams) {
  auto dictionary = testing_support::ipc_file_messages(testing_support::flight_fixture("dictionary.arrows"));
  auto refused = arrow_ipc::read_schema_message(dictionary.at(0).header);
  ASSERT_FALSE(refused);
  // The refusal comes from the schema message already, before a batch is read, and names the
  // column so that a user can find it.
  EXPECT_EQ(refused.error(), "column 'color' is dictionary-encoded, which is not supported");
  EXPECT_EQ(arrow_ipc::message_kind(dictionary.at(1).header), arrow_ipc::MessageKind::DictionaryBatch);

  auto empty = testing_support::ipc_file_messages(testing_support::flight_fixture("empty.arrows"));
  ASSERT_EQ(empty.size(), 1u);
  auto schema = arrow_ipc::read_encapsulated_schema(testing_support::ipc_file_schema(testing_support::flight_fixture("empty.arrows")));
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(schema->c_schema().n_children, 2);
  // Eight 0xFF bytes are a valid continuation marker followed by a length of -1, which must be
  // refused and not taken as a huge unsigned size.
  auto split = arrow_ipc::split_ipc_stream(std::string(8, '\xFF'));
  ASSERT_FALSE(split);
}

// A two-column schema (id int64, name utf8) and batches whose header states one untruth each.
struct BadBatch {
  const char* name;
  std::int64_t length;
  std::vector<std::pair<std::int64_t, std::int64_t>> nodes;
  std::vector<std::pair<std::int64_t, std::int64_t>> buffers;
  std::string body;
  const char* error;  // a part of the error text
  bool compressed = false;
};

// Takes the first width bytes of each 64-bit value, which are its low-order bytes on a
// little-endian machine; width may be at most 8. With width 4, -1 becomes four 0xFF bytes, a
// 32-bit -1.
std::string le_bytes(std::initializer_list<std::int64_t> values, int width) {
  std::string out;
  for (std::int64_t v : values) out.append(reinterpret_cast<const char*>(&v), static_cast<std::size_t>(width));
  return out;
}

TEST(FlightIpc, RefusesBatchesThatLieAboutTheirBytes) {
  // The columns hold no values, because only their names and types go into the schema.
  const std::vector<IpcColumn> columns{{"id", std::vector<std::optional<std::int64_t>>{}},
                                       {"name", std::vector<std::optional<std::string>>{}}};
  auto schema = arrow_ipc::read_schema_message(testing_support::ipc_schema_header(columns));
  ASSERT_TRUE(schema) << schema.error();
  // Body of two rows: ids at 0 (16 bytes), name offsets at 16 (12 bytes), name bytes at 32.
  const std::string ids = le_bytes({7, 8}, 8);
  auto body = [&](std::string offsets, std::string text) {
    // Pads the 12 bytes of offsets to 16, so that the text starts at 32. With five bytes of text
    // the body is 16 + 16 + 5 = 37 bytes, the size the first error text quotes.
    offsets.resize(16, '\0');
    return ids + offsets + text;
  };
  // Offsets 0, 2, 5 cut the text into "ab" and "cde".
  const std::string good = body(le_bytes({0, 2, 5}, 4), "abcde");
  using Buffers = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // In order: validity and values of id, then validity, offsets and bytes of name. A validity
  // buffer of length 0 is allowed as long as the column claims no nulls.
  const Buffers good_buffers{{0, 0}, {0, 16}, {16, 0}, {16, 12}, {32, 5}};
  // Each case departs from the honest header or body in one respect, so the expected text shows
  // which check caught it. Three rows of 8-byte ids need 24 bytes where 16 are present; offsets 0,
  // 4, 2 make row 1 run from 4 back to 2; a last offset of 9 points beyond the 5 text bytes. The
  // length of 2^40 rows would need 2^43 bytes for the ids alone, so it has to be refused by
  // comparing it with the body.
  const std::vector<BadBatch> cases{
      {"buffer_past_body", 2, {{2, 0}, {2, 0}}, {{0, 0}, {0, 16}, {16, 0}, {16, 12}, {32, 50}}, good,
       "lies outside the 37-byte body"},
      {"negative_buffer_offset", 2, {{2, 0}, {2, 0}}, {{0, 0}, {-8, 16}, {16, 0}, {16, 12}, {32, 5}}, good,
       "lies outside"},
      {"values_short_of_rows", 3, {{3, 0}, {3, 0}}, good_buffers, good, "fewer than the 24 its 3 rows need"},
      {"more_nulls_than_rows", 2, {{2, 3}, {2, 0}}, good_buffers, good, "claims 3 nulls in 2 rows"},
      {"nulls_without_bitmap", 2, {{2, 1}, {2, 0}}, good_buffers, good, "validity bitmap is short"},
      {"offsets_backwards", 2, {{2, 0}, {2, 0}}, good_buffers, body(le_bytes({0, 4, 2}, 4), "abcde"),
       "go backwards at row 1"},
      {"offsets_past_text", 2, {{2, 0}, {2, 0}}, good_buffers, body(le_bytes({0, 2, 9}, 4), "abcde"),
       "reach 9, past the 5 present"},
      {"negative_first_offset", 2, {{2, 0}, {2, 0}}, good_buffers, body(le_bytes({-1, 2, 5}, 4), "abcde"),
       "negative offset"},
      {"fewer_nodes", 2, {{2, 0}}, good_buffers, good, "fewer columns than its schema"},
      {"extra_nodes", 2, {{2, 0}, {2, 0}, {2, 0}}, good_buffers, good, "more columns than its schema"},
      {"fewer_buffers", 2, {{2, 0}, {2, 0}}, {{0, 0}, {0, 16}, {16, 0}}, good, "fewer buffers"},
      {"column_shorter_than_batch", 2, {{1, 0}, {2, 0}}, good_buffers, good, "has 1 rows in a batch of 2"},
      {"huge_length", std::int64_t{1} << 40, {{std::int64_t{1} << 40, 0}, {2, 0}}, good_buffers, good, "claims"},
      {"compressed", 2, {{2, 0}, {2, 0}}, good_buffers, good, "compressed", true},
  };
  for (const BadBatch& c : cases) {
    // The body length stated here is the true one, so it cannot be what causes the refusal.
    const std::string header = testing_support::ipc_raw_batch_header(c.length, c.nodes, c.buffers,
                                                                      static_cast<std::int64_t>(c.body.size()), c.compressed);
    ArrowArray out{};
    auto read = arrow_ipc::read_record_batch(*schema, header, std::make_shared<const std::string>(c.body), &out);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
    // A refused read must leave nothing to release; an owner such as OwnedBatch would otherwise
    // run the callback on a half-filled array.
    EXPECT_EQ(out.release, nullptr) << c.name;
  }
  // The honest header of the same body reads, both rows intact.
  ArrowArray out{};
  auto read = arrow_ipc::read_record_batch(
      *schema, testing_support::ipc_raw_batch_header(2, {{2, 0}, {2, 0}}, good_buffers, 37),
      std::make_shared<const std::string>(good), &out);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(value_at<std::int64_t>(*out.children[0], 1, 1), 8);
  // The bytes of a utf8 column have no terminator, so the length is given explicitly.
  EXPECT_EQ(std::string(static_cast<const char*>(out.children[1]->buffers[2]), 5), "abcde");
  out.release(&out);
  // Neither a schema nor bytes that are no flatbuffer read as a batch.
  EXPECT_EQ(arrow_ipc::read_record_batch(*schema, testing_support::ipc_schema_header(columns), nullptr, &out).error(),
            "the message is not a record batch");
  EXPECT_EQ(arrow_ipc::message_kind("not a flatbuffer at all").error(), "the message header is not a valid Arrow IPC message");
}

// Cut or garbled input of every kind ends in an error or a batch, never in a crash: each prefix
// of the schema and batch headers, each prefix of a batch body, and bodies with bytes flipped.
TEST(FlightIpc, CutAndGarbledInputNeverCrashes) {
  auto messages = testing_support::ipc_file_messages(testing_support::flight_fixture("types.arrows"));
  const FlightMessage& schema_message = messages.at(0);
  const FlightMessage& batch_message = messages.at(1);
  // The header's last bytes may be padding, which the flatbuffer does not need.
  for (std::size_t n = 0; n + 8 <= schema_message.header.size(); ++n)
    EXPECT_FALSE(arrow_ipc::read_schema_message(schema_message.header.substr(0, n))) << n;
  auto schema = arrow_ipc::read_schema_message(schema_message.header);
  ASSERT_TRUE(schema);
  // Ignores whether the read succeeds, since both outcomes are allowed for damaged input; a batch
  // that does read is released so that leak checkers stay quiet.
  auto try_batch = [&](const std::string& header, std::string body) {
    ArrowArray out{};
    if (arrow_ipc::read_record_batch(*schema, header, std::make_shared<const std::string>(std::move(body)), &out))
      out.release(&out);
  };
  for (std::size_t n = 0; n < batch_message.header.size(); ++n) try_batch(batch_message.header.substr(0, n), batch_message.body);
  // Unlike the cut headers, each cut body must be refused, down to one with a single byte missing.
  for (std::size_t n = 0; n < batch_message.body.size(); ++n) {
    ArrowArray out{};
    EXPECT_FALSE(arrow_ipc::read_record_batch(*schema, batch_message.header,
                                              std::make_shared<const std::string>(batch_message.body.substr(0, n)), &out))
        << n;
  }
  // The seed is fixed, so the 400 damaged bodies are the same on each run and a crash can be
  // repeated.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 400; ++round) {
    std::string body = batch_message.body;
    for (int flips = 0; flips < 4; ++flips) {
      // A linear congruential step; unsigned arithmetic wraps modulo 2^32 by definition. The first
      // result is 0xD3DC167E.
      seed = seed * 1103515245u + 12345u;
      // The lowest bits of such a generator repeat quickly, so they are dropped. The first step
      // writes 0xD3 at position 0xD3DC16 modulo the body size.
      body[(seed >> 8) % body.size()] = static_cast<char>(seed >> 24);
    }
    // The header stays intact, so the damage gets past the header checks to the code that reads
    // offsets and values.
    try_batch(batch_message.header, std::move(body));
  }
}

}  // namespace
}  // namespace sorbel
