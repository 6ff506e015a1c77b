// The unixODBC side of the ODBC bridge. Includes no engine header.

#include "odbc_bridge.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorbel {

// One environment handle and one connection handle per connection. do_connect creates it and
// do_disconnect frees it; connected records whether SQLDisconnect is due before the handles go.
struct OdbcConnection {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
};

// Owned by the caller of do_prepare until do_free_prepared. It can be executed many times, each
// time with new parameters.
struct OdbcPrepared {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
};

// An executed query and the memory its rows arrive in. In block mode the driver holds raw pointers
// into values, indicators and fetched, so the object stays at one heap address and these vectors
// are not resized after binding.
struct OdbcCursor {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  std::uint64_t batch = 1;
  bool row_mode = false;  // no bound buffers: every cell read with SQLGetData
  std::vector<OdbcColumnInfo> columns;
  // One buffer per column, with batch * (capacity + 1) units; row r starts at r * (capacity + 1).
  std::vector<std::vector<SQLWCHAR>> values;
  // One length per row and column: bytes without the NUL, or SQL_NULL_DATA.
  std::vector<std::vector<SQLLEN>> indicators;
  // Written by the driver on each block fetch, through SQL_ATTR_ROWS_FETCHED_PTR.
  SQLULEN fetched = 0;
  // Scratch buffer for SQLGetData, sized only in row mode.
  std::vector<SQLWCHAR> piece;
};

namespace {

// The widest value, in UTF-16 units, that gets a bound buffer. The memory is multiplied by the
// batch size, so one wider column switches the cursor to row mode.
constexpr std::uint32_t kCapacityCap = 65536;

// Decodes UTF-8 by hand and does not fail on malformed input. The lead byte gives the length, and
// each following byte adds six bits. A bad lead byte, or a sequence with a bad continuation byte,
// yields U+FFFD and moves on by one byte, so decoding picks up again at the next valid character.
std::u16string to_utf16(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1f; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0f; n = 3; }
    else if ((c >> 3) == 30) { cp = c & 0x07; n = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    // The text ends inside a character: a single U+FFFD stands for the rest.
    if (i + n > s.size()) { out.push_back(0xFFFD); break; }
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) { ok = false; break; }
      cp = (cp << 6) | (d & 0x3f);
    }
    if (!ok) { out.push_back(0xFFFD); ++i; continue; }
    i += n;
    if (cp >= 0x10000) {
      // Beyond U+FFFF a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its upper ten
      // bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Adds the closing NUL that the calls with SQL_NTS need to find the end. NULs inside the string
// are kept, which the attribute list of do_config_data_source can make use of.
std::vector<SQLWCHAR> to_sqlw(const std::string& s) {
  std::u16string u = to_utf16(s);
  std::vector<SQLWCHAR> out(u.begin(), u.end());
  out.push_back(0);
  return out;
}

// Writes one code point in one to four bytes. U+20AC falls in the three-byte range and becomes E2
// 82 AC.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Appends UTF-16 code units as UTF-8. Lenient: an unpaired surrogate becomes U+FFFD, unless
// `strict`, where it makes the call return false.
bool append_utf8(std::string& out, const SQLWCHAR* units, std::size_t n, bool strict = false) {
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = units[i];
    // Shortcut for ASCII, which needs no surrogate test.
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Reverses the split in to_utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra ++i skips the low half.
      char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      put_utf8(out, cp);
      ++i;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return false;
      u = 0xFFFD;
    }
    put_utf8(out, u);
  }
  return true;
}

std::string from_sqlw(const SQLWCHAR* units, std::size_t n) {
  std::string out;
  append_utf8(out, units, n);
  return out;
}

// A SQLSTATE as a message may carry it: five letters or digits as they are; a driver that fills
// the field with anything else (NUL bytes, control characters) has each such byte written as
// "\xHH", so that no message holds a byte a terminal or a log line would take for its own.
std::string printable_state(const SQLWCHAR* state) {
  std::string out;
  for (std::size_t i = 0; i < 5; ++i) {
    const SQLWCHAR u = state[i];
    const bool plain = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    if (plain) {
      out.push_back(static_cast<char>(u));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out.push_back(kHex[(u >> 4) & 0xF]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

// The first diagnostic record of a handle, in the form every ODBC message of the system uses.
std::string diag_text(const char* function, SQLSMALLINT type, SQLHANDLE handle) {
  // Has to run right after the failed call and before the handle is freed, because the next ODBC
  // call on the same handle replaces its diagnostic records.
  std::string text = std::string("ODBC emitted an error calling '") + function + "':\n";
  SQLWCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLWCHAR message[2048];
  SQLSMALLINT length = 0;
  // Without a handle there is nothing to ask, as when the environment could not be allocated; the
  // fixed text below is used then.
  SQLRETURN rc = handle == SQL_NULL_HANDLE
                     ? SQL_ERROR
                     : SQLGetDiagRecW(type, handle, 1, state, &native, message,
                                      static_cast<SQLSMALLINT>(sizeof message / sizeof message[0]), &length);
  if (!SQL_SUCCEEDED(rc)) return text + "State: HY000, Native error: 0, Message: the driver gave no diagnostic record";
  // The driver reports the full length even when it had to cut the message, so the length is held
  // to the 2047 units that fit before the NUL.
  std::size_t n = std::min<std::size_t>(std::max<SQLSMALLINT>(length, 0), sizeof message / sizeof message[0] - 1);
  std::string said = from_sqlw(message, n);
  // A NUL inside the driver's text would end the message wherever it is read as a C string.
  for (std::size_t at = said.find('\0'); at != std::string::npos; at = said.find('\0', at + 4))
    said.replace(at, 1, "\\x00");
  text += "State: " + printable_state(state) + ", Native error: " + std::to_string(native) + ", Message: " + said;
  return text;
}

// SQLSTATE of the first record, or an empty string when there is none. The message buffer may be
// tiny: a cut message still counts as success, and only the state is used.
std::string diag_state(SQLSMALLINT type, SQLHANDLE handle) {
  SQLWCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLWCHAR message[8];
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRecW(type, handle, 1, state, &native, message, 8, &length))) return {};
  return from_sqlw(state, 5);
}

// True when any diagnostic record of the statement has the state.
bool has_state(SQLHSTMT stmt, const char* wanted) {
  // Records are numbered from 1. The loop ends at the first number without a record, and after 63
  // records at the latest.
  for (SQLSMALLINT i = 1; i < 64; ++i) {
    SQLWCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLWCHAR message[8];
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(SQL_HANDLE_STMT, stmt, i, state, &native, message, 8, &length);
    if (rc == SQL_NO_DATA || !SQL_SUCCEEDED(rc)) return false;
    if (from_sqlw(state, 5) == wanted) return true;
  }
  return false;
}

// Takes the driver's pointers away before the handle goes: column buffers first, then the row
// counter. Callers delete the cursor that owns this memory only afterwards.
void free_stmt(SQLHSTMT stmt) {
  if (stmt == SQL_NULL_HSTMT) return;
  SQLFreeStmt(stmt, SQL_UNBIND);
  SQLSetStmtAttrW(stmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
  SQLCloseCursor(stmt);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

// Opens a connection in the order ODBC demands: environment, version, connection handle, connect.
// Each failure records its step and text first, then frees what exists so far and returns null. On
// success the caller owns the result and hands it to do_disconnect.
OdbcConnection* do_connect(const std::string& connection_string, long login_timeout_s, OdbcFailure* failure) {
  auto* c = new OdbcConnection;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c->env))) {
    failure->step = OdbcStep::Environment;
    failure->text = diag_text("SQLAllocHandle", SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    delete c;
    return nullptr;
  }
  // The version must be set before a connection handle can be allocated from the environment.
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(c->env, SQL_ATTR_ODBC_VERSION,
                                   reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(SQL_OV_ODBC3_80)), 0))) {
    failure->step = OdbcStep::Environment;
    failure->text = diag_text("SQLSetEnvAttr", SQL_HANDLE_ENV, c->env);
    SQLFreeHandle(SQL_HANDLE_ENV, c->env);
    delete c;
    return nullptr;
  }
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, c->env, &c->dbc))) {
    failure->step = OdbcStep::Connect;
    failure->text = diag_text("SQLAllocHandle", SQL_HANDLE_ENV, c->env);
    SQLFreeHandle(SQL_HANDLE_ENV, c->env);
    delete c;
    return nullptr;
  }
  // A driver that does not take a login time-out connects without one.
  if (login_timeout_s > 0)
    SQLSetConnectAttrW(c->dbc, SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(login_timeout_s)), 0);
  std::vector<SQLWCHAR> in = to_sqlw(connection_string);
  SQLWCHAR out[1024];
  SQLSMALLINT out_len = 0;
  // NOPROMPT makes an incomplete connection string fail instead of opening a dialog, which would
  // block an unattended run.
  SQLRETURN rc = SQLDriverConnectW(c->dbc, nullptr, in.data(), SQL_NTS, out, 1024, &out_len, SQL_DRIVER_NOPROMPT);
  // The completed connection string may hold the password: it is wiped, never returned.
  std::fill(std::begin(out), std::end(out), SQLWCHAR(0));
  std::fill(in.begin(), in.end(), SQLWCHAR(0));
  if (!SQL_SUCCEEDED(rc)) {
    failure->step = OdbcStep::Connect;
    failure->text = diag_text("SQLDriverConnect", SQL_HANDLE_DBC, c->dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, c->env);
    delete c;
    return nullptr;
  }
  c->connected = true;
  return c;
}

// Accepts null. The connection handle is freed before its environment, since ODBC refuses to free
// an environment that still has connections.
void do_disconnect(OdbcConnection* c) {
  if (!c) return;
  if (c->connected) {
    SQLRETURN rc = SQLDisconnect(c->dbc);
    // State 25000 means a transaction is still open, and the driver will not disconnect while it
    // is. It is rolled back, so uncommitted work is dropped, and the disconnect is tried once
    // more.
    if (!SQL_SUCCEEDED(rc) && diag_state(SQL_HANDLE_DBC, c->dbc) == "25000") {
      SQLEndTran(SQL_HANDLE_DBC, c->dbc, SQL_ROLLBACK);
      SQLDisconnect(c->dbc);
    }
  }
  if (c->dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
  if (c->env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, c->env);
  delete c;
}

// Runs one statement on a handle of its own and discards any result set.
bool do_execute(OdbcConnection* c, const std::string& sql, std::string* error) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &stmt))) {
    *error = diag_text("SQLAllocHandle", SQL_HANDLE_DBC, c->dbc);
    return false;
  }
  std::vector<SQLWCHAR> text = to_sqlw(sql);
  SQLRETURN rc = SQLExecDirectW(stmt, text.data(), SQL_NTS);
  // SQL_NO_DATA is what a DELETE or UPDATE that touches no row may return. Without this, clearing
  // an already empty table would count as a failure.
  bool ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
  if (!ok) *error = diag_text("SQLExecDirect", SQL_HANDLE_STMT, stmt);
  SQLFreeStmt(stmt, SQL_CLOSE);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return ok;
}

// ODBC has no call to begin a transaction: with autocommit off, the next statement opens one, and
// do_end_transaction closes it.
bool do_set_autocommit(OdbcConnection* c, bool on, std::string* error) {
  SQLRETURN rc = SQLSetConnectAttrW(
      c->dbc, SQL_ATTR_AUTOCOMMIT,
      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)), 0);
  if (SQL_SUCCEEDED(rc)) return true;
  *error = diag_text("SQLSetConnectAttr", SQL_HANDLE_DBC, c->dbc);
  return false;
}

// Commits or rolls back the work on the connection. Autocommit stays as it was, so after an end in
// manual mode the next statement opens a new transaction.
bool do_end_transaction(OdbcConnection* c, bool commit, std::string* error) {
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, c->dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
  if (SQL_SUCCEEDED(rc)) return true;
  *error = diag_text("SQLEndTran", SQL_HANDLE_DBC, c->dbc);
  return false;
}

// Returns a statement the caller must release with do_free_prepared, or null with the error text
// set.
OdbcPrepared* do_prepare(OdbcConnection* c, const std::string& sql, std::string* error) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &stmt))) {
    *error = diag_text("SQLAllocHandle", SQL_HANDLE_DBC, c->dbc);
    return nullptr;
  }
  std::vector<SQLWCHAR> text = to_sqlw(sql);
  if (!SQL_SUCCEEDED(SQLPrepareW(stmt, text.data(), SQL_NTS))) {
    *error = diag_text("SQLPrepare", SQL_HANDLE_STMT, stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return nullptr;
  }
  auto* p = new OdbcPrepared;
  p->stmt = stmt;
  return p;
}

// Binds one row of parameters and executes. Binding stores addresses, not values, so params and
// the local vectors below must stay in place until SQLExecute returns.
bool do_execute_prepared(OdbcPrepared* p, const std::vector<OdbcParam>& params, std::string* error) {
  SQLHSTMT stmt = p->stmt;
  // Bindings left from an earlier call point at vectors that no longer exist, so they are dropped
  // before new ones are made.
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);
  SQLSetStmtAttrW(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(1)), 0);
  // Sized in full up front: growing one of these inside the loop would move its elements away from
  // addresses already bound.
  std::vector<SQLLEN> ind(params.size());
  std::vector<unsigned char> bits(params.size());
  std::vector<SQLINTEGER> ints(params.size());
  std::vector<SQL_TIMESTAMP_STRUCT> stamps(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const OdbcParam& prm = params[i];
    // ODBC numbers parameters from 1.
    SQLUSMALLINT n = static_cast<SQLUSMALLINT>(i + 1);
    SQLSMALLINT c_type = SQL_C_WCHAR, sql_type = SQL_WVARCHAR, digits = 0;
    SQLULEN size = 1;
    SQLPOINTER value = nullptr;
    SQLLEN buffer_len = 0;
    switch (prm.kind) {
      case OdbcParamKind::Bit:
        bits[i] = prm.integer ? 1 : 0;
        c_type = SQL_C_BIT; sql_type = SQL_BIT; value = &bits[i];
        break;
      case OdbcParamKind::Integer:
        ints[i] = prm.integer;
        c_type = SQL_C_SLONG; sql_type = SQL_INTEGER; size = 10; value = &ints[i];
        break;
      case OdbcParamKind::Double:
        c_type = SQL_C_DOUBLE; sql_type = SQL_DOUBLE; size = 15;
        value = const_cast<double*>(&prm.real);
        break;
      case OdbcParamKind::Timestamp: {
        SQL_TIMESTAMP_STRUCT& t = stamps[i];
        t.year = static_cast<SQLSMALLINT>(prm.timestamp[0]);
        t.month = prm.timestamp[1]; t.day = prm.timestamp[2];
        t.hour = prm.timestamp[3]; t.minute = prm.timestamp[4]; t.second = prm.timestamp[5];
        // Timestamps are sent in whole seconds, which matches the size of 19 characters, as in
        // "2024-01-31 12:34:56".
        t.fraction = 0;
        c_type = SQL_C_TYPE_TIMESTAMP; sql_type = SQL_TYPE_TIMESTAMP; size = 19; value = &t;
        break;
      }
      case OdbcParamKind::Text: {
        std::size_t units = prm.text.size();
        // Text of more than 4000 units is declared as a long type; exactly 4000 is still a plain
        // one.
        sql_type = units > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        // A declared length of 0 is not valid for a character parameter, so empty text is declared
        // with 1. Its byte length stays 0, and an empty string is sent.
        size = std::max<std::size_t>(units, 1);
        value = const_cast<char16_t*>(prm.text.data());
        // Lengths are in bytes, the declared size in characters: "abc" has size 3 and 6 bytes.
        buffer_len = static_cast<SQLLEN>(units * 2);
        break;
      }
    }
    // The indicator alone makes a value NULL; the kind is still used, so that the driver knows the
    // parameter's type. For the fixed-size kinds the length is ignored.
    ind[i] = prm.null ? SQL_NULL_DATA : (prm.kind == OdbcParamKind::Text ? buffer_len : 0);
    SQLRETURN rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, c_type, sql_type, size, digits, value,
                                    buffer_len, &ind[i]);
    if (!SQL_SUCCEEDED(rc)) {
      *error = diag_text("SQLBindParameter", SQL_HANDLE_STMT, stmt);
      return false;
    }
  }
  SQLRETURN rc = SQLExecute(stmt);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    *error = diag_text("SQLExecute", SQL_HANDLE_STMT, stmt);
    return false;
  }
  SQLSMALLINT cols = 0;
  // A statement that returned rows leaves a cursor open, and the next SQLExecute on the handle
  // would be refused until it is closed.
  if (SQL_SUCCEEDED(SQLNumResultCols(stmt, &cols)) && cols > 0) SQLCloseCursor(stmt);
  return true;
}

void do_free_prepared(OdbcPrepared* p) {
  if (!p) return;
  free_stmt(p->stmt);
  delete p;
}

bool is_long_type(SQLLEN t) {
  return t == SQL_LONGVARCHAR || t == SQL_WLONGVARCHAR || t == SQL_LONGVARBINARY;
}

// The UTF-16 units one bound value of the column may need, before the cap; `failure` set on an
// ODBC failure.
bool column_capacity(SQLHSTMT stmt, SQLUSMALLINT col, SQLLEN display_fallback, OdbcColumnInfo& info,
                     OdbcFailure* failure) {
  // Reads one numeric attribute, or fills in the failure. A negative answer counts as 0, because
  // the callers convert to unsigned, where -1 would become a huge size.
  auto attr = [&](SQLUSMALLINT field, SQLLEN* out, OdbcStep step) {
    SQLLEN v = 0;
    if (!SQL_SUCCEEDED(SQLColAttributeW(stmt, col, field, nullptr, 0, nullptr, &v))) {
      failure->step = step;
      failure->column = col;
      failure->text = diag_text("SQLColAttribute", SQL_HANDLE_STMT, stmt);
      return false;
    }
    *out = v < 0 ? 0 : v;
    return true;
  };
  SQLLEN concise = 0;
  {
    // Read without the helper above, since many ODBC type codes are negative (SQL_BIGINT is -5)
    // and would be turned into 0.
    SQLLEN v = 0;
    if (!SQL_SUCCEEDED(SQLColAttributeW(stmt, col, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &v))) {
      failure->step = OdbcStep::ColumnType;
      failure->column = col;
      failure->text = diag_text("SQLColAttribute", SQL_HANDLE_STMT, stmt);
      return false;
    }
    concise = v;
  }
  SQLLEN display = 0;
  if (!attr(SQL_DESC_DISPLAY_SIZE, &display, OdbcStep::ColumnSize)) return false;
  (void)display_fallback;
  std::uint64_t estimate = 0;
  switch (concise) {
    case SQL_CHAR: case SQL_VARCHAR: case SQL_LONGVARCHAR:
    case SQL_WCHAR: case SQL_WVARCHAR: case SQL_WLONGVARCHAR:
      // The display size counts characters, and one outside the basic plane takes two UTF-16
      // units.
      estimate = 2ull * static_cast<std::uint64_t>(display);
      break;
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY: {
      SQLLEN octets = 0;
      if (!attr(SQL_DESC_OCTET_LENGTH, &octets, OdbcStep::ColumnSize)) return false;
      // Binary data converted to text arrives as two hex digits per byte.
      estimate = 2ull * static_cast<std::uint64_t>(octets);
      break;
    }
    case SQL_NUMERIC: case SQL_DECIMAL: {
      SQLLEN precision = 0, scale = 0;
      if (!attr(SQL_DESC_PRECISION, &precision, OdbcStep::ColumnSize)) return false;
      if (!attr(SQL_DESC_SCALE, &scale, OdbcStep::ColumnSize)) return false;
      if (scale > 32767) {
        failure->step = OdbcStep::ColumnSize;
        failure->column = col;
        failure->text = "the driver reports a scale of " + std::to_string(scale) + ", which is out of range";
        return false;
      }
      // Room for a sign and a decimal point: DECIMAL(10,2) needs 12 units, as in "-12345678.90".
      estimate = static_cast<std::uint64_t>(precision) + 2;
      break;
    }
    // The fixed sizes are those of the longest text of the type: "-2147483648" has 11 characters,
    // "-32768" has 6.
    case SQL_INTEGER: estimate = 11; break;
    case SQL_SMALLINT: estimate = 6; break;
    case SQL_BIGINT: estimate = 20; break;
    case SQL_TINYINT: estimate = 4; break;
    case SQL_BIT: estimate = 1; break;
    case SQL_REAL: estimate = 14; break;
    case SQL_FLOAT: case SQL_DOUBLE: estimate = 24; break;
    case SQL_TYPE_DATE: estimate = 10; break;
    case SQL_TYPE_TIME: case SQL_TYPE_TIMESTAMP: {
      SQLLEN precision = 0;
      if (!attr(SQL_DESC_PRECISION, &precision, OdbcStep::ColumnSize)) return false;
      if (precision > 32767) {
        failure->step = OdbcStep::ColumnSize;
        failure->column = col;
        failure->text = "the driver reports a time precision of " + std::to_string(precision) + ", which is out of range";
        return false;
      }
      // 8 for "12:34:56" and 19 with the date. A fraction adds the point and its digits, so a
      // timestamp with precision 6 needs 19 + 1 + 6 = 26.
      std::uint64_t base = concise == SQL_TYPE_TIME ? 8 : 19;
      estimate = precision > 0 ? base + 1 + static_cast<std::uint64_t>(precision) : base;
      break;
    }
    default:
      estimate = static_cast<std::uint64_t>(display);
      break;
  }
  // Where the type's own attributes gave nothing, the display size is the second try. If that is 0
  // as well, the size is unknown and the column is read in pieces.
  if (estimate == 0) estimate = display;
  // A long column, or one wider than a bound buffer may be, is read whole in pieces instead.
  info.piecewise = is_long_type(concise) || estimate == 0 || estimate > kCapacityCap;
  info.capacity = static_cast<std::uint32_t>(estimate == 0 ? kCapacityCap : std::min<std::uint64_t>(estimate, kCapacityCap));
  return true;
}

OdbcCursor* do_open_cursor(OdbcConnection* c, const std::string& query, std::uint64_t batch_size,
                           std::vector<OdbcColumnInfo>* columns, OdbcFailure* failure) {
  // Executes the query, describes its columns and picks one of two ways to read. Block mode binds
  // a buffer per column and fetches many rows at once; row mode binds nothing and reads cell by
  // cell. The caller owns the cursor and releases it with do_close_cursor.
  auto* cur = new OdbcCursor;
  // Single way out on failure: releases the statement and the cursor and returns null. The text
  // argument is built before the call, while the handle still has its diagnostics.
  auto fail = [&](OdbcStep step, std::uint16_t col, std::string text) -> OdbcCursor* {
    failure->step = step;
    failure->column = col;
    failure->text = std::move(text);
    free_stmt(cur->stmt);
    delete cur;
    return nullptr;
  };
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &cur->stmt)))
    return fail(OdbcStep::Execute, 0, diag_text("SQLAllocHandle", SQL_HANDLE_DBC, c->dbc));
  SQLHSTMT stmt = cur->stmt;
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);
  // HY092 says the driver does not know this attribute. Such a driver has one parameter set
  // anyway, so the error is passed over.
  if (!SQL_SUCCEEDED(SQLSetStmtAttrW(stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(1)), 0)) &&
      !has_state(stmt, "HY092"))
    return fail(OdbcStep::Execute, 0, diag_text("SQLSetStmtAttr", SQL_HANDLE_STMT, stmt));
  std::vector<SQLWCHAR> text = to_sqlw(query);
  SQLRETURN rc = SQLExecDirectW(stmt, text.data(), SQL_NTS);
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
    return fail(OdbcStep::Execute, 0, diag_text("SQLExecDirect", SQL_HANDLE_STMT, stmt));
  SQLSMALLINT count = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &count)))
    return fail(OdbcStep::ColumnCount, 0, diag_text("SQLNumResultCols", SQL_HANDLE_STMT, stmt));
  // The statement ran but produces no rows, as a DDL or an UPDATE would.
  if (count <= 0) return fail(OdbcStep::NoResultSet, 0, {});
  cur->columns.resize(static_cast<std::size_t>(count));
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
    OdbcColumnInfo& info = cur->columns[i - 1];
    SQLWCHAR name[1024];
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeColW(stmt, i, name, 1024, &name_len, &type, &size, &digits, &nullable)))
      return fail(OdbcStep::Describe, i, diag_text("SQLDescribeCol", SQL_HANDLE_STMT, stmt));
    std::size_t n = std::min<std::size_t>(std::max<SQLSMALLINT>(name_len, 0), 1023);
    // Strict conversion: a name with an unpaired surrogate is marked invalid and emptied, rather
    // than altered into one that no longer matches the column.
    info.name_valid = append_utf8(info.name, name, n, true);
    if (!info.name_valid) info.name.clear();
    info.sql_type = type;
    info.column_size = size;
    info.decimal_digits = digits;
    if (!column_capacity(stmt, i, 0, info, failure)) {
      OdbcFailure keep = *failure;
      return fail(keep.step, keep.column, keep.text);
    }
  }
  // One long column is enough to put the whole cursor in row mode, because SQLGetData together
  // with bound columns and row arrays is not supported by all drivers.
  cur->row_mode = std::any_of(cur->columns.begin(), cur->columns.end(), [](const OdbcColumnInfo& c) { return c.piecewise; });
  // A batch of 0 would fetch nothing and look like the end of the data.
  cur->batch = std::max<std::uint64_t>(batch_size, 1);
  if (!cur->row_mode) {
    SQLSetStmtAttrW(stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_BIND_BY_COLUMN)), 0);
    rc = SQLSetStmtAttrW(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(cur->batch)), 0);
    if (!SQL_SUCCEEDED(rc))
      return fail(OdbcStep::Bind, 0, diag_text("SQLSetStmtAttr", SQL_HANDLE_STMT, stmt));
    // 01S02 means the driver put another value in place of the requested one. The real size is
    // read back, since the buffers and the row arithmetic depend on it.
    if (rc == SQL_SUCCESS_WITH_INFO && has_state(stmt, "01S02")) {
      SQLULEN effective = 0;
      if (!SQL_SUCCEEDED(SQLGetStmtAttrW(stmt, SQL_ATTR_ROW_ARRAY_SIZE, &effective, 0, nullptr)))
        return fail(OdbcStep::Bind, 0, diag_text("SQLGetStmtAttr", SQL_HANDLE_STMT, stmt));
      // A smaller array is accepted; 0 or more rows than asked for is refused.
      if (effective == 0 || effective > cur->batch)
        return fail(OdbcStep::Bind, 0, "the driver changed the row-array size to " + std::to_string(effective));
      cur->batch = effective;
    }
    SQLSetStmtAttrW(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &cur->fetched, 0);
    cur->values.resize(cur->columns.size());
    cur->indicators.resize(cur->columns.size());
    for (std::size_t k = 0; k < cur->columns.size(); ++k) {
      // The extra unit per row holds the NUL. A batch of 5000 with an INTEGER column of capacity
      // 11 takes 5000 * 12 = 60000 units.
      std::uint64_t units = cur->batch * (static_cast<std::uint64_t>(cur->columns[k].capacity) + 1);
      try {
        cur->values[k].resize(units);
        cur->indicators[k].resize(cur->batch);
      } catch (const std::bad_alloc&) {
        return fail(OdbcStep::Alloc, 0, "could not allocate " + std::to_string(units) + " elements of 2 bytes");
      } catch (const std::length_error&) {
        return fail(OdbcStep::Alloc, 0, "could not allocate " + std::to_string(units) + " elements of 2 bytes");
      }
      // Bytes per row in this buffer. With column-wise binding it is also the driver's step from
      // one row to the next, so do_fetch must use the same capacity + 1.
      SQLLEN width = static_cast<SQLLEN>((cur->columns[k].capacity + 1) * 2);
      if (!SQL_SUCCEEDED(SQLBindCol(stmt, static_cast<SQLUSMALLINT>(k + 1), SQL_C_WCHAR, cur->values[k].data(),
                                    width, cur->indicators[k].data())))
        return fail(OdbcStep::Bind, 0, diag_text("SQLBindCol", SQL_HANDLE_STMT, stmt));
    }
  } else {
    cur->piece.resize(8192);
  }
  *columns = cur->columns;
  return cur;
}

// Reads one cell of the current row whole, in pieces.
bool get_data_whole(OdbcCursor* cur, SQLUSMALLINT col, std::string& out, bool& null, OdbcFailure* failure) {
  out.clear();
  null = false;
  // Each SQLGetData call continues where the last one stopped, and its indicator gives the bytes
  // that were left before the call. With a piece of 8192 units, a value of 10000 units comes as
  // 8191 and then 1809.
  const SQLLEN piece_bytes = static_cast<SQLLEN>(cur->piece.size() * sizeof(SQLWCHAR));
  const std::size_t piece_units = cur->piece.size() - 1;  // one unit for the NUL
  for (;;) {
    SQLLEN ind = 0;
    SQLRETURN rc = SQLGetData(cur->stmt, col, SQL_C_WCHAR, cur->piece.data(), piece_bytes, &ind);
    // Nothing is left of this cell: what has been collected is the whole value.
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) {
      failure->step = OdbcStep::Fetch;
      failure->column = col;
      failure->text = diag_text("SQLGetData", SQL_HANDLE_STMT, cur->stmt);
      return false;
    }
    if (ind == SQL_NULL_DATA) {
      null = true;
      return true;
    }
    // Compared with >= because the NUL needs room too: 8191 units (16382 bytes) fit in the piece
    // of 16384 bytes, while 8192 units do not. SQL_NO_TOTAL means the driver cannot tell how much
    // is left.
    bool more = rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind >= piece_bytes);
    if (ind != SQL_NO_TOTAL && ind < 0) {
      failure->step = OdbcStep::Fetch;
      failure->column = col;
      failure->text = "the driver returned the length indicator " + std::to_string(ind);
      return false;
    }
    // When more follows, the piece is full up to its NUL; otherwise the indicator gives the length
    // of the last part.
    std::size_t units = more ? piece_units : std::min<std::size_t>(static_cast<std::size_t>(ind) / 2, piece_units);
    append_utf8(out, cur->piece.data(), units);
    if (!more) return true;
  }
}

// Fills the batch with up to cur->batch rows, cell k of row r at r * ncols + k. Success with 0
// rows means the end of the data.
bool do_fetch(OdbcCursor* cur, OdbcBatch* batch, OdbcFailure* failure) {
  const std::size_t ncols = cur->columns.size();
  batch->rows = 0;
  if (cur->row_mode) {
    // The arrays only grow, so strings keep their memory between batches. They may therefore hold
    // old cells past the end, and batch->rows alone tells how many rows count.
    if (batch->cells.size() < cur->batch * ncols) {
      batch->cells.resize(cur->batch * ncols);
      batch->nulls.resize(cur->batch * ncols);
    }
    while (batch->rows < cur->batch) {
      SQLRETURN rc = SQLFetch(cur->stmt);
      // The end may come in the middle of a batch; the rows counted so far are still delivered.
      if (rc == SQL_NO_DATA) return true;
      if (!SQL_SUCCEEDED(rc)) {
        failure->step = OdbcStep::Fetch;
        failure->text = diag_text("SQLFetch", SQL_HANDLE_STMT, cur->stmt);
        return false;
      }
      std::size_t base = batch->rows * ncols;
      for (std::size_t k = 0; k < ncols; ++k) {
        bool null = false;
        if (!get_data_whole(cur, static_cast<SQLUSMALLINT>(k + 1), batch->cells[base + k], null, failure)) return false;
        batch->nulls[base + k] = null ? 1 : 0;
      }
      ++batch->rows;
    }
    return true;
  }
  // Cleared first, so that a count from the previous block cannot be taken for this one.
  cur->fetched = 0;
  SQLRETURN rc = SQLFetch(cur->stmt);
  if (rc == SQL_NO_DATA) return true;
  if (!SQL_SUCCEEDED(rc)) {
    failure->step = OdbcStep::Fetch;
    failure->text = diag_text("SQLFetch", SQL_HANDLE_STMT, cur->stmt);
    return false;
  }
  std::size_t rows = std::min<std::size_t>(cur->fetched, cur->batch);
  if (batch->cells.size() < rows * ncols) {
    batch->cells.resize(rows * ncols);
    batch->nulls.resize(rows * ncols);
  }
  for (std::size_t k = 0; k < ncols; ++k) {
    const std::uint32_t cap = cur->columns[k].capacity;
    // In bytes, like the indicators, and without the NUL: a capacity of 11 allows 22.
    const SQLLEN limit = static_cast<SQLLEN>(cap) * 2;
    const SQLWCHAR* values = cur->values[k].data();
    const SQLLEN* ind = cur->indicators[k].data();
    for (std::size_t r = 0; r < rows; ++r) {
      std::string& cell = batch->cells[r * ncols + k];
      cell.clear();
      SQLLEN n = ind[r];
      if (n == SQL_NULL_DATA) {
        batch->nulls[r * ncols + k] = 1;
        continue;
      }
      batch->nulls[r * ncols + k] = 0;
      // A value beyond its buffer is never landed cut.
      if (n == SQL_NO_TOTAL || n > limit) {
        failure->step = OdbcStep::Cut;
        failure->column = static_cast<std::uint16_t>(k + 1);
        failure->text = "holds a value longer than the " + std::to_string(cap) +
                        " characters its driver announced for it";
        return false;
      }
      if (n < 0) {
        failure->step = OdbcStep::Fetch;
        failure->text = "the driver returned the length indicator " + std::to_string(n);
        return false;
      }
      append_utf8(cell, values + r * (static_cast<std::size_t>(cap) + 1), static_cast<std::size_t>(n) / 2);
    }
  }
  if (rc == SQL_SUCCESS_WITH_INFO && has_state(cur->stmt, "01004")) {
    // Truncation reported without an indicator that shows it.
    failure->step = OdbcStep::Cut;
    failure->column = 0;
    failure->text = "the driver cut a value to its buffer (SQLSTATE 01004)";
    return false;
  }
  // Set last, so a failure while converting a block leaves the count at 0.
  batch->rows = rows;
  return true;
}

// Accepts null. The statement goes first, since it still points into the cursor's buffers.
void do_close_cursor(OdbcCursor* cur) {
  if (!cur) return;
  free_stmt(cur->stmt);
  delete cur;
}

// Returns 0 on success, 1 when the installer library or one of its functions is not found (reason
// then names it), and 2 when the installer refused (reason holds its message, or is empty if it
// gave none).
int do_config_data_source(const std::string& driver, const std::string& attributes, std::string* reason) {
  // Loaded at run time, so connections work on machines without the installer library. The second
  // name is tried when the versioned one is not found.
  void* lib = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = dlopen("libodbcinst.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    *reason = "libodbcinst.so.2";
    return 1;
  }
  // The installer's UTF-16 entry points, as unixODBC exports them.
  using ConfigFn = int (*)(void*, unsigned short, const SQLWCHAR*, const SQLWCHAR*);
  using ErrorFn = SQLRETURN (*)(unsigned short, DWORD*, SQLWCHAR*, unsigned short, unsigned short*);
  auto config = reinterpret_cast<ConfigFn>(dlsym(lib, "SQLConfigDataSourceW"));
  auto installer_error = reinterpret_cast<ErrorFn>(dlsym(lib, "SQLInstallerErrorW"));
  if (!config || !installer_error) {
    *reason = !config ? "SQLConfigDataSourceW" : "SQLInstallerErrorW";
    dlclose(lib);
    return 1;
  }
  std::vector<SQLWCHAR> attrs = to_sqlw(attributes);
  attrs.push_back(0);  // the list ends with two NULs
  std::vector<SQLWCHAR> drv = to_sqlw(driver);
  constexpr unsigned short kAddDataSource = 1;
  int ok = config(nullptr, kAddDataSource, drv.data(), attrs.data());
  if (ok) {
    dlclose(lib);
    return 0;
  }
  DWORD code = 0;
  // Zeroed, so that a call that delivers no message leaves an empty text and not stray memory.
  SQLWCHAR message[512] = {0};
  unsigned short length = 0;
  // Must run before dlclose, both because the function lives in the library and because the
  // library holds the error list. Installer errors are numbered from 1.
  SQLRETURN rc = installer_error(1, &code, message, 512, &length);
  reason->clear();
  if (rc >= 0) {
    std::size_t n = std::min<std::size_t>(length, 512);
    std::size_t real = 0;
    while (real < n && message[real] != 0) ++real;
    *reason = from_sqlw(message, real);
  }
  dlclose(lib);
  return 2;
}

}  // namespace
}  // namespace sorbel

// The one exported entry point: the functions above have internal linkage and are reached through
// this table. It has C linkage, so it can be looked up by its plain name, and returns an untyped
// pointer that the caller must cast to OdbcBridge.
extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_odbc() {
  // Filled by position, so the entries must keep the order of the members of OdbcBridge. Being
  // static, the table stays valid for as long as this code is loaded.
  static const sorbel::OdbcBridge table{
      &sorbel::do_connect,      &sorbel::do_disconnect,     &sorbel::do_execute,
      &sorbel::do_set_autocommit, &sorbel::do_end_transaction, &sorbel::do_prepare,
      &sorbel::do_execute_prepared, &sorbel::do_free_prepared, &sorbel::do_open_cursor,
      &sorbel::do_fetch,        &sorbel::do_close_cursor,   &sorbel::do_config_data_source};
  return &table;
}
