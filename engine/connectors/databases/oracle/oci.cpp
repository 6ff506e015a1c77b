/*
 * Implements the Oracle client interfaces over libclntsh.so, which is opened at run time so that
 * the program starts without it. A logon loads the library once per process and gives a session
 * that owns the service and error handles; statements, result sets and insert batches borrow those
 * handles and have to be destroyed before the session. A query is executed, described and bound to
 * column arrays, which the result set refills a batch at a time while one row object reads the
 * current slot. Writes gather rows in memory and go out as array executes, made permanent by the
 * session's commit.
 */
#include "engine/connectors/databases/oracle/oci.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace sorbel {

// A named namespace rather than an anonymous one: this file is compiled in unity batches beside
// other clients, and its many small names must not meet theirs.
namespace oci_binding {

// ---- Our declarations of the Oracle Call Interface ----
// Scalar types, opaque handles, the calls used and their constants, written from the OCI
// programmer's reference; only what this file needs.

using sword = std::int32_t;
using ub1 = std::uint8_t;
using sb1 = std::int8_t;
using ub2 = std::uint16_t;
using sb2 = std::int16_t;
using ub4 = std::uint32_t;
using sb4 = std::int32_t;
using oraub8 = std::uint64_t;
using oratext = unsigned char;

// Left incomplete because the code passes around pointers and never looks inside. Distinct types
// let the compiler reject a statement handle where an error handle is due, except in the calls
// that take void pointers.
struct OCIEnv;
struct OCIError;
struct OCISvcCtx;
struct OCIStmt;
struct OCIDefine;
struct OCIBind;
struct OCISnapshot;
struct OCILobLocator;
struct OCIDateTime;

// ok() accepts the first two. OCI_NO_DATA is the normal end of a fetch, so next() tests for it
// separately.
constexpr sword OCI_SUCCESS = 0;
constexpr sword OCI_SUCCESS_WITH_INFO = 1;
constexpr sword OCI_NO_DATA = 100;
constexpr sword OCI_ERROR = -1;
constexpr sword OCI_INVALID_HANDLE = -2;
constexpr sword OCI_NEED_DATA = 99;

constexpr ub4 OCI_DEFAULT = 0;
// Logons run on threads of their own and share the one environment, so it has to be created for
// threaded use.
constexpr ub4 OCI_THREADED = 0x1;
constexpr ub4 OCI_NTV_SYNTAX = 1;
constexpr ub2 OCI_FETCH_NEXT = 0x02;
constexpr ub4 OCI_LOGON2_STMTCACHE = 0x0004;

constexpr ub4 OCI_HTYPE_ENV = 1;
constexpr ub4 OCI_HTYPE_ERROR = 2;
constexpr ub4 OCI_HTYPE_STMT = 4;
constexpr ub4 OCI_DTYPE_LOB = 50;
constexpr ub4 OCI_DTYPE_PARAM = 53;
constexpr ub4 OCI_DTYPE_TIMESTAMP = 68;

// OCIAttrGet writes through a void pointer, so the compiler cannot check the variable's width. It
// has to match the attribute: ub2 for the data type, sb1 for the scale, ub4 for the rows fetched.
// A narrower variable would have its neighbours overwritten.
constexpr ub4 OCI_ATTR_DATA_SIZE = 1;
constexpr ub4 OCI_ATTR_DATA_TYPE = 2;
constexpr ub4 OCI_ATTR_NAME = 4;
constexpr ub4 OCI_ATTR_PRECISION = 5;
constexpr ub4 OCI_ATTR_SCALE = 6;
constexpr ub4 OCI_ATTR_IS_NULL = 7;
constexpr ub4 OCI_ATTR_PREFETCH_ROWS = 11;
constexpr ub4 OCI_ATTR_PARAM_COUNT = 18;
constexpr ub4 OCI_ATTR_STMT_TYPE = 24;
constexpr ub4 OCI_ATTR_CHARSET_FORM = 32;
constexpr ub4 OCI_ATTR_ROWS_FETCHED = 197;
constexpr ub4 OCI_ATTR_CHAR_SIZE = 286;

constexpr ub2 OCI_STMT_SELECT = 1;
constexpr ub1 SQLCS_IMPLICIT = 1;
constexpr ub1 SQLCS_NCHAR = 2;
// Given to the environment both as the character set and as the national one, so text of either
// kind is exchanged as UTF-8.
constexpr ub2 kAl32Utf8 = 873;
constexpr ub1 OCI_ONE_PIECE = 0;

// External data types (SQLT_*): the describe codes of column types and the define codes.
constexpr ub2 SQLT_CHR = 1;
constexpr ub2 SQLT_NUM = 2;
constexpr ub2 SQLT_LNG = 8;
constexpr ub2 SQLT_RID = 11;
constexpr ub2 SQLT_DAT = 12;
constexpr ub2 SQLT_BFLOAT = 21;
constexpr ub2 SQLT_BDOUBLE = 22;
constexpr ub2 SQLT_BIN = 23;
constexpr ub2 SQLT_LBI = 24;
constexpr ub2 SQLT_AFC = 96;
constexpr ub2 SQLT_IBFLOAT = 100;
constexpr ub2 SQLT_IBDOUBLE = 101;
constexpr ub2 SQLT_RDD = 104;
constexpr ub2 SQLT_NTY = 108;
constexpr ub2 SQLT_REF = 110;
constexpr ub2 SQLT_CLOB = 112;
constexpr ub2 SQLT_BLOB = 113;
constexpr ub2 SQLT_BFILEE = 114;
constexpr ub2 SQLT_RSET = 116;
constexpr ub2 SQLT_JSON = 119;
constexpr ub2 SQLT_TIMESTAMP = 187;
constexpr ub2 SQLT_TIMESTAMP_TZ = 188;
constexpr ub2 SQLT_INTERVAL_YM = 189;
constexpr ub2 SQLT_INTERVAL_DS = 190;
constexpr ub2 SQLT_TIMESTAMP_LTZ = 232;
constexpr ub2 SQLT_BOL = 252;

// An indicator is kept per value: the client sets it to -1 for NULL on a fetch, and OciInsertBatch
// sets it to -1 to send NULL.
constexpr sb2 kNullIndicator = -1;
// The column return code of ORA-01406, a value that was longer than its slot.
constexpr ub2 kTruncatedCode = 1406;

using OCIEnvNlsCreateFn = sword (*)(OCIEnv**, ub4, void*, void* (*)(void*, size_t), void* (*)(void*, void*, size_t),
                                    void (*)(void*, void*), size_t, void**, ub2, ub2);
using OCIHandleAllocFn = sword (*)(const void*, void**, ub4, size_t, void**);
using OCIHandleFreeFn = sword (*)(void*, ub4);
using OCIDescriptorAllocFn = sword (*)(const void*, void**, ub4, size_t, void**);
using OCIDescriptorFreeFn = sword (*)(void*, ub4);
using OCILogon2Fn = sword (*)(OCIEnv*, OCIError*, OCISvcCtx**, const oratext*, ub4, const oratext*, ub4,
                              const oratext*, ub4, ub4);
using OCILogoffFn = sword (*)(OCISvcCtx*, OCIError*);
using OCIErrorGetFn = sword (*)(void*, ub4, oratext*, sb4*, oratext*, ub4, ub4);
using OCIStmtPrepare2Fn = sword (*)(OCISvcCtx*, OCIStmt**, OCIError*, const oratext*, ub4, const oratext*, ub4, ub4,
                                    ub4);
using OCIStmtReleaseFn = sword (*)(OCIStmt*, OCIError*, const oratext*, ub4, ub4);
using OCIStmtExecuteFn = sword (*)(OCISvcCtx*, OCIStmt*, OCIError*, ub4, ub4, const OCISnapshot*, OCISnapshot*, ub4);
using OCIStmtFetch2Fn = sword (*)(OCIStmt*, OCIError*, ub4, ub2, sb4, ub4);
using OCIAttrGetFn = sword (*)(const void*, ub4, void*, ub4*, ub4, OCIError*);
using OCIAttrSetFn = sword (*)(void*, ub4, void*, ub4, ub4, OCIError*);
using OCIParamGetFn = sword (*)(const void*, ub4, OCIError*, void**, ub4);
using OCIDefineByPosFn = sword (*)(OCIStmt*, OCIDefine**, OCIError*, ub4, void*, sb4, ub2, void*, ub2*, ub2*, ub4);
using OCIBindByPosFn = sword (*)(OCIStmt*, OCIBind**, OCIError*, ub4, void*, sb4, ub2, void*, ub2*, ub2*, ub4, ub4*,
                                 ub4);
using OCITransCommitFn = sword (*)(OCISvcCtx*, OCIError*, ub4);
using OCITransRollbackFn = sword (*)(OCISvcCtx*, OCIError*, ub4);
using OCILobGetLength2Fn = sword (*)(OCISvcCtx*, OCIError*, OCILobLocator*, oraub8*);
using OCILobRead2Fn = sword (*)(OCISvcCtx*, OCIError*, OCILobLocator*, oraub8*, oraub8*, oraub8, void*, oraub8, ub1,
                                void*, void*, ub2, ub1);
using OCIDateTimeGetDateFn = sword (*)(void*, OCIError*, const OCIDateTime*, sb2*, ub1*, ub1*);
using OCIDateTimeGetTimeFn = sword (*)(void*, OCIError*, OCIDateTime*, ub1*, ub1*, ub1*, ub4*);

// The calls found in the library and the environment made with them. load_oci() fills it once and
// hands it out as const; the library is not closed again, so the pointers stay good for the life
// of the process.
struct Oci {
  OCIEnvNlsCreateFn EnvNlsCreate;
  OCIHandleAllocFn HandleAlloc;
  OCIHandleFreeFn HandleFree;
  OCIDescriptorAllocFn DescriptorAlloc;
  OCIDescriptorFreeFn DescriptorFree;
  OCILogon2Fn Logon2;
  OCILogoffFn Logoff;
  OCIErrorGetFn ErrorGet;
  OCIStmtPrepare2Fn StmtPrepare2;
  OCIStmtReleaseFn StmtRelease;
  OCIStmtExecuteFn StmtExecute;
  OCIStmtFetch2Fn StmtFetch2;
  OCIAttrGetFn AttrGet;
  OCIAttrSetFn AttrSet;
  OCIParamGetFn ParamGet;
  OCIDefineByPosFn DefineByPos;
  OCIBindByPosFn BindByPos;
  OCITransCommitFn TransCommit;
  OCITransRollbackFn TransRollback;
  OCILobGetLength2Fn LobGetLength2;
  OCILobRead2Fn LobRead2;
  OCIDateTimeGetDateFn DateTimeGetDate;
  OCIDateTimeGetTimeFn DateTimeGetTime;
  OCIEnv* env = nullptr;
};

// The library and the process's one environment, made on first use.
std::expected<const Oci*, std::string> load_oci() {
  static std::mutex mu;
  // The outcome is kept, failures included: once loading has failed, later logons get the same
  // text without another attempt.
  static std::optional<std::expected<Oci, std::string>> loaded;
  // Held through the whole load, so logons that start together wait for the first one and share
  // its result.
  std::lock_guard lock(mu);
  if (!loaded) {
    loaded = [&]() -> std::expected<Oci, std::string> {
      const std::string prefix = "Oracle client support could not be loaded: ";
      // RTLD_NOW makes an unresolved dependency fail here with a text, not at some later call.
      // RTLD_LOCAL keeps the library's symbols from being used to resolve those of libraries
      // loaded afterwards.
      void* lib = ::dlopen("libclntsh.so", RTLD_NOW | RTLD_LOCAL);
      // Copied at once, because the next dl call may replace the text. If the ORACLE_HOME attempt
      // fails too, its text is added after this one.
      std::string why = lib == nullptr ? std::string(::dlerror()) : std::string();
      if (lib == nullptr) {
        if (const char* home = std::getenv("ORACLE_HOME"); home != nullptr && *home != '\0') {
          const std::string path = std::string(home) + "/lib/libclntsh.so";
          lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
          if (lib == nullptr) why += "; " + std::string(::dlerror());
        }
      }
      if (lib == nullptr) return std::unexpected(prefix + why);
      Oci oci{};
      std::string missing;
      // Looks up one call and remembers the first name that is absent. A client library lacking
      // any of them is refused below, so no caller has to test a pointer before using it.
      auto sym = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
        if (fn == nullptr && missing.empty()) missing = name;
      };
      sym(oci.EnvNlsCreate, "OCIEnvNlsCreate");
      sym(oci.HandleAlloc, "OCIHandleAlloc");
      sym(oci.HandleFree, "OCIHandleFree");
      sym(oci.DescriptorAlloc, "OCIDescriptorAlloc");
      sym(oci.DescriptorFree, "OCIDescriptorFree");
      sym(oci.Logon2, "OCILogon2");
      sym(oci.Logoff, "OCILogoff");
      sym(oci.ErrorGet, "OCIErrorGet");
      sym(oci.StmtPrepare2, "OCIStmtPrepare2");
      sym(oci.StmtRelease, "OCIStmtRelease");
      sym(oci.StmtExecute, "OCIStmtExecute");
      sym(oci.StmtFetch2, "OCIStmtFetch2");
      sym(oci.AttrGet, "OCIAttrGet");
      sym(oci.AttrSet, "OCIAttrSet");
      sym(oci.ParamGet, "OCIParamGet");
      sym(oci.DefineByPos, "OCIDefineByPos");
      sym(oci.BindByPos, "OCIBindByPos");
      sym(oci.TransCommit, "OCITransCommit");
      sym(oci.TransRollback, "OCITransRollback");
      sym(oci.LobGetLength2, "OCILobGetLength2");
      sym(oci.LobRead2, "OCILobRead2");
      sym(oci.DateTimeGetDate, "OCIDateTimeGetDate");
      sym(oci.DateTimeGetTime, "OCIDateTimeGetTime");
      if (!missing.empty()) return std::unexpected(prefix + "libclntsh.so has no " + missing);
      if (oci.EnvNlsCreate(&oci.env, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr, kAl32Utf8,
                           kAl32Utf8) != OCI_SUCCESS ||
          oci.env == nullptr)
        return std::unexpected(prefix + "the Oracle client environment could not be created");
      return oci;
    }();
  }
  if (!*loaded) return std::unexpected(loaded->error());
  // Points into the static result, so callers may keep it for as long as the process runs.
  return &**loaded;
}

// The text of the last error on `err` (or on the environment), without its line feed.
std::string error_text(const Oci& oci, OCIError* err, sword status) {
  // These two statuses come without an error record to read, so they get fixed texts.
  if (status == OCI_INVALID_HANDLE) return "OCI: invalid handle";
  if (status == OCI_NEED_DATA) return "OCI: the call needs more data";
  oratext buf[3072] = {};
  sb4 code = 0;
  // Record 1 is the first error on the handle. Without a handle or a record, the text falls back
  // to the bare status.
  if (err == nullptr || oci.ErrorGet(err, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR) != OCI_SUCCESS)
    return "OCI error " + std::to_string(status);
  std::string text(reinterpret_cast<const char*>(buf));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "OCI error " + std::to_string(code) : text;
}

// Success with a warning counts as success, so a logon to an account whose password is about to
// expire goes through.
bool ok(sword s) { return s == OCI_SUCCESS || s == OCI_SUCCESS_WITH_INFO; }

// How one column is fetched.
enum class Fetch { Text, Number, Float32, Float64, Bytes, DateTime, Clob, Blob, Bfile };

// The arrays one column is fetched into, with an entry per row slot. Values lie either in data,
// width bytes apart, or behind descriptors. OCIDefineByPos gives the client the addresses of these
// arrays, so after that call the vectors may be moved, which keeps their storage, but not resized
// or copied.
struct ColumnBuffer {
  Fetch fetch = Fetch::Text;
  ub2 dty = SQLT_CHR;
  sb4 width = 0;  // bytes per row slot (fixed and text kinds)
  // Implicit or national character set; read_lob passes it on when it reads a CLOB or NCLOB.
  ub1 form = SQLCS_IMPLICIT;
  std::vector<char> data;
  std::vector<void*> descriptors;  // DateTime, Clob, Blob, Bfile
  // Filled by the client on each fetch: the NULL marker, the length in bytes and the return code
  // of the value in that slot.
  std::vector<sb2> indicators;
  std::vector<ub2> lengths;
  std::vector<ub2> codes;
  std::string lob;  // the current row's large object
};

// Maps a described column to the engine's type. Oracle describes FLOAT as a number with scale -127
// and a precision above 0, and a plain NUMBER with precision 0: FLOAT(126) becomes Float, while
// NUMBER and NUMBER(10,2) become Number. The character set form separates the national text types
// from the ordinary ones, which share their codes.
OracleType type_of(ub2 dty, sb2 precision, sb1 scale, ub1 form) {
  switch (dty) {
    case SQLT_CHR: return form == SQLCS_NCHAR ? OracleType::NVarchar2 : OracleType::Varchar2;
    case SQLT_AFC: return form == SQLCS_NCHAR ? OracleType::NChar : OracleType::Char;
    case SQLT_NUM: return scale == -127 && precision > 0 ? OracleType::Float : OracleType::Number;
    case SQLT_IBFLOAT:
    case SQLT_BFLOAT: return OracleType::BinaryFloat;
    case SQLT_IBDOUBLE:
    case SQLT_BDOUBLE: return OracleType::BinaryDouble;
    case SQLT_DAT: return OracleType::Date;
    case SQLT_TIMESTAMP: return OracleType::Timestamp;
    case SQLT_TIMESTAMP_TZ: return OracleType::TimestampTz;
    case SQLT_TIMESTAMP_LTZ: return OracleType::TimestampLtz;
    case SQLT_INTERVAL_YM: return OracleType::IntervalYm;
    case SQLT_INTERVAL_DS: return OracleType::IntervalDs;
    case SQLT_BIN: return OracleType::Raw;
    case SQLT_LBI: return OracleType::LongRaw;
    case SQLT_LNG: return OracleType::Long;
    case SQLT_CLOB: return form == SQLCS_NCHAR ? OracleType::NClob : OracleType::Clob;
    case SQLT_BLOB: return OracleType::Blob;
    case SQLT_BFILEE: return OracleType::Bfile;
    case SQLT_RID:
    case SQLT_RDD: return OracleType::RowId;
    case SQLT_RSET: return OracleType::RefCursor;
    case SQLT_BOL: return OracleType::Boolean;
    case SQLT_JSON: return OracleType::Json;
    case SQLT_NTY:
    case SQLT_REF: return OracleType::Object;
    default: return OracleType::Other;
  }
}

class OciSession;

// A view of one slot in the result set's buffers. It copies nothing, so text and raw cells point
// into those buffers and last until the next fetch overwrites them.
class OciRow final : public OracleRow {
 public:
  OciRow(const Oci& oci, OCISvcCtx* svc, OCIError* err, std::vector<ColumnBuffer>& columns)
      : oci_(oci), svc_(svc), err_(err), columns_(columns) {}
  void at(std::size_t slot) { slot_ = slot; }

  std::expected<OracleCell, std::string> cell(std::size_t i) override {
    if (i >= columns_.size()) return std::unexpected(std::string("no such column"));
    ColumnBuffer& c = columns_[i];
    OracleCell out;
    // Tested before anything else, since a NULL leaves no value in its slot. The empty cell
    // returned here stands for NULL.
    if (c.indicators[slot_] == kNullIndicator) return out;
    // A cut value is an error for the whole cell; handing out the part that fitted would corrupt
    // the data silently.
    if (c.codes[slot_] == kTruncatedCode)
      return std::unexpected("ORA-01406: fetched column value was truncated (" + std::to_string(c.width) + " bytes)");
    // Slots lie width bytes apart: with width 64, slot 3 starts at byte 192.
    const char* at = c.data.data() + static_cast<std::size_t>(c.width) * slot_;
    switch (c.fetch) {
      case Fetch::Text:
        out.kind = OracleNativeKind::Text;
        out.bytes = std::string_view(at, c.lengths[slot_]);
        return out;
      case Fetch::Number:
        out.kind = OracleNativeKind::NumberText;
        out.bytes = std::string_view(at, c.lengths[slot_]);
        return out;
      case Fetch::Float32:
        out.kind = OracleNativeKind::Float32;
        // Copied bytewise because the buffer is an array of char, which may not be read through a
        // float pointer.
        std::memcpy(&out.f32, at, sizeof(float));
        return out;
      case Fetch::Float64:
        out.kind = OracleNativeKind::Float64;
        std::memcpy(&out.f64, at, sizeof(double));
        return out;
      case Fetch::Bytes:
        out.kind = OracleNativeKind::Raw;
        out.bytes = std::string_view(at, c.lengths[slot_]);
        return out;
      // DATE columns come this way as well, having been defined as timestamps. The date and the
      // time of day take two calls on the same descriptor, and the fraction is in nanoseconds.
      case Fetch::DateTime: {
        auto* dt = static_cast<OCIDateTime*>(c.descriptors[slot_]);
        sb2 year = 0;
        ub1 month = 0, day = 0, hour = 0, minute = 0, second = 0;
        ub4 fraction = 0;
        if (sword s = oci_.DateTimeGetDate(oci_.env, err_, dt, &year, &month, &day); !ok(s))
          return std::unexpected(error_text(oci_, err_, s));
        if (sword s = oci_.DateTimeGetTime(oci_.env, err_, dt, &hour, &minute, &second, &fraction); !ok(s))
          return std::unexpected(error_text(oci_, err_, s));
        out.kind = OracleNativeKind::Timestamp;
        out.timestamp = OracleTimestampParts{year, month, day, hour, minute, second, fraction};
        return out;
      }
      case Fetch::Clob:
      case Fetch::Blob: {
        auto read = read_lob(c, static_cast<OCILobLocator*>(c.descriptors[slot_]), c.fetch == Fetch::Clob);
        if (!read) return std::unexpected(read.error());
        out.kind = c.fetch == Fetch::Clob ? OracleNativeKind::Clob : OracleNativeKind::Blob;
        // The view refers to the column's own string, which the next large object read from this
        // column replaces.
        out.bytes = c.lob;
        return out;
      }
      // Reached for a BFILE that has a value; a NULL one was already returned above.
      case Fetch::Bfile: return std::unexpected(std::string("BFILE values are not read"));
    }
    return out;
  }

 private:
  // Reads a whole large object into c.lob, a chunk at a time. Length, offset and progress count
  // characters for a CLOB and bytes for a BLOB. A CLOB of 1,500,000 characters takes two reads:
  // 1,048,576 from offset 1, then 451,424 from offset 1,048,577.
  std::expected<void, std::string> read_lob(ColumnBuffer& c, OCILobLocator* loc, bool characters) {
    c.lob.clear();
    oraub8 length = 0;
    if (sword s = oci_.LobGetLength2(svc_, err_, loc, &length); !ok(s)) return std::unexpected(error_text(oci_, err_, s));
    constexpr oraub8 kChunk = 1 << 20;  // characters or bytes per read
    std::vector<char> buf;
    // Large object offsets start at 1, not 0.
    oraub8 offset = 1;
    while (length > 0) {
      const oraub8 want = std::min(length, kChunk);
      // A character can take four bytes in UTF-8, so a full chunk of characters needs 4 MiB.
      buf.resize(static_cast<std::size_t>(characters ? want * 4 : want));
      // The amounts go in as the request and come back as what was read. For characters the byte
      // amount goes in as 0 and comes back as the size of the text in buf, which is what gets
      // appended.
      oraub8 bytes = characters ? 0 : want;
      oraub8 chars = characters ? want : 0;
      sword s = oci_.LobRead2(svc_, err_, loc, &bytes, &chars, offset, buf.data(), buf.size(), OCI_ONE_PIECE, nullptr,
                              nullptr, 0, c.form);
      if (!ok(s)) return std::unexpected(error_text(oci_, err_, s));
      c.lob.append(buf.data(), static_cast<std::size_t>(bytes));
      const oraub8 advanced = characters ? chars : bytes;
      // A read that succeeds without progress would otherwise repeat for ever.
      if (advanced == 0) break;
      offset += advanced;
      // Limited to what is left, since an unsigned length would wrap round instead of going below
      // zero.
      length -= std::min(length, advanced);
    }
    return {};
  }

  const Oci& oci_;
  OCISvcCtx* svc_;
  OCIError* err_;
  std::vector<ColumnBuffer>& columns_;
  std::size_t slot_ = 0;
};

// Serves rows out of array fetches. It owns the column buffers and descriptors but not the
// statement, which the OciStatement releases, so that object has to outlive this one.
class OciResultSet final : public OracleResultSet {
 public:
  OciResultSet(const Oci& oci, OCISvcCtx* svc, OCIError* err, OCIStmt* stmt, std::vector<OracleColumn> columns,
               std::vector<ColumnBuffer> buffers, ub4 array)
      : oci_(oci),
        err_(err),
        stmt_(stmt),
        columns_(std::move(columns)),
        buffers_(std::move(buffers)),
        array_(array),
        row_(oci, svc, err, buffers_) {}
  ~OciResultSet() override {
    for (ColumnBuffer& c : buffers_) {
      // A descriptor has to be freed as the type it was allocated with, the same choice query()
      // makes. Columns fetched into plain data have no descriptors, and the loop passes over them.
      const ub4 type = c.fetch == Fetch::DateTime ? OCI_DTYPE_TIMESTAMP : OCI_DTYPE_LOB;
      for (void* d : c.descriptors)
        if (d != nullptr) oci_.DescriptorFree(d, type);
    }
  }

  const std::vector<OracleColumn>& columns() const override { return columns_; }

  // Moves to the next slot while the fetched batch lasts, then fetches another. With 5000 slots
  // and 12,000 rows, the fetches bring 5000, 5000 and 2000 rows.
  std::expected<bool, std::string> next() override {
    if (++slot_ < fetched_) {
      row_.at(slot_);
      return true;
    }
    if (done_) return false;
    sword s = oci_.StmtFetch2(stmt_, err_, array_, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
    // OCI_NO_DATA may arrive together with a last, partly filled batch. Those rows are still
    // served, and done_ then stops the call after them from fetching again.
    if (!ok(s) && s != OCI_NO_DATA) return std::unexpected(error_text(oci_, err_, s));
    ub4 rows = 0;
    // A short batch does not fill the array, so the row count has to be asked for; slots beyond it
    // hold stale values.
    oci_.AttrGet(stmt_, OCI_HTYPE_STMT, &rows, nullptr, OCI_ATTR_ROWS_FETCHED, err_);
    if (s == OCI_NO_DATA) done_ = true;
    fetched_ = rows;
    slot_ = 0;
    if (fetched_ == 0) {
      done_ = true;
      return false;
    }
    row_.at(0);
    return true;
  }

  OracleRow& row() override { return row_; }

 private:
  const Oci& oci_;
  OCIError* err_;
  OCIStmt* stmt_;
  std::vector<OracleColumn> columns_;
  std::vector<ColumnBuffer> buffers_;
  ub4 array_;
  // Holds a reference to buffers_, so it is declared after them and built from the member, not
  // from the constructor's argument, which has been moved from.
  OciRow row_;
  std::size_t fetched_ = 0, slot_ = 0;
  bool done_ = false;
};

// A prepared statement, released (back into the statement cache) when dropped.
class OciStatement final : public OracleStatement {
 public:
  OciStatement(const Oci& oci, OCISvcCtx* svc, OCIError* err, OCIStmt* stmt, OracleFetchOptions options)
      : oci_(oci), svc_(svc), err_(err), stmt_(stmt), options_(options) {}
  ~OciStatement() override { oci_.StmtRelease(stmt_, err_, nullptr, 0, OCI_DEFAULT); }

  // Executes the statement, describes its columns, picks a buffer for each, and defines arrays for
  // the client to fetch into. No rows are fetched here; the first next() does that. The columns
  // have to be measured before the arrays are made, because the rows per fetch depend on the width
  // of a whole row.
  std::expected<std::unique_ptr<OracleResultSet>, std::string> query() override {
    ub4 prefetch = options_.prefetch;
    // Set before the execute, which is when the client may already bring rows over.
    oci_.AttrSet(stmt_, OCI_HTYPE_STMT, &prefetch, 0, OCI_ATTR_PREFETCH_ROWS, err_);
    ub2 type = 0;
    oci_.AttrGet(stmt_, OCI_HTYPE_STMT, &type, nullptr, OCI_ATTR_STMT_TYPE, err_);
    // A SELECT runs with 0 iterations, because any other count would fetch rows at once and
    // nothing is defined yet to receive them. Other statements need 1 to take effect.
    if (sword s = oci_.StmtExecute(svc_, stmt_, err_, type == OCI_STMT_SELECT ? 0 : 1, 0, nullptr, nullptr, OCI_DEFAULT);
        !ok(s))
      return std::unexpected(error_text(oci_, err_, s));
    ub4 count = 0;
    oci_.AttrGet(stmt_, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_PARAM_COUNT, err_);
    std::vector<OracleColumn> columns;
    std::vector<ColumnBuffer> buffers(count);
    std::size_t row_bytes = 0;
    // Parameter positions count from 1, while the buffers count from 0.
    for (ub4 i = 1; i <= count; ++i) {
      void* param = nullptr;
      if (sword s = oci_.ParamGet(stmt_, OCI_HTYPE_STMT, err_, &param, i); !ok(s))
        return std::unexpected(error_text(oci_, err_, s));
      ub2 dty = 0, size = 0, char_size = 0;
      sb2 precision = 0;
      sb1 scale = 0;
      ub1 nullable = 1, form = 0;
      oratext* name = nullptr;
      ub4 name_len = 0;
      oci_.AttrGet(param, OCI_DTYPE_PARAM, &dty, nullptr, OCI_ATTR_DATA_TYPE, err_);
      oci_.AttrGet(param, OCI_DTYPE_PARAM, &size, nullptr, OCI_ATTR_DATA_SIZE, err_);
      oci_.AttrGet(param, OCI_DTYPE_PARAM, &char_size, nullptr, OCI_ATTR_CHAR_SIZE, err_);
      oci_.AttrGet(param, OCI_DTYPE_PARAM, &precision, nullptr, OCI_ATTR_PRECISION, err_);
      oci_.AttrGet(param, OCI_DTYPE_PARAM, &scale, nullptr, OCI_ATTR_SCALE, err_);
      oci_.AttrGet(param, OCI_DTYPE_PARAM, &nullable, nullptr, OCI_ATTR_IS_NULL, err_);
      oci_.AttrGet(param, OCI_DTYPE_PARAM, &form, nullptr, OCI_ATTR_CHARSET_FORM, err_);
      oci_.AttrGet(param, OCI_DTYPE_PARAM, &name, &name_len, OCI_ATTR_NAME, err_);
      oci_.DescriptorFree(param, OCI_DTYPE_PARAM);

      OracleColumn col;
      col.name = name != nullptr ? std::string(reinterpret_cast<const char*>(name), name_len) : std::string();
      col.type = type_of(dty, precision, scale, form);
      col.precision = precision;
      col.scale = scale;
      col.nullable = nullable != 0;
      ColumnBuffer& b = buffers[i - 1];
      // Lengths come back as 16-bit counts, so no text slot is wider than 65535 bytes; a
      // longer value is reported as truncated, never cut silently.
      switch (col.type) {
        // Numbers travel as text because a NUMBER can hold up to 38 digits or more, and a double
        // keeps only about 15 to 17. The session setting made in logon() fixes the decimal point
        // they are written with.
        case OracleType::Number:
        case OracleType::Float: b = ColumnBuffer{Fetch::Number, SQLT_CHR, 64}; break;
        case OracleType::BinaryFloat: b = ColumnBuffer{Fetch::Float32, SQLT_BFLOAT, 4}; break;
        case OracleType::BinaryDouble: b = ColumnBuffer{Fetch::Float64, SQLT_BDOUBLE, 8}; break;
        // Both are fetched through timestamp descriptors, so cell() decodes them in one way and
        // does not depend on the session's date format. The slot is as wide as a pointer because
        // the client receives an array of descriptor pointers.
        case OracleType::Date:
        case OracleType::Timestamp: b = ColumnBuffer{Fetch::DateTime, SQLT_TIMESTAMP, sizeof(void*)}; break;
        // At least one byte, so that a described size of 0 still gives a slot of real width.
        case OracleType::Raw: b = ColumnBuffer{Fetch::Bytes, SQLT_BIN, std::max<sb4>(size, 1)}; break;
        case OracleType::LongRaw: b = ColumnBuffer{Fetch::Bytes, SQLT_LBI, 65535}; break;
        case OracleType::Long: b = ColumnBuffer{Fetch::Text, SQLT_CHR, 65535}; break;
        case OracleType::Clob:
        case OracleType::NClob: b = ColumnBuffer{Fetch::Clob, SQLT_CLOB, sizeof(void*)}; break;
        case OracleType::Blob: b = ColumnBuffer{Fetch::Blob, SQLT_BLOB, sizeof(void*)}; break;
        case OracleType::Bfile: b = ColumnBuffer{Fetch::Bfile, SQLT_BFILEE, sizeof(void*)}; break;
        case OracleType::Varchar2:
        case OracleType::NVarchar2:
        case OracleType::Char:
        case OracleType::NChar: {
          // Four bytes per character cover any UTF-8 text the column can hold.
          const sb4 chars = char_size > 0 ? char_size : size;
          // A column of 10 characters gets 40 bytes, one of 1 character gets the minimum of 16,
          // and one of 20,000 characters is held at 65535.
          b = ColumnBuffer{Fetch::Text, SQLT_CHR, std::clamp<sb4>(chars * 4, 16, 65535)};
          break;
        }
        // What has no fetch of its own, such as zoned timestamps, intervals and row ids, is
        // converted to text by the client. Text longer than 256 bytes fails in cell() as
        // truncated.
        default: b = ColumnBuffer{Fetch::Text, SQLT_CHR, 256}; break;
      }
      // Set after the switch, since the cases replace the whole buffer and would reset it.
      b.form = form == SQLCS_NCHAR ? SQLCS_NCHAR : SQLCS_IMPLICIT;
      // The value plus its indicator, length and code, 6 bytes together: a number column counts 70
      // bytes per row.
      row_bytes += static_cast<std::size_t>(b.width) + sizeof(sb2) + 2 * sizeof(ub2);
      columns.push_back(std::move(col));
    }
    // Rows per fetch: as asked, within 16 MiB of buffers.
    const std::size_t budget = std::size_t{16} << 20;
    // A row with a single 65,535 byte column costs 65,541 bytes, so 16,777,216 / 65,541 allows 255
    // rows per fetch even when 5000 are asked for. The lower bound of 1 keeps very wide rows, or
    // an array size of 0, from producing an empty fetch.
    const ub4 array = static_cast<ub4>(
        std::max<std::size_t>(1, std::min<std::size_t>(options_.array_size, budget / std::max<std::size_t>(row_bytes, 1))));
    for (ub4 i = 0; i < count; ++i) {
      ColumnBuffer& b = buffers[i];
      b.indicators.assign(array, 0);
      b.lengths.assign(array, 0);
      b.codes.assign(array, 0);
      void* value = nullptr;
      if (b.fetch == Fetch::DateTime || b.fetch == Fetch::Clob || b.fetch == Fetch::Blob || b.fetch == Fetch::Bfile) {
        const ub4 dtype = b.fetch == Fetch::DateTime ? OCI_DTYPE_TIMESTAMP : OCI_DTYPE_LOB;
        b.descriptors.assign(array, nullptr);
        // A descriptor per row slot, since one fetch fills a whole array of them.
        for (ub4 k = 0; k < array; ++k)
          if (sword s = oci_.DescriptorAlloc(oci_.env, &b.descriptors[k], dtype, 0, nullptr); !ok(s))
            return std::unexpected(std::string("OCI: a descriptor could not be allocated"));
        value = b.descriptors.data();
      } else {
        b.data.assign(static_cast<std::size_t>(b.width) * array, 0);
        value = b.data.data();
      }
      OCIDefine* define = nullptr;
      // The client keeps these addresses and writes through them on each later fetch.
      if (sword s = oci_.DefineByPos(stmt_, &define, err_, i + 1, value, b.width, b.dty, b.indicators.data(),
                                     b.lengths.data(), b.codes.data(), OCI_DEFAULT);
          !ok(s))
        return std::unexpected(error_text(oci_, err_, s));
    }
    // Moving the vectors hands over their storage without relocating it, so the addresses defined
    // above stay valid inside the result set.
    return std::make_unique<OciResultSet>(oci_, svc_, err_, stmt_, std::move(columns), std::move(buffers), array);
  }

 private:
  const Oci& oci_;
  OCISvcCtx* svc_;
  OCIError* err_;
  OCIStmt* stmt_;
  OracleFetchOptions options_;
};

// Collects rows for one prepared statement and sends them as an array execute. Rows wait in one
// flat list, so value c of row r stands at r * binds_ + c. Nothing is committed here; that is left
// to the session.
class OciInsertBatch final : public OracleInsertBatch {
 public:
  OciInsertBatch(const Oci& oci, OCISvcCtx* svc, OCIError* err, OCIStmt* stmt, std::size_t binds, std::size_t max_rows)
      : oci_(oci), svc_(svc), err_(err), stmt_(stmt), binds_(binds), max_rows_(std::max<std::size_t>(max_rows, 1)) {}
  // Rows still waiting are dropped, not sent, so the caller has to call send() after the last
  // append().
  ~OciInsertBatch() override { oci_.StmtRelease(stmt_, err_, nullptr, 0, OCI_DEFAULT); }

  std::expected<void, std::string> append(std::span<const std::optional<std::string>> values) override {
    // A row with fewer values than binds is filled up with NULLs, and surplus values are ignored,
    // which keeps the flat list in step.
    for (std::size_t i = 0; i < binds_; ++i) rows_.push_back(i < values.size() ? values[i] : std::nullopt);
    // The row that fills the batch triggers the send, so an error returned here may concern any
    // row in the batch. With max_rows 1000, that is the 1000th append.
    if (++count_ >= max_rows_) return send();
    return {};
  }

  std::expected<void, std::string> send() override {
    if (count_ == 0) return {};
    const std::size_t n = count_;
    std::vector<std::vector<char>> data(binds_);
    std::vector<std::vector<sb2>> indicators(binds_, std::vector<sb2>(n, 0));
    std::vector<std::vector<ub2>> lengths(binds_, std::vector<ub2>(n, 0));
    for (std::size_t c = 0; c < binds_; ++c) {
      // A column's slots are as wide as its longest value in this batch, and at least 1 byte so
      // that a column of NULLs still has a slot. For "a", NULL and "abcd" the width is 4 and the
      // third row starts at byte 8.
      std::size_t width = 1;
      for (std::size_t r = 0; r < n; ++r)
        if (const auto& v = rows_[r * binds_ + c]) width = std::max(width, v->size());
      // Lengths are passed as 16-bit counts, so a longer value is refused here, before the cast
      // below could cut its length.
      if (width > 65535) return std::unexpected("a value of " + std::to_string(width) + " bytes is longer than 65535");
      data[c].assign(width * n, 0);
      for (std::size_t r = 0; r < n; ++r) {
        const auto& v = rows_[r * binds_ + c];
        if (!v) {
          indicators[c][r] = kNullIndicator;
          continue;
        }
        std::memcpy(data[c].data() + width * r, v->data(), v->size());
        lengths[c][r] = static_cast<ub2>(v->size());
      }
      OCIBind* bind = nullptr;
      // Bound afresh for each send, because the arrays belong to this call and their widths
      // change. They have to live until the execute below has read them.
      if (sword s = oci_.BindByPos(stmt_, &bind, err_, static_cast<ub4>(c + 1), data[c].data(), static_cast<sb4>(width),
                                   SQLT_CHR, indicators[c].data(), lengths[c].data(), nullptr, 0, nullptr, OCI_DEFAULT);
          !ok(s))
        return std::unexpected(error_text(oci_, err_, s));
    }
    // The values are already copied into the bind arrays. Clearing before the execute means a
    // batch that fails is not sent again by the next append().
    rows_.clear();
    count_ = 0;
    // The iteration count is the number of rows, so the whole batch goes to the server in one
    // execute.
    if (sword s = oci_.StmtExecute(svc_, stmt_, err_, static_cast<ub4>(n), 0, nullptr, nullptr, OCI_DEFAULT); !ok(s))
      return std::unexpected(error_text(oci_, err_, s));
    return {};
  }

 private:
  const Oci& oci_;
  OCISvcCtx* svc_;
  OCIError* err_;
  OCIStmt* stmt_;
  std::size_t binds_, max_rows_;
  std::vector<std::optional<std::string>> rows_;
  std::size_t count_ = 0;
};

// A logged-on connection, owning its service context and error handle. The objects made by
// prepare() and prepare_batch() use both handles up to and including their destructors.
class OciSession final : public OracleSession {
 public:
  OciSession(const Oci& oci, OCIError* err, OCISvcCtx* svc) : oci_(oci), err_(err), svc_(svc) {}
  ~OciSession() override {
    // What the session did not commit is rolled back before it logs off: a failed or
    // cancelled write leaves the table as its last commit left it, whatever the server does
    // with a transaction still open at logoff.
    oci_.TransRollback(svc_, err_, OCI_DEFAULT);
    // The error handle is freed last, because the rollback and the logoff both use it.
    oci_.Logoff(svc_, err_);
    oci_.HandleFree(err_, OCI_HTYPE_ERROR);
  }

  // Runs a statement once with its binds as text, by position from 1. It does not commit, so
  // changes wait for commit() and are rolled back if the session ends first.
  std::expected<void, std::string> execute(std::string_view sql, std::span<const std::string> binds) override {
    auto stmt = prepare_raw(sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (std::size_t i = 0; i < binds.size(); ++i) {
      OCIBind* bind = nullptr;
      // The call takes a pointer to non-const data, but an input bind is only read. The strings
      // are bound in place, so they have to stay unchanged until the execute.
      if (sword s = oci_.BindByPos(*stmt, &bind, err_, static_cast<ub4>(i + 1), const_cast<char*>(binds[i].data()),
                                   static_cast<sb4>(binds[i].size()), SQLT_CHR, nullptr, nullptr, nullptr, 0, nullptr,
                                   OCI_DEFAULT);
          !ok(s)) {
        // The text is taken before the release, which uses the same error handle and could replace
        // the error.
        std::string why = error_text(oci_, err_, s);
        oci_.StmtRelease(*stmt, err_, nullptr, 0, OCI_DEFAULT);
        return std::unexpected(why);
      }
    }
    sword s = oci_.StmtExecute(svc_, *stmt, err_, 1, 0, nullptr, nullptr, OCI_DEFAULT);
    std::string why = ok(s) ? std::string() : error_text(oci_, err_, s);
    oci_.StmtRelease(*stmt, err_, nullptr, 0, OCI_DEFAULT);
    if (!ok(s)) return std::unexpected(why);
    return {};
  }

  std::expected<std::unique_ptr<OracleStatement>, std::string> prepare(std::string_view sql,
                                                                      const OracleFetchOptions& options) override {
    auto stmt = prepare_raw(sql);
    if (!stmt) return std::unexpected(stmt.error());
    // From here the OciStatement owns the handle and releases it in its destructor.
    return std::make_unique<OciStatement>(oci_, svc_, err_, *stmt, options);
  }

  std::expected<std::unique_ptr<OracleInsertBatch>, std::string> prepare_batch(std::string_view sql, std::size_t binds,
                                                                              std::size_t max_rows) override {
    auto stmt = prepare_raw(sql);
    if (!stmt) return std::unexpected(stmt.error());
    return std::make_unique<OciInsertBatch>(oci_, svc_, err_, *stmt, binds, max_rows);
  }

  std::expected<void, std::string> commit() override {
    if (sword s = oci_.TransCommit(svc_, err_, OCI_DEFAULT); !ok(s)) return std::unexpected(error_text(oci_, err_, s));
    return {};
  }

 private:
  // Prepares through the session's statement cache. The caller takes over the handle and has to
  // give it back with StmtRelease, on its error paths too.
  std::expected<OCIStmt*, std::string> prepare_raw(std::string_view sql) {
    OCIStmt* stmt = nullptr;
    if (sword s = oci_.StmtPrepare2(svc_, &stmt, err_, reinterpret_cast<const oratext*>(sql.data()),
                                    static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT);
        !ok(s))
      return std::unexpected(error_text(oci_, err_, s));
    return stmt;
  }

  const Oci& oci_;
  OCIError* err_;
  OCISvcCtx* svc_;
};

class OciClient final : public OracleClient {
 public:
  // Makes the error handle first, since the logon needs it to report a failure, then logs on with
  // a statement cache. On success both handles pass to the OciSession.
  std::expected<std::unique_ptr<OracleSession>, std::string> logon(const std::string& user, const std::string& password,
                                                                  const std::string& connect) override {
    auto oci = load_oci();
    if (!oci) return std::unexpected(oci.error());
    const Oci& o = **oci;
    void* err = nullptr;
    if (!ok(o.HandleAlloc(o.env, &err, OCI_HTYPE_ERROR, 0, nullptr)) || err == nullptr)
      return std::unexpected(std::string("OCI: an error handle could not be allocated"));
    auto* e = static_cast<OCIError*>(err);
    OCISvcCtx* svc = nullptr;
    sword s = o.Logon2(o.env, e, &svc, reinterpret_cast<const oratext*>(user.data()), static_cast<ub4>(user.size()),
                       reinterpret_cast<const oratext*>(password.data()), static_cast<ub4>(password.size()),
                       reinterpret_cast<const oratext*>(connect.data()), static_cast<ub4>(connect.size()),
                       OCI_LOGON2_STMTCACHE);
    if (!ok(s)) {
      // Read before the handle that holds it is freed.
      std::string why = error_text(o, e, s);
      o.HandleFree(err, OCI_HTYPE_ERROR);
      return std::unexpected(why);
    }
    // Owns both handles from here on, so its destructor takes care of the logoff and the freeing.
    auto session = std::make_unique<OciSession>(o, e, svc);
    // Numbers are fetched as text: with "." as their decimal point whatever the locale.
    (void)session->execute("ALTER SESSION SET NLS_NUMERIC_CHARACTERS = '.,'", {});
    return session;
  }
};

}  // namespace oci_binding

// One client for the whole process. It has no state of its own: the library and environment sit in
// load_oci(), so a missing library shows up at the first logon, not here.
std::shared_ptr<OracleClient> oci_oracle_client() {
  static std::shared_ptr<OracleClient> client = std::make_shared<oci_binding::OciClient>();
  return client;
}

}  // namespace sorbel
