#pragma once
// What both MongoDB bodies share: the driver reached through the "mongo" bridge, one client per
// stage run, and messages cleaned of the connection string's credentials.
//
// A MongoDB connection string carries its user name and password in its user information
// ("mongodb://user:secret@host1,host2/?..."); the driver's messages and ours never quote it, but
// every error text a body returns still passes through mongo_redact, so that no password reaches
// a message, a log or a run record whichever part of the driver worded it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct MongoBridge;
struct MongoClient;

// The time a connect and each server selection may take, unless the connection string sets its
// own ("connectTimeoutMS", "serverSelectionTimeoutMS").
inline constexpr std::int32_t kMongoTimeLimitMs = 30000;

// The password of the connection string's user information, as written and percent-decoded
// (both when they differ); empty when it has none.
std::vector<std::string> mongo_uri_secrets(std::string_view uri);

// `text` without the user information of any URL in it (url_for_display) and with every
// occurrence of a password of `uri` of at least four characters replaced by "***". Shorter
// passwords are left to the first rule: replacing every "ab" of a message would garble it.
std::string mongo_redact(std::string_view text, std::string_view uri);

// One client of the bridge, released on every way out. Move-only.
class MongoSession {
 public:
  // Loads the bridge (the loader's "mongo support could not be loaded: ..." when it is
  // missing) and creates a client of `uri` whose connects and server selections end after
  // `time_limit_ms` unless the uri says otherwise. No server is contacted yet. The error text
  // begins "connect: "; it is not yet redacted.
  static std::expected<MongoSession, std::string> open(const std::string& uri, std::int32_t time_limit_ms);

  MongoSession(MongoSession&& other) noexcept;
  MongoSession& operator=(MongoSession&& other) noexcept;
  MongoSession(const MongoSession&) = delete;
  MongoSession& operator=(const MongoSession&) = delete;
  ~MongoSession();

  const MongoBridge& bridge() const { return *bridge_; }
  MongoClient* client() const { return client_; }

 private:
  MongoSession(const MongoBridge* bridge, MongoClient* client) : bridge_(bridge), client_(client) {}
  const MongoBridge* bridge_ = nullptr;
  MongoClient* client_ = nullptr;
};

}  // namespace sorbel
