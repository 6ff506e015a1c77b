/*
 * Runs a scripted Arrow Flight server on loopback and builds the Arrow IPC bytes it streams. A
 * query starts in GetFlightInfo, which runs the query script and keeps its endpoints by ticket;
 * DoGet then looks the ticket up and plays that endpoint's messages. Handshake and DoPut answer
 * from scripts of their own, and each of the four handlers logs its call. Scripts, tickets and log
 * share one mutex, because gRPC runs handlers on its own threads while a test sets scripts and
 * reads calls. The IPC functions turn columns into header and body pairs, or cut a stream file
 * into the same pairs.
 */
#include "tests/connectors/databases/flight_fake/flight_fake.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "arrow_ipc_generated.h"
#include "flight.grpc.pb.h"

namespace sorbel::testing_support {

namespace {

namespace pb = arrow::flight::protocol;
namespace fb = org::apache::arrow::flatbuf;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

// The length-delimited fields of a message: field number -> the last value.
std::map<int, std::string> bytes_fields(const std::string& bytes) {
  // Tag 0 means the end of the input or an unreadable tag. Malformed bytes raise no error: the
  // loop stops and the fields gathered so far are returned.
  std::map<int, std::string> out;
  CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  for (std::uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::uint32_t n = 0;
      std::string value;
      if (!in.ReadVarint32(&n) || !in.ReadString(&value, static_cast<int>(n))) break;
      out[static_cast<int>(WireFormatLite::GetTagFieldNumber(tag))] = std::move(value);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return out;
}

// (type URL, query) of a Flight SQL statement command packed in an Any.
std::pair<std::string, std::string> decode_command(const std::string& any) {
  // An Any holds the type URL in field 1 and the packed message in field 2, whose own field 1 is
  // the query. Indexing the map creates missing entries, so a command without these fields yields
  // empty strings.
  auto fields = bytes_fields(any);
  auto command = bytes_fields(fields[2]);
  return {fields[1], command[1]};
}

grpc::Status status_of(const FakeStatus& s) { return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message); }

// Metadata is a multimap, so a client that sends the header twice shows up here with two values.
// The values are not null-terminated, hence the copy by pointer and size.
std::vector<std::string> authorization_of(const grpc::ServerContext& context) {
  std::vector<std::string> out;
  auto [begin, end] = context.client_metadata().equal_range("authorization");
  for (auto it = begin; it != end; ++it) out.emplace_back(it->second.data(), it->second.size());
  return out;
}

}  // namespace

struct FakeFlightServer::Impl final : pb::FlightService::Service {
  mutable std::mutex mutex;
  FakeHandshake handshake_script;
  std::function<FakeQueryAnswer(const std::string&)> query_script;
  std::function<FakeUpdateAnswer(const std::string&)> update_script;
  // Holds the endpoints of the latest answered GetFlightInfo only.
  std::map<std::string, FakeEndpoint> tickets;
  std::vector<FakeCall> seen;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Takes the mutex itself, and std::mutex is not recursive, so a handler must call this before it
  // locks or after it has released the lock.
  void record(FakeCall call) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(call));
  }

  // Blocks the handler until the call is cancelled by the client, its deadline or the server's
  // shutdown. gRPC gives a synchronous handler no event to wait on here, so it polls.
  static void wait_for_cancel(grpc::ServerContext* context) {
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  grpc::Status Handshake(grpc::ServerContext* context,
                         grpc::ServerReaderWriter<pb::HandshakeResponse, pb::HandshakeRequest>* stream) override {
    // Reads until the client closes its sending side, so a client that never does so keeps the
    // handler here and the call unlogged. The number of requests read becomes the call's detail.
    FakeCall call{"Handshake", authorization_of(*context), {}, {}};
    pb::HandshakeRequest request;
    std::size_t requests = 0;
    while (stream->Read(&request)) ++requests;
    call.detail = std::to_string(requests);
    record(call);
    FakeHandshake script;
    {
      std::lock_guard lock(mutex);
      script = handshake_script;
    }
    // A stall takes precedence over a failure, and a failure over a token.
    if (script.stall) {
      wait_for_cancel(context);
      return grpc::Status::CANCELLED;
    }
    if (script.fail) return status_of(*script.fail);
    // Initial metadata leaves with the first message, so the token has to be added before the
    // Write below.
    if (script.token) context->AddInitialMetadata("authorization", *script.token);
    stream->Write(pb::HandshakeResponse{});
    return grpc::Status::OK;
  }

  grpc::Status GetFlightInfo(grpc::ServerContext* context, const pb::FlightDescriptor* descriptor,
                             pb::FlightInfo* info) override {
    auto [type, query] = decode_command(descriptor->cmd());
    record({"GetFlightInfo", authorization_of(*context), query,
            descriptor->type() == pb::FlightDescriptor::CMD ? type : "not a CMD descriptor"});
    // The script is copied out and run without the lock, so it may itself call the server's
    // setters or calls() without a deadlock.
    std::function<FakeQueryAnswer(const std::string&)> script;
    {
      std::lock_guard lock(mutex);
      script = query_script;
    }
    if (!script) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no query script");
    FakeQueryAnswer answer = script(query);
    if (answer.fail) return status_of(*answer.fail);
    info->set_schema(answer.schema);
    info->set_total_records(answer.total_records);
    std::lock_guard lock(mutex);
    // Each successful answer replaces the ticket table: a ticket from an earlier query is answered
    // with NOT_FOUND from now on.
    tickets.clear();
    for (FakeEndpoint& e : answer.endpoints) {
      pb::FlightEndpoint* endpoint = info->add_endpoint();
      if (e.ticket) endpoint->mutable_ticket()->set_ticket(*e.ticket);
      if (!e.location.empty()) endpoint->add_location()->set_uri(e.location);
      // The endpoint is moved last, once its ticket and location are in the reply. The key is
      // copied before the assignment moves the endpoint. With duplicate tickets the last endpoint
      // wins; one without a ticket is listed in the reply but cannot be fetched.
      if (e.ticket) tickets[*e.ticket] = std::move(e);
    }
    return grpc::Status::OK;
  }

  grpc::Status DoGet(grpc::ServerContext* context, const pb::Ticket* ticket,
                     grpc::ServerWriter<pb::FlightData>* writer) override {
    record({"DoGet", authorization_of(*context), ticket->ticket(), {}});
    // A copy, so that streaming needs no lock and a later GetFlightInfo that clears the table does
    // not disturb this stream.
    FakeEndpoint endpoint;
    {
      std::lock_guard lock(mutex);
      auto it = tickets.find(ticket->ticket());
      if (it == tickets.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown ticket");
      endpoint = it->second;
    }
    pb::FlightData data;
    for (const FlightMessage& m : endpoint.messages) {
      data.set_data_header(m.header);
      data.set_data_body(m.body);
      // Write returns false once the stream is broken, for example when the client has gone.
      if (!writer->Write(data)) return grpc::Status::CANCELLED;
    }
    // The stall and the failure both come after the messages, so the client has been sent every
    // batch before the stream hangs or ends in an error.
    if (endpoint.stall) {
      wait_for_cancel(context);
      return grpc::Status::CANCELLED;
    }
    if (endpoint.fail_after) return status_of(*endpoint.fail_after);
    return grpc::Status::OK;
  }

  grpc::Status DoPut(grpc::ServerContext* context,
                     grpc::ServerReaderWriter<pb::PutResult, pb::FlightData>* stream) override {
    pb::FlightData data;
    std::string statement, type;
    std::size_t messages = 0;
    while (stream->Read(&data)) {
      // Only the first message's descriptor is decoded; later ones are merely drained. A stream
      // with no message is logged with an empty statement and type.
      if (messages++ == 0) std::tie(type, statement) = decode_command(data.flight_descriptor().cmd());
    }
    record({"DoPut", authorization_of(*context), statement, type});
    std::function<FakeUpdateAnswer(const std::string&)> script;
    {
      std::lock_guard lock(mutex);
      script = update_script;
    }
    // Without a script the default answer is used, whereas GetFlightInfo refuses the call.
    FakeUpdateAnswer answer = script ? script(statement) : FakeUpdateAnswer{};
    // Results are written before the failure is looked at, so an answer can carry both: the client
    // gets the results and then the error status.
    for (const std::string& metadata : answer.results) {
      pb::PutResult result;
      result.set_app_metadata(metadata);
      stream->Write(result);
    }
    if (answer.fail) return status_of(*answer.fail);
    return grpc::Status::OK;
  }
};

FakeFlightServer::FakeFlightServer(std::optional<Tls> tls) : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
    credentials = grpc::SslServerCredentials(options);
  }
  // Port 0 lets the system choose a free port. gRPC writes the chosen one through the pointer
  // during BuildAndStart, so it is not known earlier.
  builder.AddListeningPort("127.0.0.1:0", credentials, &impl_->port);
  // -1 lifts gRPC's message size limit, which would otherwise reject large batches.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) throw std::runtime_error("the fake Flight server did not start");
}

FakeFlightServer::~FakeFlightServer() {
  // Calls still waiting (a stalled stream) are cancelled by the deadline.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  // Impl is both the service and the state its handlers use, so it may be freed only after the
  // server has shut down and the handlers have returned.
  impl_->server->Wait();
}

int FakeFlightServer::port() const { return impl_->port; }

// Takes effect for handshakes that copy the script after this; one already past that point keeps
// the old script.
void FakeFlightServer::set_handshake(FakeHandshake handshake) {
  std::lock_guard lock(impl_->mutex);
  impl_->handshake_script = std::move(handshake);
}

void FakeFlightServer::set_query(std::function<FakeQueryAnswer(const std::string& query)> answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->query_script = std::move(answer);
}

void FakeFlightServer::set_update(std::function<FakeUpdateAnswer(const std::string& statement)> answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->update_script = std::move(answer);
}

std::vector<FakeCall> FakeFlightServer::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t FakeFlightServer::count(std::string_view method) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const FakeCall& c : impl_->seen) n += c.method == method;
  return n;
}

// ---- Arrow IPC ----

namespace {

// The builder must have been finished. The bytes are copied out, so the result outlives the
// builder.
std::string finished(flatbuffers::FlatBufferBuilder& b) {
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// A flatbuffer table cannot be built while another is open, so the name, the children and the type
// are all created before the field. Each field is marked nullable, whether or not its values hold
// a null.
flatbuffers::Offset<fb::Field> ipc_field(flatbuffers::FlatBufferBuilder& b, const IpcColumn& c) {
  auto name = b.CreateString(c.name);
  auto children = b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
  if (std::holds_alternative<std::vector<std::optional<std::int64_t>>>(c.values))
    return fb::CreateField(b, name, true, fb::Type_Int, fb::CreateInt(b, 64, true).Union(), 0, children);
  if (std::holds_alternative<std::vector<std::optional<double>>>(c.values))
    return fb::CreateField(b, name, true, fb::Type_FloatingPoint,
                           fb::CreateFloatingPoint(b, fb::Precision_DOUBLE).Union(), 0, children);
  return fb::CreateField(b, name, true, fb::Type_Utf8, fb::CreateUtf8(b).Union(), 0, children);
}

// Pads to the next multiple of 8: 13 bytes get 3 more, while 16 get none thanks to the outer
// modulo.
void pad8(std::string& body) { body.append((8 - body.size() % 8) % 8, '\0'); }

// Gathers one record batch. Readers match nodes and buffers to the schema by position alone, so
// columns must be added in schema order.
struct BodyWriter {
  std::string body;
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;

  // The offset is taken before the append, and the length excludes the padding. Three 4-byte
  // offsets at the start are recorded as (0, 12), the body grows to 16, and the next buffer starts
  // at 16.
  void buffer(const void* data, std::size_t n) {
    buffers.emplace_back(static_cast<std::int64_t>(body.size()), static_cast<std::int64_t>(n));
    body.append(static_cast<const char*>(data), n);
    pad8(body);
  }

  template <class T>
  void validity(const std::vector<std::optional<T>>& v, std::size_t begin, std::size_t end, std::int64_t& nulls) {
    // One bit per row, lowest bit first, counted from begin so that each batch starts at bit 0.
    // The rows 5, null, 7 give binary 101 and one null.
    std::string bits((end - begin + 7) / 8, '\0');
    nulls = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if (v[i])
        bits[(i - begin) / 8] = static_cast<char>(bits[(i - begin) / 8] | (1 << ((i - begin) % 8)));
      else
        ++nulls;
    }
    // Arrow lets a column without nulls leave out its bitmap, but the entry must stay, with length
    // 0, or all later buffers would shift by one position.
    if (nulls == 0)
      buffer(nullptr, 0);
    else
      buffer(bits.data(), bits.size());
  }

  void column(const IpcColumn& c, std::size_t begin, std::size_t end) {
    std::int64_t nulls = 0;
    const auto n = static_cast<std::int64_t>(end - begin);
    if (auto* ints = std::get_if<std::vector<std::optional<std::int64_t>>>(&c.values)) {
      validity(*ints, begin, end, nulls);
      std::vector<std::int64_t> values;
      // A null row still takes up a slot, filled with 0, because readers find row i at position i;
      // the bitmap marks it as null.
      for (std::size_t i = begin; i < end; ++i) values.push_back((*ints)[i].value_or(0));
      buffer(values.data(), values.size() * 8);
    } else if (auto* doubles = std::get_if<std::vector<std::optional<double>>>(&c.values)) {
      validity(*doubles, begin, end, nulls);
      std::vector<double> values;
      for (std::size_t i = begin; i < end; ++i) values.push_back((*doubles)[i].value_or(0));
      buffer(values.data(), values.size() * 8);
    } else {
      const auto& texts = std::get<std::vector<std::optional<std::string>>>(c.values);
      validity(texts, begin, end, nulls);
      // There is one offset more than there are rows, and row i spans offsets i to i+1. The rows
      // "ab", null, "c" give 0, 2, 2, 3, so a null has no bytes.
      std::vector<std::int32_t> offsets{0};
      std::string data;
      for (std::size_t i = begin; i < end; ++i) {
        if (texts[i]) data += *texts[i];
        offsets.push_back(static_cast<std::int32_t>(data.size()));
      }
      buffer(offsets.data(), offsets.size() * 4);
      buffer(data.data(), data.size());
    }
    nodes.emplace_back(n, nulls);
  }
};

}  // namespace

std::string ipc_schema_header(const std::vector<IpcColumn>& columns) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  for (const IpcColumn& c : columns) fields.push_back(ipc_field(b, c));
  auto schema = fb::CreateSchema(b, fb::Endianness_Little, b.CreateVector(fields));
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_Schema, schema.Union(), 0));
  return finished(b);
}

std::string ipc_encapsulated_schema(const std::vector<IpcColumn>& columns) {
  std::string header = ipc_schema_header(columns);
  // The length written below includes this padding, so whatever follows the 8-byte prefix and the
  // header starts on an 8-byte boundary.
  pad8(header);
  std::string out("\xFF\xFF\xFF\xFF", 4);
  const auto n = static_cast<std::uint32_t>(header.size());
  // Little-endian, lowest byte first: a padded header of 304 bytes (0x130) is written as 30 01 00
  // 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + header;
}

// Covers rows begin up to but not including end. The ranges are not checked, so every column must
// have at least end values.
FlightMessage ipc_record_batch(const std::vector<IpcColumn>& columns, std::size_t begin, std::size_t end) {
  BodyWriter w;
  for (const IpcColumn& c : columns) w.column(c, begin, end);
  flatbuffers::FlatBufferBuilder b;
  auto batch = fb::CreateRecordBatchDirect(b, static_cast<std::int64_t>(end - begin), &w.nodes, &w.buffers);
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch, batch.Union(),
                             static_cast<std::int64_t>(w.body.size())));
  // The body is moved only now, since the message above had to state its size.
  return {finished(b), std::move(w.body)};
}

std::string ipc_raw_batch_header(std::int64_t length, const std::vector<std::pair<std::int64_t, std::int64_t>>& nodes,
                                 const std::vector<std::pair<std::int64_t, std::int64_t>>& buffers,
                                 std::int64_t body_length, bool compressed) {
  // The numbers go into the header as given and are not checked against one another, so a caller
  // can describe a batch that contradicts itself. The compressed flag only adds the ZSTD marker;
  // no body is made or compressed here.
  std::vector<fb::FieldNode> n;
  for (auto [len, nulls] : nodes) n.emplace_back(len, nulls);
  std::vector<fb::Buffer> bufs;
  for (auto [off, len] : buffers) bufs.emplace_back(off, len);
  flatbuffers::FlatBufferBuilder b;
  auto compression = compressed ? fb::CreateBodyCompression(b, fb::CompressionType_ZSTD) : 0;
  auto batch = fb::CreateRecordBatchDirect(b, length, &n, &bufs, compression);
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch, batch.Union(), body_length));
  return finished(b);
}

std::vector<FlightMessage> ipc_messages(const std::vector<IpcColumn>& columns, std::size_t rows_per_batch) {
  std::vector<FlightMessage> out{{ipc_schema_header(columns), {}}};
  std::size_t rows = 0;
  // The first column sets the row count, and at(0) throws when there are no columns.
  std::visit([&](const auto& v) { rows = v.size(); }, columns.at(0).values);
  // The step must be above zero for the loop to advance. Five rows in batches of 2 give rows 0-1,
  // 2-3 and 4; no rows give the schema message alone.
  for (std::size_t at = 0; at < rows; at += rows_per_batch)
    out.push_back(ipc_record_batch(columns, at, std::min(rows, at + rows_per_batch)));
  return out;
}

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // memcpy because the position need not be aligned for a 32-bit read. It keeps the host's byte
  // order, so the result is the little-endian value on little-endian hosts. The caller makes sure
  // that four bytes are there.
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

}  // namespace

std::vector<FlightMessage> ipc_file_messages(const std::string& path) {
  const std::string bytes = file_bytes(path);
  std::vector<FlightMessage> out;
  std::size_t at = 0;
  // Each message is an 8-byte prefix (marker and header length), the header, then the body. The
  // prefix is dropped, because Flight carries the header and body as separate fields.
  while (at + 8 <= bytes.size()) {
    if (le32(bytes, at) != 0xFFFFFFFFu) throw std::runtime_error(path + ": no continuation marker");
    const std::uint32_t length = le32(bytes, at + 4);
    at += 8;
    // A zero length is the stream's end marker; a file without one ends when fewer than 8 bytes
    // remain.
    if (length == 0) break;
    std::string header = bytes.substr(at, length);
    at += length;
    // Only the header knows how long the body is, so it is read before the header is moved away.
    const auto body_length = static_cast<std::size_t>(fb::GetMessage(header.data())->body_length());
    out.push_back({std::move(header), bytes.substr(at, body_length)});
    at += body_length;
  }
  return out;
}

std::string ipc_file_schema(const std::string& path) {
  const std::string bytes = file_bytes(path);
  // Keeps the 8-byte prefix, unlike ipc_file_messages, and so has the same form as
  // ipc_encapsulated_schema. It relies on the schema being the file's first message.
  return bytes.substr(0, 8 + le32(bytes, 4));
}

}  // namespace sorbel::testing_support
