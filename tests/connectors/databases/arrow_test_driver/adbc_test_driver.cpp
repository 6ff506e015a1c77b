// A tiny ADBC driver for the Arrow writer tests: it answers a few fixed queries, fails or crashes
// on others, and writes what it was asked (options, queries, ingest settings, rows ingested) to
// the file named by its database option "record", so a test can see what reached the driver.
//
// Queries: "rows N" (one int64 column n, 0..N-1, in batches of 1000), "fail" (execution fails),
// "bad schema" (the stream has no schema), "bad batch" (the first batch fails), "abort" (the
// process aborts), "DESCRIBE TABLE (...)" (name and type columns from the option "describe":
// "name:type;name:type"). Anything else fails to execute.
// Database options: "fail_init" makes DatabaseInit fail with a text that quotes the option
// "password"; "hang_init" makes it wait a minute; every option is recorded. Ingest: a target table "refused" is refused when set;
// a table "nocount" reports -1 affected rows.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/connectors/databases/arrow/adbc/api.h"

namespace {

struct Db {
  std::map<std::string, std::string> options;
};
struct Conn {
  Db* db = nullptr;
};
struct Stmt {
  Conn* conn = nullptr;
  std::string sql;
  std::map<std::string, std::string> options;
  ArrowArrayStream bound{};
};

void record(Db* db, const std::string& line) {
  auto it = db->options.find("record");
  if (it == db->options.end()) return;
  std::ofstream out(it->second, std::ios::app);
  out << line << "\n";
}

void free_message(AdbcError* e) {
  std::free(e->message);
  e->message = nullptr;
  e->release = nullptr;
}

AdbcStatusCode set_error(AdbcError* error, AdbcStatusCode code, const std::string& text) {
  if (error != nullptr) {
    if (error->release) error->release(error);
    error->message = strdup(text.c_str());
    error->release = free_message;
  }
  return code;
}

// ---- Result streams ----

struct Column {
  std::string format, name;
};

void release_schema(ArrowSchema* s) {
  for (int64_t i = 0; i < s->n_children; ++i) {
    ArrowSchema* c = s->children[i];
    std::free(const_cast<char*>(c->format));
    std::free(const_cast<char*>(c->name));
    delete c;
  }
  delete[] s->children;
  s->release = nullptr;
}

void make_schema(const std::vector<Column>& cols, ArrowSchema* out) {
  *out = ArrowSchema{};
  out->format = "+s";
  out->n_children = static_cast<int64_t>(cols.size());
  out->children = new ArrowSchema*[cols.size()];
  for (size_t i = 0; i < cols.size(); ++i) {
    auto* c = new ArrowSchema{};
    c->format = strdup(cols[i].format.c_str());
    c->name = strdup(cols[i].name.c_str());
    c->flags = ARROW_FLAG_NULLABLE;
    c->release = [](ArrowSchema* s) { s->release = nullptr; };
    out->children[i] = c;
  }
  out->release = release_schema;
}

struct Owned {
  std::vector<std::vector<char>> buffers;
  std::vector<const void*> pointers;
};

void release_leaf(ArrowArray* a) {
  delete static_cast<Owned*>(a->private_data);
  a->release = nullptr;
}

void release_struct(ArrowArray* a) {
  for (int64_t i = 0; i < a->n_children; ++i) {
    a->children[i]->release(a->children[i]);
    delete a->children[i];
  }
  delete[] a->children;
  delete[] a->buffers;
  a->release = nullptr;
}

ArrowArray* leaf(int64_t length, std::vector<std::vector<char>> buffers) {
  auto* own = new Owned{std::move(buffers), {nullptr}};
  for (auto& b : own->buffers) own->pointers.push_back(b.data());
  auto* a = new ArrowArray{};
  a->length = length;
  a->n_buffers = static_cast<int64_t>(own->pointers.size());
  a->buffers = own->pointers.data();
  a->release = release_leaf;
  a->private_data = own;
  return a;
}

void make_struct(int64_t length, std::vector<ArrowArray*> children, ArrowArray* out) {
  *out = ArrowArray{};
  out->length = length;
  out->n_buffers = 1;
  out->buffers = new const void*[1]{nullptr};
  out->n_children = static_cast<int64_t>(children.size());
  out->children = new ArrowArray*[children.size()];
  for (size_t i = 0; i < children.size(); ++i) out->children[i] = children[i];
  out->release = release_struct;
}

ArrowArray* int64_column(int64_t from, int64_t count) {
  std::vector<char> data(static_cast<size_t>(count) * 8);
  for (int64_t i = 0; i < count; ++i) {
    int64_t v = from + i;
    std::memcpy(data.data() + 8 * i, &v, 8);
  }
  return leaf(count, {std::move(data)});
}

ArrowArray* utf8_column(const std::vector<std::string>& values) {
  std::vector<char> offsets((values.size() + 1) * 4), data;
  int32_t at = 0;
  std::memcpy(offsets.data(), &at, 4);
  for (size_t i = 0; i < values.size(); ++i) {
    data.insert(data.end(), values[i].begin(), values[i].end());
    at = static_cast<int32_t>(data.size());
    std::memcpy(offsets.data() + 4 * (i + 1), &at, 4);
  }
  data.push_back('\0');
  return leaf(static_cast<int64_t>(values.size()), {std::move(offsets), std::move(data)});
}

struct Result {
  std::string kind;  // rows, describe, bad_schema, bad_batch
  int64_t total = 0, sent = 0;
  std::vector<std::string> names, types;
  bool described = false;
  std::string error;
};

int result_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* r = static_cast<Result*>(s->private_data);
  if (r->kind == "bad_schema") {
    r->error = "schema is broken";
    return 5;
  }
  if (r->kind == "describe") make_schema({{"u", "name"}, {"u", "type"}}, out);
  else make_schema({{"l", "n"}}, out);
  return 0;
}

int result_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* r = static_cast<Result*>(s->private_data);
  *out = ArrowArray{};
  if (r->kind == "bad_batch") {
    r->error = "batch 1 is broken";
    return 5;
  }
  if (r->kind == "describe") {
    if (r->described) return 0;
    r->described = true;
    make_struct(static_cast<int64_t>(r->names.size()), {utf8_column(r->names), utf8_column(r->types)}, out);
    return 0;
  }
  if (r->sent >= r->total) return 0;
  const int64_t n = r->total - r->sent < 1000 ? r->total - r->sent : 1000;
  make_struct(n, {int64_column(r->sent, n)}, out);
  r->sent += n;
  return 0;
}

const char* result_error(ArrowArrayStream* s) { return static_cast<Result*>(s->private_data)->error.c_str(); }

void result_release(ArrowArrayStream* s) {
  delete static_cast<Result*>(s->private_data);
  s->release = nullptr;
}

// ---- The driver's functions ----

AdbcStatusCode DatabaseNew(AdbcDatabase* d, AdbcError*) {
  d->private_data = new Db();
  return ADBC_STATUS_OK;
}
AdbcStatusCode DatabaseSetOption(AdbcDatabase* d, const char* k, const char* v, AdbcError*) {
  static_cast<Db*>(d->private_data)->options[k] = v;
  return ADBC_STATUS_OK;
}
AdbcStatusCode DatabaseInit(AdbcDatabase* d, AdbcError* e) {
  auto* db = static_cast<Db*>(d->private_data);
  for (const auto& [k, v] : db->options) record(db, "option " + k + "=" + v);
  if (db->options.count("hang_init")) std::this_thread::sleep_for(std::chrono::seconds(60));
  if (db->options.count("fail_init"))
    return set_error(e, ADBC_STATUS_UNAUTHENTICATED, "login refused for password " + db->options["password"]);
  return ADBC_STATUS_OK;
}
AdbcStatusCode DatabaseRelease(AdbcDatabase* d, AdbcError*) {
  delete static_cast<Db*>(d->private_data);
  d->private_data = nullptr;
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionNew(AdbcConnection* c, AdbcError*) {
  c->private_data = new Conn();
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionInit(AdbcConnection* c, AdbcDatabase* d, AdbcError*) {
  static_cast<Conn*>(c->private_data)->db = static_cast<Db*>(d->private_data);
  return ADBC_STATUS_OK;
}
AdbcStatusCode ConnectionRelease(AdbcConnection* c, AdbcError*) {
  delete static_cast<Conn*>(c->private_data);
  c->private_data = nullptr;
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementNew(AdbcConnection* c, AdbcStatement* s, AdbcError*) {
  auto* st = new Stmt();
  st->conn = static_cast<Conn*>(c->private_data);
  s->private_data = st;
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementRelease(AdbcStatement* s, AdbcError*) {
  auto* st = static_cast<Stmt*>(s->private_data);
  if (st->bound.release) st->bound.release(&st->bound);
  delete st;
  s->private_data = nullptr;
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementSetSqlQuery(AdbcStatement* s, const char* q, AdbcError*) {
  auto* st = static_cast<Stmt*>(s->private_data);
  st->sql = q;
  record(st->conn->db, "query " + st->sql);
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementSetOption(AdbcStatement* s, const char* k, const char* v, AdbcError* e) {
  auto* st = static_cast<Stmt*>(s->private_data);
  record(st->conn->db, std::string("statement ") + k + "=" + v);
  if (std::strcmp(k, ADBC_INGEST_OPTION_TARGET_TABLE) == 0 && std::strcmp(v, "refused") == 0)
    return set_error(e, ADBC_STATUS_INVALID_ARGUMENT, "no table may be called refused");
  st->options[k] = v;
  return ADBC_STATUS_OK;
}
AdbcStatusCode StatementBindStream(AdbcStatement* s, ArrowArrayStream* stream, AdbcError*) {
  auto* st = static_cast<Stmt*>(s->private_data);
  st->bound = *stream;
  stream->release = nullptr;
  return ADBC_STATUS_OK;
}

AdbcStatusCode ingest(Stmt* st, int64_t* affected, AdbcError* e) {
  ArrowSchema schema{};
  if (st->bound.get_schema(&st->bound, &schema) != 0) return set_error(e, ADBC_STATUS_IO, "no schema to ingest");
  std::string columns;
  for (int64_t i = 0; i < schema.n_children; ++i)
    columns += std::string(i ? "," : "") + schema.children[i]->name + ":" + schema.children[i]->format;
  schema.release(&schema);
  int64_t rows = 0;
  for (;;) {
    ArrowArray batch{};
    if (st->bound.get_next(&st->bound, &batch) != 0) return set_error(e, ADBC_STATUS_IO, "a batch did not read");
    if (batch.release == nullptr) break;
    rows += batch.length;
    batch.release(&batch);
  }
  record(st->conn->db, "ingested " + std::to_string(rows) + " rows of " + columns);
  *affected = st->options[ADBC_INGEST_OPTION_TARGET_TABLE] == "nocount" ? -1 : rows;
  return ADBC_STATUS_OK;
}

AdbcStatusCode StatementExecuteQuery(AdbcStatement* s, ArrowArrayStream* out, int64_t* affected, AdbcError* e) {
  auto* st = static_cast<Stmt*>(s->private_data);
  if (out == nullptr) {
    if (!st->bound.release) return set_error(e, ADBC_STATUS_INVALID_STATE, "nothing bound");
    return ingest(st, affected, e);
  }
  auto* r = new Result();
  const std::string& q = st->sql;
  if (q.rfind("rows ", 0) == 0) {
    r->kind = "rows";
    r->total = std::atoll(q.c_str() + 5);
  } else if (q == "bad schema") {
    r->kind = "bad_schema";
  } else if (q == "bad batch") {
    r->kind = "bad_batch";
  } else if (q == "abort") {
    std::abort();
  } else if (q.rfind("DESCRIBE TABLE (", 0) == 0) {
    r->kind = "describe";
    const std::string spec = st->conn->db->options["describe"];
    size_t from = 0;
    while (from < spec.size()) {
      size_t end = spec.find(';', from);
      if (end == std::string::npos) end = spec.size();
      const std::string item = spec.substr(from, end - from);
      const size_t colon = item.find(':');
      r->names.push_back(item.substr(0, colon));
      r->types.push_back(item.substr(colon + 1));
      from = end + 1;
    }
  } else if (q.rfind("SELECT * REPLACE", 0) == 0) {
    r->kind = "rows";
    r->total = 1;
  } else {
    delete r;
    return set_error(e, ADBC_STATUS_INVALID_ARGUMENT, "no such table: missing");
  }
  *out = ArrowArrayStream{result_schema, result_next, result_error, result_release, r};
  if (affected) *affected = -1;
  return ADBC_STATUS_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) AdbcStatusCode AdbcDriverInit(int version, void* raw, AdbcError* e) {
  if (version != ADBC_VERSION_1_1_0 && version != ADBC_VERSION_1_0_0)
    return set_error(e, ADBC_STATUS_NOT_IMPLEMENTED, "unknown version");
  auto* d = static_cast<AdbcDriver*>(raw);
  *d = AdbcDriver{};
  d->DatabaseNew = DatabaseNew;
  d->DatabaseSetOption = DatabaseSetOption;
  d->DatabaseInit = DatabaseInit;
  d->DatabaseRelease = DatabaseRelease;
  d->ConnectionNew = ConnectionNew;
  d->ConnectionInit = ConnectionInit;
  d->ConnectionRelease = ConnectionRelease;
  d->StatementNew = StatementNew;
  d->StatementRelease = StatementRelease;
  d->StatementSetSqlQuery = StatementSetSqlQuery;
  d->StatementSetOption = StatementSetOption;
  d->StatementBindStream = StatementBindStream;
  d->StatementExecuteQuery = StatementExecuteQuery;
  return ADBC_STATUS_OK;
}
