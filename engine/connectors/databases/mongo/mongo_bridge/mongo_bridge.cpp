// The libmongoc side of the MongoDB bridge. Includes no engine header.

#include "mongo_bridge.h"

#include <mongoc/mongoc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorbel {

struct MongoClient {
  mongoc_uri_t* uri = nullptr;
  mongoc_client_pool_t* pool = nullptr;
};

struct MongoDoc {
  // Open levels, outermost first; levels[0] is the document itself. Each level is allocated on
  // its own: libbson's child documents point at their parent, so no level may move.
  struct Level {
    bson_t bson;
    bool array = false;
    std::uint32_t next_index = 0;
  };
  std::vector<std::unique_ptr<Level>> levels;
};

struct MongoCursor {
  mongoc_client_pool_t* pool = nullptr;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* collection = nullptr;
  mongoc_cursor_t* cursor = nullptr;
};

namespace {

// The driver's warnings name URI options and hosts, sometimes the whole connection string.
void mongo_quiet_log(mongoc_log_level_t, const char*, const char*, void*) {}

void mongo_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_log_set_handler(&mongo_quiet_log, nullptr);
    mongoc_init();
  });
}

// ----- building -----

bson_t* innermost(MongoDoc* doc) { return &doc->levels.back()->bson; }

// The key a value goes under: `key` in a document, the next index in an array.
struct KeySlot {
  const char* data;
  int length;
  char buffer[16];
};

KeySlot key_for(MongoDoc* doc, std::string_view key) {
  KeySlot slot{};
  MongoDoc::Level& level = *doc->levels.back();
  if (level.array) {
    const char* out = nullptr;
    std::size_t n = bson_uint32_to_string(level.next_index++, &out, slot.buffer, sizeof slot.buffer);
    slot.data = out;
    slot.length = static_cast<int>(n);
  } else {
    slot.data = key.data();
    slot.length = static_cast<int>(key.size());
  }
  return slot;
}

MongoDoc* doc_new() {
  auto doc = std::make_unique<MongoDoc>();
  auto root = std::make_unique<MongoDoc::Level>();
  bson_init(&root->bson);
  doc->levels.push_back(std::move(root));
  return doc.release();
}

void doc_free(MongoDoc* doc) {
  if (doc == nullptr) return;
  // Open levels are ended first, innermost last-opened first, so that libbson releases the
  // document's storage in the state it expects.
  while (doc->levels.size() > 1) {
    std::unique_ptr<MongoDoc::Level> child = std::move(doc->levels.back());
    doc->levels.pop_back();
    bson_t* parent = innermost(doc);
    if (child->array) bson_append_array_end(parent, &child->bson);
    else bson_append_document_end(parent, &child->bson);
  }
  bson_destroy(&doc->levels.front()->bson);
  delete doc;
}

void put_null(MongoDoc* doc, std::string_view key) {
  KeySlot k = key_for(doc, key);
  bson_append_null(innermost(doc), k.data, k.length);
}

void put_bool(MongoDoc* doc, std::string_view key, bool value) {
  KeySlot k = key_for(doc, key);
  bson_append_bool(innermost(doc), k.data, k.length, value);
}

void put_int64(MongoDoc* doc, std::string_view key, std::int64_t value) {
  KeySlot k = key_for(doc, key);
  bson_append_int64(innermost(doc), k.data, k.length, value);
}

void put_double(MongoDoc* doc, std::string_view key, double value) {
  KeySlot k = key_for(doc, key);
  bson_append_double(innermost(doc), k.data, k.length, value);
}

void put_text(MongoDoc* doc, std::string_view key, std::string_view value) {
  KeySlot k = key_for(doc, key);
  bson_append_utf8(innermost(doc), k.data, k.length, value.data(), static_cast<int>(value.size()));
}

void open_nested(MongoDoc* doc, std::string_view key, bool array) {
  KeySlot k = key_for(doc, key);
  auto child = std::make_unique<MongoDoc::Level>();
  child->array = array;
  if (array) bson_append_array_begin(innermost(doc), k.data, k.length, &child->bson);
  else bson_append_document_begin(innermost(doc), k.data, k.length, &child->bson);
  doc->levels.push_back(std::move(child));
}

void close_nested(MongoDoc* doc) {
  if (doc->levels.size() < 2) return;
  std::unique_ptr<MongoDoc::Level> child = std::move(doc->levels.back());
  doc->levels.pop_back();
  if (child->array) bson_append_array_end(innermost(doc), &child->bson);
  else bson_append_document_end(innermost(doc), &child->bson);
}

bool put_extended(MongoDoc* doc, std::string_view key, const std::string& json, std::string* error) {
  // libbson reads Extended JSON only as a whole document, so the value stands in one of its own.
  const std::string wrapped = "{\"v\": " + json + "}";
  bson_t holder;
  bson_error_t err;
  if (!bson_init_from_json(&holder, wrapped.data(), static_cast<ssize_t>(wrapped.size()), &err)) {
    *error = err.message;
    return false;
  }
  bson_iter_t it;
  bool ok = bson_iter_init_find(&it, &holder, "v");
  if (ok) {
    KeySlot k = key_for(doc, key);
    ok = bson_append_iter(innermost(doc), k.data, k.length, &it);
  }
  bson_destroy(&holder);
  if (!ok) *error = "the value could not be appended";
  return ok;
}

std::string doc_json(const MongoDoc* doc) {
  if (doc->levels.size() != 1) return {};
  char* text = bson_as_canonical_extended_json(&doc->levels.front()->bson, nullptr);
  std::string out = text != nullptr ? text : "";
  bson_free(text);
  return out;
}

const bson_t* finished(const MongoDoc* doc) {
  return doc != nullptr && doc->levels.size() == 1 ? &doc->levels.front()->bson : nullptr;
}

// ----- clients and operations -----

MongoClient* client_new(const std::string& uri_text, std::int32_t time_limit_ms, std::string* error) {
  mongo_init_once();
  bson_error_t err;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
  if (uri == nullptr) {
    *error = err.message;
    return nullptr;
  }
  // Without these the driver would wait 10 s to connect and 30 s per server selection whatever
  // the caller's limit; a uri that sets its own keeps it.
  if (time_limit_ms > 0) {
    if (!mongoc_uri_has_option(uri, MONGOC_URI_CONNECTTIMEOUTMS))
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, time_limit_ms);
    if (!mongoc_uri_has_option(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS))
      mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, time_limit_ms);
  }
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &err);
  if (pool == nullptr) {
    mongoc_uri_destroy(uri);
    *error = err.message;
    return nullptr;
  }
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  auto* client = new MongoClient;
  client->uri = uri;
  client->pool = pool;
  return client;
}

void client_free(MongoClient* client) {
  if (client == nullptr) return;
  mongoc_client_pool_destroy(client->pool);
  mongoc_uri_destroy(client->uri);
  delete client;
}

// One connection and collection handle for the length of one call.
class Lease {
 public:
  Lease(MongoClient* owner, const std::string& database, const std::string& collection)
      : pool_(owner->pool), client_(mongoc_client_pool_pop(owner->pool)) {
    collection_ = mongoc_client_get_collection(client_, database.c_str(), collection.c_str());
  }
  ~Lease() {
    if (collection_ != nullptr) mongoc_collection_destroy(collection_);
    if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  mongoc_collection_t* collection() const { return collection_; }
  // Hands the connection and the collection to a cursor that outlives the call.
  void release_to(MongoCursor* cursor) {
    cursor->pool = pool_;
    cursor->client = client_;
    cursor->collection = collection_;
    client_ = nullptr;
    collection_ = nullptr;
  }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
  mongoc_collection_t* collection_ = nullptr;
};

bool drop(MongoClient* client, const std::string& database, const std::string& collection, std::string* error) {
  Lease lease(client, database, collection);
  bson_error_t err;
  if (mongoc_collection_drop_with_opts(lease.collection(), nullptr, &err)) return true;
  // Servers before 7.0 answer a drop of a missing collection with NamespaceNotFound.
  if (err.code == 26 || std::strstr(err.message, "ns not found") != nullptr) return true;
  *error = err.message;
  return false;
}

bool insert_many(MongoClient* client, const std::string& database, const std::string& collection,
                 MongoDoc* const* docs, std::size_t count, std::string* error) {
  // Held as plain pointers: bson_t's alignment attribute does not survive a template argument.
  std::vector<const void*> bsons;
  bsons.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bson_t* b = finished(docs[i]);
    if (b == nullptr) {
      *error = "a document was not finished";
      return false;
    }
    bsons.push_back(b);
  }
  Lease lease(client, database, collection);
  bson_error_t err;
  bson_t reply;
  const bool ok = mongoc_collection_insert_many(lease.collection(), reinterpret_cast<const bson_t**>(bsons.data()),
                                                bsons.size(), nullptr, &reply, &err);
  bson_destroy(&reply);
  if (!ok) *error = err.message;
  return ok;
}

bool replace_one(MongoClient* client, const std::string& database, const std::string& collection,
                 const MongoDoc* filter, const MongoDoc* doc, std::string* error) {
  Lease lease(client, database, collection);
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&opts, "upsert", true);
  bson_error_t err;
  bson_t reply;
  const bool ok = mongoc_collection_replace_one(lease.collection(), finished(filter), finished(doc), &opts, &reply, &err);
  bson_destroy(&reply);
  bson_destroy(&opts);
  if (!ok) *error = err.message;
  return ok;
}

bool delete_one(MongoClient* client, const std::string& database, const std::string& collection,
                const MongoDoc* filter, std::string* error) {
  Lease lease(client, database, collection);
  bson_error_t err;
  bson_t reply;
  const bool ok = mongoc_collection_delete_one(lease.collection(), finished(filter), nullptr, &reply, &err);
  bson_destroy(&reply);
  if (!ok) *error = err.message;
  return ok;
}

MongoCursor* find(MongoClient* client, const std::string& database, const std::string& collection,
                  const MongoDoc* filter, const MongoDoc* projection, std::int64_t limit) {
  Lease lease(client, database, collection);
  bson_t opts = BSON_INITIALIZER;
  if (limit > 0) BSON_APPEND_INT64(&opts, "limit", limit);
  if (const bson_t* p = finished(projection)) BSON_APPEND_DOCUMENT(&opts, "projection", p);
  auto* cursor = new MongoCursor;
  cursor->cursor = mongoc_collection_find_with_opts(lease.collection(), finished(filter), &opts, nullptr);
  bson_destroy(&opts);
  lease.release_to(cursor);
  return cursor;
}

MongoCursor* aggregate(MongoClient* client, const std::string& database, const std::string& collection,
                       const MongoDoc* pipeline) {
  Lease lease(client, database, collection);
  auto* cursor = new MongoCursor;
  cursor->cursor = mongoc_collection_aggregate(lease.collection(), MONGOC_QUERY_NONE, finished(pipeline),
                                               nullptr, nullptr);
  lease.release_to(cursor);
  return cursor;
}

// ----- documents as JSON -----

void append_text_json(std::string& out, const char* data, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < length) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      // A byte sequence that is not UTF-8 becomes U+FFFD: JSON text must be UTF-8.
      std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
      if (c >= 0xF5) n = 0;
      bool valid = n != 0 && i + n <= length;
      for (std::size_t k = 1; valid && k < n; ++k)
        valid = (static_cast<unsigned char>(data[i + k]) & 0xC0) == 0x80;
      if (valid && n == 3) {
        const auto d = static_cast<unsigned char>(data[i + 1]);
        valid = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
      }
      if (valid && n == 4) {
        const auto d = static_cast<unsigned char>(data[i + 1]);
        valid = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
      }
      if (valid) {
        out.append(data + i, n);
        i += n;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  out.push_back('"');
}

void append_text_json(std::string& out, const char* text) { append_text_json(out, text, std::strlen(text)); }

void append_double_json(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[40];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, static_cast<std::size_t>(r.ptr - buffer));
  out += text;
  // A double stays a double when it is read back: 2.0 rather than the integer 2.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string base64_of(const std::uint8_t* data, std::uint32_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  std::uint32_t i = 0;
  for (; i + 2 < length; i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (i < length) {
    std::uint32_t v = data[i] << 16;
    if (i + 1 < length) v |= data[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string oid_hex(const bson_oid_t* oid) {
  char hex[25];
  bson_oid_to_string(oid, hex);
  return hex;
}

void append_document_json(std::string& out, bson_iter_t* it, bool array);

void append_value_json(std::string& out, bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: append_double_json(out, bson_iter_double(it)); break;
    case BSON_TYPE_UTF8: {
      std::uint32_t n = 0;
      const char* s = bson_iter_utf8(it, &n);
      append_text_json(out, s, n);
      break;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      const bool array = bson_iter_type(it) == BSON_TYPE_ARRAY;
      if (bson_iter_recurse(it, &child)) append_document_json(out, &child, array);
      else out += array ? "[]" : "{}";
      break;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t n = 0;
      const std::uint8_t* bytes = nullptr;
      bson_iter_binary(it, &subtype, &n, &bytes);
      char sub[8];
      std::snprintf(sub, sizeof sub, "%02x", static_cast<unsigned>(subtype));
      out += "{\"$binary\":{\"base64\":\"" + base64_of(bytes, n) + "\",\"subType\":\"" + sub + "\"}}";
      break;
    }
    case BSON_TYPE_UNDEFINED: out += "{\"$undefined\":true}"; break;
    case BSON_TYPE_OID: out += "{\"$oid\":\"" + oid_hex(bson_iter_oid(it)) + "\"}"; break;
    case BSON_TYPE_BOOL: out += bson_iter_bool(it) ? "true" : "false"; break;
    case BSON_TYPE_DATE_TIME:
      out += "{\"$date\":{\"$numberLong\":\"" + std::to_string(bson_iter_date_time(it)) + "\"}}";
      break;
    case BSON_TYPE_NULL: out += "null"; break;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      out += "{\"$regularExpression\":{\"pattern\":";
      append_text_json(out, pattern != nullptr ? pattern : "");
      out += ",\"options\":";
      append_text_json(out, options != nullptr ? options : "");
      out += "}}";
      break;
    }
    case BSON_TYPE_DBPOINTER: {
      std::uint32_t n = 0;
      const char* ns = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &n, &ns, &oid);
      out += "{\"$dbPointer\":{\"$ref\":";
      append_text_json(out, ns, n);
      out += ",\"$id\":{\"$oid\":\"" + oid_hex(oid) + "\"}}}";
      break;
    }
    case BSON_TYPE_CODE: {
      std::uint32_t n = 0;
      const char* code = bson_iter_code(it, &n);
      out += "{\"$code\":";
      append_text_json(out, code, n);
      out += "}";
      break;
    }
    case BSON_TYPE_SYMBOL: {
      std::uint32_t n = 0;
      const char* symbol = bson_iter_symbol(it, &n);
      out += "{\"$symbol\":";
      append_text_json(out, symbol, n);
      out += "}";
      break;
    }
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t n = 0, scope_len = 0;
      const std::uint8_t* scope_data = nullptr;
      const char* code = bson_iter_codewscope(it, &n, &scope_len, &scope_data);
      out += "{\"$code\":";
      append_text_json(out, code, n);
      out += ",\"$scope\":";
      bson_t scope;
      bson_iter_t child;
      if (bson_init_static(&scope, scope_data, scope_len) && bson_iter_init(&child, &scope))
        append_document_json(out, &child, false);
      else out += "{}";
      out += "}";
      break;
    }
    case BSON_TYPE_INT32: out += std::to_string(bson_iter_int32(it)); break;
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      out += "{\"$timestamp\":{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}}";
      break;
    }
    case BSON_TYPE_INT64: out += std::to_string(bson_iter_int64(it)); break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t value;
      bson_iter_decimal128(it, &value);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&value, text);
      out += "{\"$numberDecimal\":\"";
      out += text;
      out += "\"}";
      break;
    }
    case BSON_TYPE_MAXKEY: out += "{\"$maxKey\":1}"; break;
    case BSON_TYPE_MINKEY: out += "{\"$minKey\":1}"; break;
    default: out += "null"; break;
  }
}

void append_document_json(std::string& out, bson_iter_t* it, bool array) {
  out.push_back(array ? '[' : '{');
  bool first = true;
  while (bson_iter_next(it)) {
    if (!first) out.push_back(',');
    first = false;
    if (!array) {
      append_text_json(out, bson_iter_key(it), bson_iter_key_len(it));
      out.push_back(':');
    }
    append_value_json(out, it);
  }
  out.push_back(array ? ']' : '}');
}

MongoCursorStep cursor_next(MongoCursor* cursor, std::string* json, std::string* error) {
  const bson_t* doc = nullptr;
  if (!mongoc_cursor_next(cursor->cursor, &doc)) {
    bson_error_t err;
    if (mongoc_cursor_error(cursor->cursor, &err)) {
      *error = err.message;
      return MongoCursorStep::Failed;
    }
    return MongoCursorStep::End;
  }
  std::size_t offset = 0;
  bson_iter_t it;
  if (!bson_validate(doc, BSON_VALIDATE_NONE, &offset) || !bson_iter_init(&it, doc)) {
    *error = "the document is not valid BSON (at byte " + std::to_string(offset) + ")";
    return MongoCursorStep::Corrupt;
  }
  json->clear();
  append_document_json(*json, &it, false);
  return MongoCursorStep::Document;
}

void cursor_free(MongoCursor* cursor) {
  if (cursor == nullptr) return;
  if (cursor->cursor != nullptr) mongoc_cursor_destroy(cursor->cursor);
  if (cursor->collection != nullptr) mongoc_collection_destroy(cursor->collection);
  if (cursor->client != nullptr) mongoc_client_pool_push(cursor->pool, cursor->client);
  delete cursor;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_mongo() {
  static const sorbel::MongoBridge table{
      &sorbel::client_new,  &sorbel::client_free, &sorbel::doc_new,      &sorbel::doc_free,
      &sorbel::put_null,    &sorbel::put_bool,    &sorbel::put_int64,    &sorbel::put_double,
      &sorbel::put_text,    &sorbel::open_nested, &sorbel::close_nested, &sorbel::put_extended,
      &sorbel::doc_json,    &sorbel::drop,        &sorbel::insert_many,  &sorbel::replace_one,
      &sorbel::delete_one,  &sorbel::find,        &sorbel::aggregate,    &sorbel::cursor_next,
      &sorbel::cursor_free};
  return &table;
}
