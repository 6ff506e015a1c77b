// The "flight" bridge: grpc++ calls of the Arrow Flight service (flight_bridge.h).

#include "flight_bridge.h"

#include <grpc/support/log.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "flight.grpc.pb.h"

namespace sorbel {

namespace {

namespace pb = arrow::flight::protocol;
using Clock = std::chrono::steady_clock;

constexpr int kUnavailable = 14;
constexpr std::chrono::milliseconds kCancelPoll{25};

struct Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::FlightService::Stub> stub;
  std::int64_t connect_timeout_ms = 0;
  std::int64_t wait_timeout_ms = 0;
  const std::atomic<bool>* cancel = nullptr;
};

bool cancel_set(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// gRPC logs transport trouble (a refused connection, a rejected certificate) on standard error
// by itself; the stage reports each failure once, in its own words. GRPC_VERBOSITY, grpc's own
// setting, brings its log back for whoever debugs a connection.
void quiet_grpc_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("GRPC_VERBOSITY") == nullptr) gpr_set_log_function([](gpr_log_func_args*) {});
  });
}

// Ends a call that has gone quiet for longer than its limit, or whose run was cancelled: a
// watcher thread cancels the call's context, which makes the blocked read or call return.
class CallWatch {
 public:
  CallWatch(grpc::ClientContext& context, std::int64_t limit_ms, const std::atomic<bool>* cancel)
      : context_(context), limit_(limit_ms), cancel_(cancel), last_(Clock::now()) {
    thread_ = std::thread([this] { watch(); });
  }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  ~CallWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void progress() {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
  }

  // While the caller handles a message (and perhaps waits on its own writer), the server is
  // not the one being waited for: only the run's cancel flag counts then.
  void busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
    last_ = Clock::now();
  }

  // The status a call that this watch ended reports instead of grpc's CANCELLED.
  FlightStatus adjust(FlightStatus status) const {
    std::lock_guard lock(mutex_);
    if (cancelled_) status.cancelled = true;
    if (timed_out_) status.timed_out = true;
    return status;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const Clock::time_point due = last_ + limit_;
      const Clock::time_point now = Clock::now();
      if (cancel_set(cancel_)) {
        cancelled_ = true;
      } else if (now >= due && !busy_) {
        timed_out_ = true;
      } else {
        wake_.wait_until(lock, busy_ ? now + kCancelPoll : std::min(due, now + kCancelPoll));
        continue;
      }
      context_.TryCancel();
      return;
    }
  }

  grpc::ClientContext& context_;
  const std::chrono::milliseconds limit_;
  const std::atomic<bool>* cancel_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Clock::time_point last_;
  bool done_ = false;
  bool busy_ = false;
  bool cancelled_ = false;
  bool timed_out_ = false;
  std::thread thread_;
};

FlightStatus status_of(const grpc::Status& s) {
  FlightStatus out;
  out.code = static_cast<int>(s.error_code());
  out.message = s.error_message();
  return out;
}

void* open_channel(const FlightChannelSpec& spec, FlightStatus* status) {
  quiet_grpc_log();
  *status = FlightStatus{};
  grpc::ChannelArguments args;
  // Result batches and statements of any size pass in one message.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // One attempt: no transparent retries, and a connection of this channel's own, never one
  // another channel to the same server made (gRPC shares them process-wide by default).
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (spec.tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = spec.roots_pem;
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  const std::string target = "dns:///" + spec.host + ":" + std::to_string(spec.port);
  auto channel = grpc::CreateCustomChannel(target, credentials, args);
  if (!channel) {
    *status = FlightStatus{kUnavailable, "transport error"};
    return nullptr;
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(spec.connect_timeout_ms);
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // The first failed attempt ends the wait: gRPC would go on retrying with backoff.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      *status = FlightStatus{kUnavailable, "transport error"};
      return nullptr;
    }
    if (cancel_set(spec.cancel)) {
      status->cancelled = true;
      return nullptr;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      *status = FlightStatus{kUnavailable, "transport error"};
      status->timed_out = true;
      return nullptr;
    }
    // gRPC takes wall-clock deadlines.
    const auto step = std::min<Clock::duration>(deadline - now, kCancelPoll);
    if (channel->WaitForStateChange(state, std::chrono::system_clock::now() + step)) state = channel->GetState(true);
  }
  auto* out = new Channel;
  out->channel = std::move(channel);
  out->stub = pb::FlightService::NewStub(out->channel);
  out->connect_timeout_ms = spec.connect_timeout_ms;
  out->wait_timeout_ms = spec.wait_timeout_ms;
  out->cancel = spec.cancel;
  return out;
}

void close_channel(void* channel) { delete static_cast<Channel*>(channel); }

FlightStatus handshake(void* handle, const std::string& authorization, std::string* token, bool* has_token) {
  auto& c = *static_cast<Channel*>(handle);
  *has_token = false;
  grpc::ClientContext context;
  context.AddMetadata("authorization", authorization);
  CallWatch watch(context, c.connect_timeout_ms, c.cancel);
  auto stream = c.stub->Handshake(&context);
  // One empty request, which encodes to a zero-length message; a server that has already
  // answered makes these writes fail, and its status comes from Finish.
  stream->Write(pb::HandshakeRequest{});
  stream->WritesDone();
  stream->WaitForInitialMetadata();
  const auto& headers = context.GetServerInitialMetadata();
  if (auto it = headers.find("authorization"); it != headers.end()) {
    token->assign(it->second.data(), it->second.size());
    *has_token = true;
    // The response's messages are not needed: the call ends here.
    context.TryCancel();
    stream->Finish();
    return {};
  }
  pb::HandshakeResponse ignored;
  while (stream->Read(&ignored)) {
  }
  return watch.adjust(status_of(stream->Finish()));
}

FlightStatus get_flight_info(void* handle, const std::string& authorization, const std::string& command,
                             FlightInfoOut* out) {
  auto& c = *static_cast<Channel*>(handle);
  grpc::ClientContext context;
  context.AddMetadata("authorization", authorization);
  CallWatch watch(context, c.wait_timeout_ms, c.cancel);
  pb::FlightDescriptor descriptor;
  descriptor.set_type(pb::FlightDescriptor::CMD);
  descriptor.set_cmd(command);
  pb::FlightInfo info;
  FlightStatus status = watch.adjust(status_of(c.stub->GetFlightInfo(&context, descriptor, &info)));
  if (!status.ok()) return status;
  out->schema = std::move(*info.mutable_schema());
  out->total_records = info.total_records();
  out->endpoints.clear();
  for (pb::FlightEndpoint& e : *info.mutable_endpoint()) {
    FlightEndpointOut endpoint;
    endpoint.has_ticket = e.has_ticket();
    if (endpoint.has_ticket) endpoint.ticket = std::move(*e.mutable_ticket()->mutable_ticket());
    out->endpoints.push_back(std::move(endpoint));
  }
  return status;
}

FlightGetResult do_get(void* handle, const std::string& authorization, const std::string& ticket, FlightDataFn fn,
                       void* fn_context) {
  auto& c = *static_cast<Channel*>(handle);
  FlightGetResult result;
  grpc::ClientContext context;
  context.AddMetadata("authorization", authorization);
  CallWatch watch(context, c.wait_timeout_ms, c.cancel);
  pb::Ticket request;
  request.set_ticket(ticket);
  auto reader = c.stub->DoGet(&context, request);
  pb::FlightData data;
  while (reader->Read(&data)) {
    ++result.received;
    watch.busy(true);
    const bool go_on = fn(fn_context, *data.mutable_data_header(), *data.mutable_data_body());
    watch.busy(false);
    if (!go_on) {
      result.stopped = true;
      context.TryCancel();
      break;
    }
    data.Clear();
  }
  result.status = watch.adjust(status_of(reader->Finish()));
  return result;
}

FlightPutResult do_put_command(void* handle, const std::string& authorization, const std::string& command) {
  auto& c = *static_cast<Channel*>(handle);
  FlightPutResult result;
  grpc::ClientContext context;
  context.AddMetadata("authorization", authorization);
  CallWatch watch(context, c.wait_timeout_ms, c.cancel);
  auto stream = c.stub->DoPut(&context);
  pb::FlightData data;
  data.mutable_flight_descriptor()->set_type(pb::FlightDescriptor::CMD);
  data.mutable_flight_descriptor()->set_cmd(command);
  stream->Write(data);
  stream->WritesDone();
  pb::PutResult put;
  while (stream->Read(&put)) {
    watch.progress();
    if (result.results++ == 0) result.first_metadata = std::move(*put.mutable_app_metadata());
    put.Clear();
  }
  result.status = watch.adjust(status_of(stream->Finish()));
  return result;
}

}  // namespace

}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_flight() {
  static const sorbel::FlightBridge table{sorbel::open_channel,     sorbel::close_channel,
                                          sorbel::handshake,        sorbel::get_flight_info,
                                          sorbel::do_get,           sorbel::do_put_command};
  return &table;
}
