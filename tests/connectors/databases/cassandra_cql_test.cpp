// The CQL client and the Cassandra / ScyllaDB stages. No Cassandra or ScyllaDB server exists
// here: the frames are checked against bytes written out from the published protocol
// description, and the stages run against the loopback fake of cql_fake.h, which speaks the
// protocol with its own encoder.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/cassandra/connection.h"
#include "engine/connectors/databases/cassandra/stages.h"
#include "engine/connectors/databases/cassandra/values.h"
#include "engine/connectors/databases/cassandra/wire.h"
#include "tests/connectors/databases/cql_fake.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/support/hung_peer.h"

namespace sorbel {
namespace {

using testing_support::CqlFake;
using testing_support::DatabaseStageRun;
namespace b = testing_support::cql_bytes;

// Only the id and the nested types are set; the other fields keep their defaults. `params` holds
// the element type of a list or set, key then value for a map, and the member types in order for a
// tuple.
CqlType type_of(CqlTypeId id, std::vector<CqlType> params = {}) {
  CqlType t;
  t.id = id;
  t.params = std::move(params);
  return t;
}

// Names and types are matched by position, so both lists need the same length and order:
// `udt_of({"a", "b"}, {i, text})` means field a is an int and b is text. The field types travel in
// `params`, as for a tuple.
CqlType udt_of(std::vector<std::string> names, std::vector<CqlType> types) {
  CqlType t = type_of(CqlTypeId::Udt, std::move(types));
  t.field_names = std::move(names);
  return t;
}

// Table-driven: one loop decodes a hex cell per row and compares it with JSON or with an exact
// error text. Class names that arrive as text, and the two number formatters, are checked after
// the loop.
TEST(CqlValues, CellsBecomeJson) {
  const CqlType i = type_of(CqlTypeId::Int);
  const CqlType text = type_of(CqlTypeId::Varchar);
  struct Case {
    const char* name;
    CqlType type;
    // An empty string here is a cell that is present with zero bytes, which is not the same as
    // none. Text and blob tell the two apart ("" and "0x"), while a zero-length int reads as null,
    // just like an absent one.
    std::optional<std::string> hex;  // none: an absent cell
    // Parsed before the comparison, so spacing is irrelevant. Decimals, and varints outside the
    // signed 64-bit range, are expected as JSON strings, because a double could not hold all their
    // digits.
    const char* json;                // null: refused with `error`
    const char* error = nullptr;
  };
  // Some rows worked out. Varint is two's complement: 0080 needs its leading 00, since 80 alone
  // would be -128. A decimal is a 4-byte scale and then a varint: scale 2 with 0x3039 = 12345
  // gives 123.45, and scale -2 with 7 gives 700. A date counts days with 1970-01-01 at 0x80000000.
  // Duration parts are zigzag vints: 02, 04, 01 are 1, 2, -1; the leading f0 announces four more
  // bytes, 0x77359400 = 2000000000, which unzigzags to 1000000000. Dates and times that fit no
  // calendar or clock text come back as the raw number.
  const Case cases[] = {
      {"int", i, "0000002a", "42"},
      {"bigint -1", type_of(CqlTypeId::Bigint), "ffffffffffffffff", "-1"},
      {"counter", type_of(CqlTypeId::Counter), "0000000000000007", "7"},
      {"tinyint", type_of(CqlTypeId::Tinyint), "80", "-128"},
      {"smallint", type_of(CqlTypeId::Smallint), "7fff", "32767"},
      {"boolean true", type_of(CqlTypeId::Boolean), "01", "true"},
      {"boolean false", type_of(CqlTypeId::Boolean), "00", "false"},
      {"varint 128", type_of(CqlTypeId::Varint), "0080", "128"},
      {"varint -129", type_of(CqlTypeId::Varint), "ff7f", "-129"},
      {"varint padded", type_of(CqlTypeId::Varint), "000000000000000000002a", "42"},
      {"varint beyond 64 bits", type_of(CqlTypeId::Varint), "00ffffffffffffffff", R"("18446744073709551615")"},
      {"varint negative big", type_of(CqlTypeId::Varint), "ff0000000000000000", R"("-18446744073709551616")"},
      {"decimal 123.45", type_of(CqlTypeId::Decimal), "000000023039", R"("123.45")"},
      {"decimal -0.005", type_of(CqlTypeId::Decimal), "00000003fb", R"("-0.005")"},
      {"decimal 700", type_of(CqlTypeId::Decimal), "fffffffe07", R"("700")"},
      {"float widened", type_of(CqlTypeId::Float), "3dcccccd", "0.10000000149011612"},
      {"double", type_of(CqlTypeId::Double), "3ff8000000000000", "1.5"},
      {"double NaN", type_of(CqlTypeId::Double), "7ff8000000000000", "null"},
      {"float infinity", type_of(CqlTypeId::Float), "7f800000", "null"},
      {"blob", type_of(CqlTypeId::Blob), "00ff", R"("0x00ff")"},
      {"empty blob", type_of(CqlTypeId::Blob), "", R"("0x")"},
      {"empty text", text, "", R"("")"},
      {"text", text, "68c3a96c6c6f", R"("héllo")"},
      {"text not UTF-8", text, "ff", nullptr, "a varchar value is not UTF-8 text"},
      {"date epoch", type_of(CqlTypeId::Date), "80000000", R"("1970-01-01")"},
      {"date before year 0", type_of(CqlTypeId::Date), "00000000", "0"},
      {"timestamp 0", type_of(CqlTypeId::Timestamp), "0000000000000000", R"("1970-01-01T00:00:00.000Z")"},
      {"timestamp ms", type_of(CqlTypeId::Timestamp), "0000018f3422163a", R"("2024-05-01T12:30:00.250Z")"},
      {"timestamp before 1970", type_of(CqlTypeId::Timestamp), "ffffffffffffffff", R"("1969-12-31T23:59:59.999Z")"},
      {"time ms", type_of(CqlTypeId::Time), "000029327b048f40", R"("12:34:56.789")"},
      {"time us", type_of(CqlTypeId::Time), "00000000000003e8", R"("00:00:00.000001")"},
      {"time ns", type_of(CqlTypeId::Time), "0000000000000001", R"("00:00:00.000000001")"},
      {"time whole", type_of(CqlTypeId::Time), "0000000000000000", R"("00:00:00")"},
      {"time of a day and more", type_of(CqlTypeId::Time), "00004e94914f0000", "86400000000000"},
      {"duration", type_of(CqlTypeId::Duration), "020401", R"({"months":1,"days":2,"nanoseconds":-1})"},
      {"duration long vint", type_of(CqlTypeId::Duration), "0000f077359400",
       R"({"months":0,"days":0,"nanoseconds":1000000000})"},
      {"inet v4", type_of(CqlTypeId::Inet), "7f000001", R"("127.0.0.1")"},
      {"inet v6", type_of(CqlTypeId::Inet), "00000000000000000000000000000001", R"("::1")"},
      {"inet 5 bytes", type_of(CqlTypeId::Inet), "0102030405", nullptr, "an inet value of 5 bytes (expected 4 or 16)"},
      {"uuid", type_of(CqlTypeId::Uuid), "123e4567e89b12d3a456426614174000",
       R"("123e4567-e89b-12d3-a456-426614174000")"},
      {"int of 3 bytes", i, "000001", nullptr, "an int value of 3 bytes (expected 4)"},
      {"empty int", i, "", "null"},
      {"absent", i, std::nullopt, "null"},
      {"list with a null", type_of(CqlTypeId::List, {i}),
       "00000003"
       "0000000400000001"
       "ffffffff"
       "0000000400000003",
       "[1,null,3]"},
      {"set", type_of(CqlTypeId::Set, {text}),
       "00000001"
       "0000000161",
       R"(["a"])"},
      {"list that lies about its count", type_of(CqlTypeId::List, {i}), "7fffffff", nullptr,
       "a collection announces 2147483647 elements in 0 bytes"},
      {"map with int keys", type_of(CqlTypeId::Map, {i, text}),
       "00000001"
       "0000000400000001"
       "0000000161",
       R"({"1":"a"})"},
      {"map with text keys", type_of(CqlTypeId::Map, {text, i}),
       "00000001"
       "000000016b"
       "0000000400000002",
       R"({"k":2})"},
      {"tuple cut short", type_of(CqlTypeId::Tuple, {i, text}), "0000000400000007", "[7,null]"},
      {"udt with a missing field", udt_of({"a", "b"}, {i, text}), "0000000400000007", R"({"a":7,"b":null})"},
  };
  for (const Case& c : cases) {
    // Puts the row's name into each failure message; without it a failure would show only the
    // loop's line.
    SCOPED_TRACE(c.name);
    std::optional<std::string> raw;
    // `raw` owns the decoded bytes and the view passed below points into it, so it has to live
    // until the conversion has returned. It stays unset for an absent cell.
    if (c.hex) raw = b::hex(*c.hex);
    auto value = cql_value_to_json(c.type, raw ? std::optional<std::string_view>(*raw) : std::nullopt);
    if (!c.json) {
      // A failed ASSERT leaves the whole test, so the rows after it are not run; the EXPECT lines
      // let the loop go on.
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error(), c.error);
      continue;
    }
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, Json::parse(c.json));
  }

  // Custom classes: vectors name their kind and list their elements; unknown classes keep their
  // bytes.
  CqlType vector =
      cql_type_from_class("org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.FloatType, 2)");
  // The dimension is read whether or not a blank follows the comma: this class name has one, the
  // text vector below does not.
  ASSERT_EQ(vector.id, CqlTypeId::Vector);
  EXPECT_EQ(vector.vector_dimension, 2u);
  // Float elements have a fixed width and are packed without lengths: 3f800000 is 1.0 and 40000000
  // is 2.0.
  EXPECT_EQ(cql_value_to_json(vector, b::hex("3f80000040000000")).value(), Json("Vector(1.0, 2.0)"));
  CqlType text_vector =
      cql_type_from_class("org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.UTF8Type,2)");
  // Text elements vary in size, so each carries its length first: 01 then 61 is "a", 02 then 6263
  // is "bc".
  EXPECT_EQ(cql_value_to_json(text_vector, b::hex("0161"
                                                  "026263"))
                .value(),
            Json(R"(Vector("a", "bc"))"));
  // A class name that stands for a built-in type is mapped to that type's id, so its cells take
  // the normal decoding path and not the Custom(...) form.
  EXPECT_EQ(cql_type_from_class("org.apache.cassandra.db.marshal.DurationType").id, CqlTypeId::Duration);
  CqlType custom = cql_type_from_class("com.example.Point");
  EXPECT_EQ(cql_value_to_json(custom, b::hex("01")).value(), Json("Custom(com.example.Point, 0x01)"));

  // Zero bytes count as zero here, so the formatter needs no non-empty input.
  EXPECT_EQ(varint_to_decimal(""), "0");
  EXPECT_EQ(varint_to_decimal(b::hex("00")), "0");
  // A large negative scale is written with an exponent and not as 5000 zeros, which keeps a few
  // bytes on the wire from growing into a huge text. The small scale -2 in the table above is
  // still written out as 700.
  EXPECT_EQ(cql_decimal_text("7", -5000), "7E+5000");
  // With scale 2 and two digits nothing is left before the point, so a zero is put there, after
  // the sign.
  EXPECT_EQ(cql_decimal_text("-12", 2), "-0.12");
}

TEST(CqlValues, RowValuesBecomeCqlLiterals) {
  // The raw literal passes both backslashes to the JSON parser, which turns them into one, so the
  // value of `path` is C:\tmp.
  const Json row = Json::parse(R"({"id":1,"name":"O'Brien","ok":true,"no":false,"score":1.5,"tiny":0.1,
    "path":"C:\\tmp","tags":["a'b"],"meta":{"k":"it's"},"none":null})");
  // This list, not the row, decides the order and number of the values. "gone" has no key in the
  // row and must still yield a NULL, otherwise the values would no longer line up with the
  // columns.
  const std::vector<std::string> columns = {"id",   "name", "ok",   "no",   "score", "tiny",
                                            "path", "tags", "meta", "none", "gone"};
  // Table and column list go into the statement as given, so the caller has to quote them first.
  // In values a single quote is doubled and a backslash is left alone. Arrays and objects are
  // written as JSON text inside one quoted literal, with the quotes in that text doubled too: a'b
  // becomes a''b.
  EXPECT_EQ(cassandra_insert_statement(R"("app"."t")", "<cols>", columns, row),
            R"(INSERT INTO "app"."t" (<cols>) VALUES (1, 'O''Brien', true, false, 1.5, 0.1, 'C:\tmp', '["a''b"]', )"
            R"('{"k":"it''s"}', NULL, NULL))");
  // A row that is no object writes nulls.
  EXPECT_EQ(cassandra_insert_statement("t", "c", {"a"}, Json::array({1})), "INSERT INTO t (c) VALUES (NULL)");
}

// Expected bytes are spelled out by hand so that a mistake in the encoder cannot hide in the
// expectation. The STARTUP length 0x16 is 22: 2 for the pair count, 2 + 11 for CQL_VERSION and 2 +
// 5 for 3.0.0.
TEST(CqlWire, FramesMatchTheProtocolDescription) {
  // STARTUP on stream 1: header 04 00 0001 01 length, then the string map {CQL_VERSION: 3.0.0}.
  EXPECT_EQ(cql_request_frame(CqlOpcode::Startup, 1, cql_startup_body()), b::hex("0400000101"
                                                                                 "00000016"
                                                                                 "0001"
                                                                                 "000b") +
                                                                              "CQL_VERSION" + b::hex("0005") + "3.0.0");
  // The token is NUL, user, NUL, password. The explicit size 5 is needed because a string built
  // from the bare literal would end at the first NUL.
  EXPECT_EQ(cql_plain_auth_body("u", "pw"), b::hex("00000005") + std::string("\0u\0pw", 5));
  // QUERY: [long string], consistency LOCAL_QUORUM, flags (0x04 page size, 0x08 paging state).
  CqlQueryOptions paged;
  paged.page_size = 5000;
  // 5000 is 0x1388. The page size is present because bit 0x04 is set; the flags byte tells the
  // server which fields follow.
  EXPECT_EQ(cql_query_body("SELECT 1", paged), b::hex("00000008") + "SELECT 1" +
                                                   b::hex("0006"
                                                          "04"
                                                          "00001388"));
  // Adding a paging state turns the flags from 0x04 into 0x0c and appends the state, with its
  // 4-byte length, after the page size.
  paged.paging_state = "ab";
  EXPECT_EQ(cql_query_body("SELECT 1", paged), b::hex("00000008") + "SELECT 1" +
                                                   b::hex("0006"
                                                          "0c"
                                                          "00001388"
                                                          "00000002") +
                                                   "ab");
  // With default options the flags are 0 and the body ends there. The sink's inserts are expected
  // in this form.
  EXPECT_EQ(cql_query_body("X", CqlQueryOptions{}), b::hex("00000001") + "X" +
                                                        b::hex("0006"
                                                               "00"));

  // Nine bytes: version 84 (the response bit plus protocol 4), flags 08, stream 0005, opcode 08
  // and length 0000002a = 42. Numbers are big-endian, and the stream takes two bytes.
  const auto header = cql_read_header(b::hex("84080005080000002a"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, 0x84);
  EXPECT_EQ(header->flags, 0x08);
  EXPECT_EQ(header->stream, 5);
  EXPECT_EQ(header->opcode, 0x08);
  EXPECT_EQ(header->length, 42u);

  // A warnings list and a tracing id come before the message and are taken off.
  const std::string traced = b::hex("00112233445566778899aabbccddeeff") + b::hex("0001") + b::str("slow") + "rest";
  // 0x0A is 0x02 (tracing) plus 0x08 (warnings). The order matters: the 16-byte id comes first,
  // then the string list, and what remains is the message.
  auto body = cql_response_body(0x0A, traced);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->message, "rest");
  EXPECT_EQ(body->warnings, std::vector<std::string>{"slow"});
  // Flag 0x01 marks a compressed body. It is refused, not passed on as if it were plain.
  EXPECT_FALSE(cql_response_body(0x01, "x"));

  // The text joins the server's message with the code in hex and the code's name, and this is the
  // form in which the stage errors below show it.
  auto error = cql_read_error(b::error_body(0x2200, "unconfigured table users"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "unconfigured table users (error 0x2200 Invalid)");
}

TEST(CqlWire, RowsResults) {
  // Rows: per-column table specs (no global flag), more pages, an int and a list<varchar>.
  const std::string body = b::i32(2) + b::i32(0x0002) + b::i32(2) + b::bytes("state") + b::str("ks") + b::str("t") +
                           b::str("id") + b::u16(0x0009) + b::str("ks") + b::str("t") + b::str("tags") +
                           b::u16(0x0020) + b::u16(0x000D) + b::i32(2) + b::bytes(b::hex("00000001")) +
                           b::bytes(b::hex("00000001") + b::bytes("x")) + b::bytes(b::hex("00000002")) +
                           b::bytes(std::nullopt);
  // In the metadata, flag 0x0002 places the paging state between the column count and the column
  // specs. As the global flag 0x0001 is not set, each column repeats its keyspace and table before
  // its name.
  auto result = cql_read_result(body);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->kind, 2);
  ASSERT_EQ(result->columns.size(), 2u);
  EXPECT_EQ(result->columns[1].name, "tags");
  EXPECT_EQ(result->columns[1].type.id, CqlTypeId::List);
  // The type code of a list is followed directly by that of its element, here 0x0020 and then
  // 0x000D.
  EXPECT_EQ(result->columns[1].type.params.at(0).id, CqlTypeId::Varchar);
  EXPECT_EQ(result->row_count, 2u);
  EXPECT_EQ(result->paging_state, std::optional<std::string>("state"));
  // Arguments are row, then column, both from 0. The cell is a view, so it must not outlive the
  // bytes it points into.
  EXPECT_EQ(result->cell(1, 0), std::optional<std::string_view>(b::hex("00000002")));
  // A null cell has length -1 and no bytes; it reads as nullopt, not as an empty view.
  EXPECT_EQ(result->cell(1, 1), std::nullopt);

  // A UDT and a tuple type in the metadata, and a Set_keyspace answer.
  const std::string typed = b::i32(2) + b::i32(0x0001) + b::i32(1) + b::str("ks") + b::str("t") + b::str("addr") +
                            b::u16(0x0030) + b::str("ks") + b::str("address") + b::u16(2) + b::str("street") +
                            b::u16(0x000D) + b::str("pair") + b::u16(0x0031) + b::u16(2) + b::u16(0x0009) +
                            b::u16(0x0009) + b::i32(0);
  auto udt = cql_read_result(typed);
  ASSERT_TRUE(udt) << udt.error();
  // The name is qualified with its keyspace. Field names and `params` run in parallel: "pair" is
  // field 1, so its tuple type with two ints is `params[1]`.
  EXPECT_EQ(udt->columns[0].type.udt_name, "ks.address");
  EXPECT_EQ(udt->columns[0].type.field_names, (std::vector<std::string>{"street", "pair"}));
  EXPECT_EQ(udt->columns[0].type.params[1].params.size(), 2u);
  EXPECT_EQ(cql_read_result(b::set_keyspace_result("app")).value().keyspace, "app");

  // Cut short, or counts beyond the bytes: errors, never reads past the end.
  for (std::size_t cut : {4u, 9u, 30u, static_cast<unsigned>(body.size() - 1)})
    EXPECT_FALSE(cql_read_result(body.substr(0, cut))) << cut;
  // Well-formed metadata for one int column, then a row count of 0x7fffffff with nothing behind
  // it. The count has to be held against the bytes left before it sizes or drives anything.
  auto lying = cql_read_result(b::i32(2) + b::i32(0x0001) + b::i32(1) + b::str("k") + b::str("t") + b::str("c") +
                               b::u16(0x0009) + b::i32(0x7fffffff));
  ASSERT_FALSE(lying);
  EXPECT_EQ(lying.error(), "the result announces 2147483647 rows of 1 columns in 0 bytes");
  std::string deep = b::i32(2) + b::i32(0x0001) + b::i32(1) + b::str("k") + b::str("t") + b::str("c");
  // Forty list codes, each the element type of the one before. Types are nested by the sender, so
  // their depth needs a limit of its own; the short input would otherwise decide how deep the
  // reader goes.
  for (int i = 0; i < 40; ++i) deep += b::u16(0x0020);
  // The innermost type and the row count are valid, which leaves the nesting as the one reason to
  // refuse.
  deep += b::u16(0x0009) + b::i32(0);
  EXPECT_EQ(cql_read_result(deep).error(), "a column type nests deeper than 32 levels");
}

TEST(CqlConnection, ContactPointsAndAddresses) {
  // Points are trimmed, blank entries are dropped and the order is kept, because the session tries
  // them in that order.
  EXPECT_EQ(cql_contact_points("a:9042, ,b:9042,"), (std::vector<std::string>{"a:9042", "b:9042"}));
  EXPECT_EQ(cql_contact_points(" , "), std::vector<std::string>{});
  // A login written into a contact point is refused and never repeated.
  EXPECT_EQ(cql_point_label("bob:pa55@db:9042"), "db:9042");
  auto with_login = cql_host_port("bob:pa55@db:9042");
  ASSERT_FALSE(with_login);
  // The refusal must not quote its input, since error texts end up in front of users.
  EXPECT_EQ(with_login.error().find("pa55"), std::string::npos);
  struct Case {
    const char* point;
    const char* host;  // null: refused
    std::uint16_t port;
  };
  // Without a port 9042 is used. Brackets separate an IPv6 address from its port, while a bare ::1
  // is taken whole as a host, not split at its last colon. Port 0, a port that is no number, an
  // empty port, an unclosed bracket and an empty host are all refused.
  const Case cases[] = {
      {"db", "db", 9042},   {"db:19042", "db", 19042}, {"[::1]:9043", "::1", 9043}, {"[::1]", "::1", 9042},
      {"::1", "::1", 9042}, {"db:0", nullptr, 0},      {"db:x", nullptr, 0},        {"db:", nullptr, 0},
      {"[::1", nullptr, 0}, {":9042", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto hp = cql_host_port(c.point);
    if (!c.host) {
      EXPECT_FALSE(hp) << c.point;
      continue;
    }
    ASSERT_TRUE(hp) << c.point << ": " << hp.error();
    EXPECT_EQ(hp->host, c.host) << c.point;
    EXPECT_EQ(hp->port, c.port) << c.point;
  }
}

// Baseline settings for the sink tests, which expect a relation `up`. The capital in the keyspace
// and the quote in the table name make the statements depend on correct identifier quoting.
Json sink_settings(const std::string& points, Json extra = Json::object()) {
  Json s = {{"relation", "up"}, {"contact_points", points}, {"keyspace", "App"}, {"table", "ta\"ble"},
            {"user", nullptr},  {"password", nullptr},      {"batch_size", 1000}};
  // Runs after the defaults are set, so a key in `extra` replaces the one above, such as the null
  // user and password.
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

TEST(CassandraSink, InsertsEveryRowInOrder) {
  DatabaseStageRun run;
  // The rows cover what a literal can get wrong: a quote in a value, a quote in a column name,
  // nulls of several types, and 2.0, which has to stay a decimal number.
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'O''Brien', true, 1.5), (2, NULL, false, NULL), "
                    "(3, 'c', NULL, 2.0)) v(id, \"we\"\"ird\", ok, score);"),
            "");
  CqlFake fake(testing_support::cql_void_answer);
  // The first contact point is down: the session moves on to the next one.
  const int dead = testing_peers::free_loopback_port();
  // The blanks, the empty entry and the trailing comma in the list must not count as contact
  // points either.
  auto done =
      run.call("run_cassandra_sink", sink_settings(fmt::format(" 127.0.0.1:{}, ,{},", dead, fake.point())), "sink");
  ASSERT_TRUE(done) << done.error().display();
  // The message shows the names as configured; the quoted, doubled form belongs to the statement
  // alone.
  EXPECT_EQ(*done, "cassandra: inserted 3 rows into App.ta\"ble");
  const auto queries = fake.queries();
  // One statement per row, although `batch_size` is 1000: the rows are not joined into one
  // request.
  ASSERT_EQ(queries.size(), 3u);
  const char* expected[] = {
      R"(INSERT INTO "App"."ta""ble" ("id", "we""ird", "ok", "score") VALUES (1, 'O''Brien', true, 1.5))",
      R"(INSERT INTO "App"."ta""ble" ("id", "we""ird", "ok", "score") VALUES (2, NULL, false, NULL))",
      R"(INSERT INTO "App"."ta""ble" ("id", "we""ird", "ok", "score") VALUES (3, 'c', NULL, 2.0))",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(queries[i].text, expected[i]);
    EXPECT_EQ(queries[i].consistency, 0x0006);  // LOCAL_QUORUM
    EXPECT_EQ(queries[i].flags, 0);             // unpaged, no values
  }
  // This fake was set up without a login, so the client must not send a token unasked.
  EXPECT_EQ(fake.auth_tokens().size(), 0u);
}

TEST(CassandraSink, FailuresCancelAndEmptyInput) {
  DatabaseStageRun run;
  // `range(3)` gives the ids 0, 1 and 2, enough to have a row before, at and after the refused
  // one.
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT range AS id FROM range(3); CREATE TABLE nothing (id INTEGER);"), "");

  // Nothing to write: no connection is tried, even to a point where nothing listens.
  Json empty = sink_settings("127.0.0.1:1");
  empty["relation"] = "nothing";
  auto none = run.call("run_cassandra_sink", empty, "sink");
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(*none, "cassandra: 0 rows to insert into App.ta\"ble");

  // The second row is refused: the first stays written, the third is never sent.
  CqlFake refusing([](const CqlFake::Query&, std::size_t n) {
    // `n` counts queries from 0, so 1 is the second insert. 0x00 is the opcode of an error answer,
    // 0x08 that of a result.
    if (n == 1) return CqlFake::Answer{0x00, b::error_body(0x2200, "Invalid INTEGER constant")};
    return CqlFake::Answer{0x08, b::void_result()};
  });
  auto refused = run.call("run_cassandra_sink", sink_settings(refusing.point()), "sink");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Query);
  EXPECT_EQ(refused.error().message(), "cassandra sink: insert: Invalid INTEGER constant (error 0x2200 Invalid)");
  // Two and not three: the stage stops at the first refusal. There is no rollback, so the rows
  // before it stay in the table.
  EXPECT_EQ(refusing.queries().size(), 2u);

  // A cancel between rows ends the stage as cancelled after the row in flight.
  CqlFake cancelling([&](const CqlFake::Query&, std::size_t) {
    // Set while the first insert is being answered, so the flag is up before the client can start
    // the next row. The lambda holds `run` by reference, which works because `run` is declared
    // first and therefore destroyed last.
    run.ctx().cancel->store(true);
    return CqlFake::Answer{0x08, b::void_result()};
  });
  auto cancelled = run.call("run_cassandra_sink", sink_settings(cancelling.point()), "sink");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(cancelling.queries().size(), 1u);
  // The flag lives in the context that the next call uses too; left set, it could end that run as
  // cancelled before it tries to connect.
  run.ctx().cancel->store(false);

  // Nothing listens anywhere.
  const int a = testing_peers::free_loopback_port();
  auto unreachable = run.call("run_cassandra_sink", sink_settings(fmt::format("127.0.0.1:{}", a)), "sink");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), fmt::format("cassandra sink: connect: 127.0.0.1:{}: Connection refused", a));
}

TEST(CassandraLogin, PasswordAuthenticator) {
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT 1 AS id;"), "");
  // The second argument makes the fake ask for this user and password before it takes queries.
  CqlFake fake(testing_support::cql_void_answer, std::pair<std::string, std::string>{"cassandra", "s3cret-pw"});

  auto ok = run.call("run_cassandra_sink",
                     sink_settings(fake.point(), {{"user", "cassandra"}, {"password", "s3cret-pw"}}), "sink");
  ASSERT_TRUE(ok) << ok.error().display();
  // The size 20 is 1 + 9 + 1 + 9: two NULs, the user and the password. It must be given because
  // the literal starts with a NUL.
  EXPECT_EQ(fake.auth_tokens(), std::vector<std::string>{std::string("\0cassandra\0s3cret-pw", 20)});
  EXPECT_EQ(fake.queries().size(), 1u);

  // A refused login ends the attempt at once: every node of a cluster shares its users, so the
  // next contact point is not tried.
  auto wrong = run.call(
      "run_cassandra_sink",
      sink_settings(fake.point() + "," + fake.point(), {{"user", "cassandra"}, {"password", "guess-pw"}}), "sink");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            fmt::format("cassandra sink: connect: {} refused the login of user 'cassandra': Provided username and/or "
                        "password are incorrect (error 0x0100 Authentication error)",
                        fake.point()));
  // The user name may appear in the message, the password may not.
  EXPECT_EQ(wrong.error().message().find("guess-pw"), std::string::npos);
  // One connection from the good login and one from the refused one. A third would mean that the
  // second contact point was tried.
  EXPECT_EQ(fake.connections(), 2);

  // A user without a password sets no login at all.
  auto half = run.call("run_cassandra_sink", sink_settings(fake.point(), {{"user", "cassandra"}}), "sink");
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().message(),
            fmt::format("cassandra sink: connect: {} asks for a login "
                        "(org.apache.cassandra.auth.PasswordAuthenticator) and no user and password are set",
                        fake.point()));
  // Still the two tokens from the runs above: the attempt without a password gave up before
  // sending one.
  EXPECT_EQ(fake.auth_tokens().size(), 2u);
}

TEST(CassandraLogin, AServerThatNeverAnswersIsLeftAtTheConnectLimit) {
  DatabaseStageRun run;
  testing_support::HungPeer hung;
  // The peer must be listening first; otherwise the run would fail with a connect error and not
  // with the time limit under test.
  ASSERT_TRUE(hung.ready());
  // The 150 ms limit keeps the test short and comes back word for word in the expected message.
  Json s = {{"node_id", "src"},
            {"contact_points", "127.0.0.1:" + std::to_string(hung.port())},
            {"query", "SELECT 1"},
            {"connect_timeout_ms", 150}};
  auto r = run.call("run_cassandra_source", s, "src");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("cassandra source: connect: 127.0.0.1:{}: no answer to STARTUP within 150 ms", hung.port()));
}

// A two-page table of mixed types, as the fake returns it for "SELECT * FROM app.people".
CqlFake::Answer people_pages(const CqlFake::Query& q, std::size_t) {
  // The source sends USE ahead of its query when a keyspace is set, and that needs a Set_keyspace
  // answer, not rows.
  if (q.text.starts_with("USE ")) return {0x08, b::set_keyspace_result("app")};
  // The two-byte codes are int, varchar, blob, timestamp and map. The map code is followed by its
  // key and value types, here varchar and int.
  const std::vector<b::Column> columns = {
      {"id", b::u16(0x0009)},
      {"name", b::u16(0x000D)},
      {"photo", b::u16(0x0003)},
      {"seen", b::u16(0x000B)},
      {"scores", b::u16(0x0021) + b::u16(0x000D) + b::u16(0x0009)},
  };
  // A query without a paging state asks for the first page. Returning "page-2" with the rows tells
  // the client to send the same query again with that state.
  if (!q.paging_state)
    return {0x08, b::rows_result(columns,
                                 {{b::i32(1), std::string("Ada"), b::hex("00ff"), b::i64(0),
                                   b::i32(1) + b::bytes("x") + b::bytes(b::i32(5))},
                                  {b::i32(2), std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
                                 std::string("page-2"))};
  // No paging state is returned, which ends the reading. The photo is an empty blob, not a null,
  // and the map has a count of 0, so this row differs from the nulls in row 2.
  return {0x08, b::rows_result(columns,
                               {{b::i32(3), std::string("Grace"), std::string(), b::i64(1714566600250), b::i32(0)}})};
}

TEST(CassandraSource, ReadsEveryPageIntoTheRelation) {
  DatabaseStageRun run;
  CqlFake fake(people_pages);
  Json s = {{"node_id", "src"},
            {"contact_points", fake.point()},
            {"query", "SELECT * FROM app.people"},
            {"user", nullptr},
            {"password", nullptr},
            {"keyspace", "app"}};
  auto done = run.call("run_cassandra_source", s, "src");
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, "cassandra: materialized 3 rows into src");

  const auto queries = fake.queries();
  // USE, page one, page two. A fourth query would mean that the client went on after a page
  // without a paging state.
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].text, "USE app");
  EXPECT_EQ(queries[1].text, "SELECT * FROM app.people");
  EXPECT_EQ(queries[1].page_size, kCassandraPageSize);
  EXPECT_EQ(queries[1].paging_state, std::nullopt);
  EXPECT_EQ(queries[2].text, "SELECT * FROM app.people");
  // The state goes back exactly as received; the client does not interpret it.
  EXPECT_EQ(queries[2].paging_state, std::optional<std::string>("page-2"));

  // Sorted, so the comparison does not rest on storage order. The empty blob arrives as "0x" and
  // the null one as null. The empty map reads back as {"x":null}, because the column has taken a
  // field x from row 1, while the null map stays null.
  EXPECT_EQ(
      run.rows("SELECT id, name, photo, CAST(seen AS VARCHAR) AS seen, CAST(to_json(scores) AS VARCHAR) AS scores "
               "FROM src ORDER BY id"),
      Json::parse(R"([
              {"id":1,"name":"Ada","photo":"0x00ff","seen":"1970-01-01 00:00:00","scores":"{\"x\":5}"},
              {"id":2,"name":null,"photo":null,"seen":null,"scores":null},
              {"id":3,"name":"Grace","photo":"0x","seen":"2024-05-01 12:30:00.25","scores":"{\"x\":null}"}])"));
}

TEST(CassandraSource, Failures) {
  DatabaseStageRun run;
  // Fills in the settings that the cases share; as in `sink_settings`, keys in `extra` win.
  auto source = [&](const CqlFake& fake, std::string query, Json extra = Json::object()) {
    Json s = {{"node_id", "src"}, {"contact_points", fake.point()}, {"query", std::move(query)}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return run.call("run_cassandra_source", s, "src");
  };
  // The answer is chosen by the statement text alone, so the cases can share one server in any
  // order. The return type is spelled out because a lambda cannot deduce it from braced lists.
  CqlFake fake([](const CqlFake::Query& q, std::size_t) -> CqlFake::Answer {
    if (q.text.starts_with("INSERT")) return {0x08, b::void_result()};
    if (q.text == "SELECT nothing") return {0x08, b::rows_result({{"id", b::u16(0x0009)}}, {})};
    // c3 opens a two-byte UTF-8 sequence that never continues, so the second row fails after the
    // first has decoded.
    if (q.text == "SELECT bad")
      return {0x08, b::rows_result({{"name", b::u16(0x000D)}}, {{std::string("ok")}, {b::hex("c3")}})};
    return {0x00, b::error_body(0x2000, "line 1:0 no viable alternative")};
  });

  auto insert = source(fake, "INSERT INTO t (id) VALUES (1)");
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().message(), "cassandra source: query: the statement returned no rows (a Void result)");

  // The answer does name an int column, yet the stage still fails: with no records it takes the
  // types from a declared schema, and none is set here.
  auto empty = source(fake, "SELECT nothing");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "cassandra source: finalize: query: src: query returned 0 records and no schema is declared to type an "
            "empty result");

  auto bad = source(fake, "SELECT bad");
  ASSERT_FALSE(bad);
  // Rows are counted from 1 in the message, and the column is named so that the bad cell can be
  // found.
  EXPECT_EQ(bad.error().message(), "cassandra source: row 2: column name: a varchar value is not UTF-8 text");

  auto syntax = source(fake, "SELEC");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message(),
            "cassandra source: query: line 1:0 no viable alternative (error 0x2000 Syntax_error)");

  // The keyspace goes into USE unquoted: only a plain name gets that far.
  const std::size_t before = fake.queries().size();
  auto spliced = source(fake, "SELECT 1", {{"keyspace", "app; DROP KEYSPACE app"}});
  ASSERT_FALSE(spliced);
  EXPECT_EQ(spliced.error().kind(), ErrorKind::Config);
  EXPECT_EQ(spliced.error().message(),
            "cassandra source: keyspace must be a plain CQL name (a letter, then letters, digits or underscores), not "
            "'app; DROP KEYSPACE app'");
  // The name was refused before a statement was sent, so neither the USE nor the SELECT reached
  // the server. That is also why the error is of kind Config and not Query.
  EXPECT_EQ(fake.queries().size(), before);
}

}  // namespace
}  // namespace sorbel
