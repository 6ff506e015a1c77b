#pragma once
// The frames of the CQL native protocol, version 4, as bytes: the requests the Cassandra and
// ScyllaDB stages send (STARTUP, AUTH_RESPONSE, QUERY) and the responses they read (READY,
// AUTHENTICATE, AUTH_SUCCESS, AUTH_CHALLENGE, ERROR, RESULT). Pure functions over byte strings,
// with no socket: connection.h moves the frames. Every reader checks each length against
// the bytes it was given, so a short or hostile frame gives an error text, never a read past
// the end.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

inline constexpr std::uint8_t kCqlRequestVersion = 0x04;
inline constexpr std::uint8_t kCqlResponseVersion = 0x84;
inline constexpr std::size_t kCqlHeaderSize = 9;
// The protocol's own limit on a frame body; a longer announced body is refused unread.
inline constexpr std::uint32_t kCqlMaxBodyBytes = 256u * 1024 * 1024;

enum class CqlOpcode : std::uint8_t {
  Error = 0x00,
  Startup = 0x01,
  Ready = 0x02,
  Authenticate = 0x03,
  Options = 0x05,
  Supported = 0x06,
  Query = 0x07,
  Result = 0x08,
  Prepare = 0x09,
  Execute = 0x0A,
  Register = 0x0B,
  Event = 0x0C,
  Batch = 0x0D,
  AuthChallenge = 0x0E,
  AuthResponse = 0x0F,
  AuthSuccess = 0x10,
};

// The consistency levels of the protocol, by their wire number.
enum class CqlConsistency : std::uint16_t { One = 0x0001, Quorum = 0x0004, LocalQuorum = 0x0006, LocalOne = 0x000A };

struct CqlFrameHeader {
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::int16_t stream = 0;
  std::uint8_t opcode = 0;
  std::uint32_t length = 0;  // of the body that follows
};

// The 9 header bytes of a frame. Error when fewer are given.
std::expected<CqlFrameHeader, std::string> cql_read_header(std::string_view bytes);

// A whole request frame: version 4, no flags, the stream id, the opcode and the body.
std::string cql_request_frame(CqlOpcode opcode, std::int16_t stream, std::string_view body);

// STARTUP's body: the string map {"CQL_VERSION": "3.0.0"} (no compression).
std::string cql_startup_body();
// AUTH_RESPONSE's body for a user name and password: the [bytes] token "\0user\0password" that
// PasswordAuthenticator (SASL PLAIN) takes.
std::string cql_plain_auth_body(std::string_view user, std::string_view password);

struct CqlQueryOptions {
  CqlConsistency consistency = CqlConsistency::LocalQuorum;
  std::optional<std::int32_t> page_size;    // absent: the whole result in one response
  std::optional<std::string> paging_state;  // the state a previous page returned
};
// QUERY's body: the [long string] statement, then the consistency and the flags with the page
// size and paging state they announce. No bound values.
std::string cql_query_body(std::string_view statement, const CqlQueryOptions& options);

// A response body with what its header flags put in front of the message removed: the tracing
// id (0x02), the warnings (0x08, returned) and the custom payload (0x04). A compressed body
// (0x01) is refused, since this client never asks for compression.
struct CqlResponseBody {
  std::string_view message;
  std::vector<std::string> warnings;
};
std::expected<CqlResponseBody, std::string> cql_response_body(std::uint8_t flags, std::string_view body);

// ERROR's body as one text: "{message} (error 0x{code:04X} {name})" with the protocol's name of
// the code ("Invalid", "Syntax_error", "Authentication error", ...), or "unknown".
struct CqlServerError {
  std::int32_t code = 0;
  std::string text;
};
std::expected<CqlServerError, std::string> cql_read_error(std::string_view body);

// AUTHENTICATE's body: the server's authenticator class name.
std::expected<std::string, std::string> cql_read_authenticator(std::string_view body);

// The types a result column can have, by their option id.
enum class CqlTypeId : std::uint16_t {
  Custom = 0x0000,
  Ascii = 0x0001,
  Bigint = 0x0002,
  Blob = 0x0003,
  Boolean = 0x0004,
  Counter = 0x0005,
  Decimal = 0x0006,
  Double = 0x0007,
  Float = 0x0008,
  Int = 0x0009,
  Timestamp = 0x000B,
  Uuid = 0x000C,
  Varchar = 0x000D,
  Varint = 0x000E,
  Timeuuid = 0x000F,
  Inet = 0x0010,
  Date = 0x0011,
  Time = 0x0012,
  Smallint = 0x0013,
  Tinyint = 0x0014,
  Duration = 0x0015,  // a custom type (DurationType) in version 4, mapped to this id on reading
  List = 0x0020,
  Map = 0x0021,
  Set = 0x0022,
  Udt = 0x0030,
  Tuple = 0x0031,
  Vector = 0x0100,  // a custom type (VectorType) in version 4; not a wire id
};

// A column type, nested for collections, tuples and user-defined types.
struct CqlType {
  CqlTypeId id = CqlTypeId::Blob;
  std::string custom_class;              // Custom: the Java class name as the server sent it
  std::vector<CqlType> params;           // List/Set/Vector: 1; Map: 2; Tuple and Udt: one per element
  std::vector<std::string> field_names;  // Udt: one per field, in the type's order
  std::string udt_name;                  // Udt: keyspace.name
  std::uint32_t vector_dimension = 0;    // Vector
};

// The name the protocol gives a type id ("int", "list", "udt"...), for messages.
std::string_view cql_type_name(CqlTypeId id);

// What a custom type's class name stands for: DurationType, VectorType(element, n) with the
// element class mapped in turn, or a plain custom type. Unknown classes stay Custom.
CqlType cql_type_from_class(std::string_view class_name);

struct CqlColumn {
  std::string name;
  CqlType type;
};

// One cell of a row: its offset and length in the result's body; length -1 for a null.
struct CqlCell {
  std::uint32_t offset = 0;
  std::int32_t length = -1;
};

// RESULT's body. Rows results hold the columns, the cells (rows x columns, row by row) and the
// paging state when the server has more pages; the other kinds hold their kind only (and the
// keyspace of a Set_keyspace result).
struct CqlResult {
  std::int32_t kind = 0;  // 1 Void, 2 Rows, 3 Set_keyspace, 4 Prepared, 5 Schema_change
  std::string body;       // owns the bytes the cells point into
  std::vector<CqlColumn> columns;
  std::vector<CqlCell> cells;
  std::size_t row_count = 0;
  std::optional<std::string> paging_state;
  std::string keyspace;

  std::optional<std::string_view> cell(std::size_t row, std::size_t column) const;
};

// The word of a result kind ("Void", "Rows", "Set_keyspace", "Prepared", "Schema_change").
std::string_view cql_result_kind_name(std::int32_t kind);

// Reads RESULT's body (after cql_response_body). Errors name what was cut short or is unknown.
std::expected<CqlResult, std::string> cql_read_result(std::string_view body);

}  // namespace sorbel
