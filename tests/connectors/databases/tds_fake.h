/*
 * Plays the server side of a TDS conversation on a loopback port, with one thread accepting
 * clients and one more per client. Each client thread runs serve, which reads a whole message,
 * picks the answer by packet type and sends it back before reading the next. Answers are built by
 * the put_ helpers, which append bytes to a string, and are cut into packets at the very end. The
 * recorded batches, logins and pre-logins are shared between those threads and the test, so mu_
 * guards them, while the stop flag and the attention count are atomic. Destruction stops and joins
 * the threads before any descriptor is closed.
 */
#pragma once
// A loopback TDS 7.4 server for the SQL Server stages' tests. No SQL Server can run here, so this
// fake stands in for one: it answers the pre-login (offering no encryption, so the TLS settings
// are checked only as the configuration handed to FreeTDS), reads the login (user, password,
// database), and answers every SQL batch from a script, recording each batch's text exactly.
// Replies are result sets of every column type the source reads, server errors, and done
// tokens with a row count. Attention requests (a client cancelling) are acknowledged.
//
// Only the token stream a client needs is produced: LOGINACK and ENVCHANGE after the login,
// COLMETADATA, ROW, ERROR and DONE after a batch, in packets of at most 4,096 bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::testing_support {

// A new enumerator needs a branch in both put_type_info and put_value: the first announces the
// layout that the bytes of the second must follow.
enum class TdsType {
  Bit, TinyInt, SmallInt, Int, BigInt, Real, Float, Money, SmallMoney, Decimal, Guid,
  DateTime, SmallDateTime, DateTime2, Date, Time, DateTimeOffset, VarBinary, NVarChar, VarChar, Xml,
};

struct TdsFakeColumn {
  std::string name;
  TdsType type = TdsType::Int;
  int precision = 18;  // decimal
  int scale = 0;       // decimal; fraction digits of datetime2, time and datetimeoffset (0-7)
};

// One result set. Each row is a JSON array, one value per column, null for SQL NULL:
// Bit a boolean; integers and floats numbers; money a number; decimal the unscaled integer
// (12345 at scale 2 is 123.45); guid its text; the date and time types their text
// ("2024-05-01 10:00:00.997", "2024-05-01", "10:00:00.1234567", "2024-05-01 10:00:00+02:00",
// a datetimeoffset in its own local time); varbinary the bytes as a string; the character types
// and xml their UTF-8 text.
struct TdsFakeResultSet {
  std::vector<TdsFakeColumn> columns;
  // A row needs at least as many values as there are columns, in column order: row.at(i) throws on
  // a shorter one, and surplus values are ignored.
  std::vector<Json> rows;
};

struct TdsFakeError {
  int number = 50000;
  int severity = 16;
  std::string message;
};

// The answer to one batch: its result sets, then an error if any, then the final done token
// (with `affected` as its row count when there is no result set).
struct TdsReply {
  std::vector<TdsFakeResultSet> results;
  std::optional<TdsFakeError> error;
  // Sent only when there is neither a result set nor an error; with result sets, the number of
  // rows is the count.
  std::uint64_t affected = 0;
};

struct TdsFakeLogin {
  std::string user;
  std::string password;
  std::string database;
};

class TdsFake {
 public:
  using Script = std::function<TdsReply(const std::string& batch, std::size_t index)>;

  // `script` answers every batch (index counts the batches of all connections); without one,
  // each batch gets a bare done. `refuse_login`: the login gets error 18456 with this text.
  explicit TdsFake(Script script = {}, std::optional<std::string> refuse_login = std::nullopt)
      : script_(std::move(script)), refuse_login_(std::move(refuse_login)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testing_peers::loopback_address(0);
    // Port 0 lets the system choose a free port. If any step fails the constructor returns early,
    // leaving port() at 0 and no thread running.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Stored before the thread starts and not changed afterwards, so port() needs no lock.
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TdsFake() {
    // Must be set before the sockets are shut down: read_exact and the loops look at it to decide
    // whether to go on.
    stop_ = true;
    // Wakes a thread blocked in accept4, which then fails and ends accept_loop. The descriptor
    // itself stays open until the end.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    // Joined first, so that no client or connection thread can be added while the ones below are
    // being walked.
    if (accept_thread_.joinable()) accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    // Joined without holding mu_, because serve takes that lock to record what it read and could
    // otherwise never finish.
    for (std::thread& t : connection_threads_) t.join();
    // Closed after the joins: an earlier close could let the system reuse the number while a
    // thread still polls it.
    for (int c : clients_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is ruled out because the running threads hold this and the object owns the sockets.
  TdsFake(const TdsFake&) = delete;
  TdsFake& operator=(const TdsFake&) = delete;

  int port() const { return port_; }
  // Every batch's text, in arrival order.
  std::vector<std::string> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<TdsFakeLogin> logins() const {
    std::lock_guard lock(mu_);
    return logins_;
  }
  // The ENCRYPTION byte of every pre-login: 0 off, 1 on, 2 not supported, 3 required.
  std::vector<int> prelogin_encryption() const {
    std::lock_guard lock(mu_);
    return prelogins_;
  }
  int attentions() const { return attentions_.load(); }

 private:
  // ---- bytes ----

  static void put_u8(std::string& out, unsigned v) { out.push_back(static_cast<char>(v & 0xff)); }
  // Low byte first, as the token stream wants it. The packet header and the pre-login table are
  // big-endian and are therefore written byte by byte instead.
  static void put_u16(std::string& out, unsigned v) {
    put_u8(out, v);
    put_u8(out, v >> 8);
  }
  static void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, v & 0xffff);
    put_u16(out, v >> 16);
  }
  static void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
  }
  // Writes the low bytes of v, least significant first; bytes may be at most 8. Negative numbers
  // cast to unsigned keep their two's complement form, so -2 in two bytes is fe ff.
  static void put_uint(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) put_u8(out, static_cast<unsigned>(v >> (8 * i)));
  }
  // Does no bounds check: the caller must make sure that at + 1 lies inside s.
  static unsigned get_u16(std::string_view s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
  }

  static std::string utf16le(std::string_view utf8) {
    std::string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
      unsigned char c = static_cast<unsigned char>(utf8[i]);
      std::uint32_t cp = c;
      // The lead byte tells how many continuation bytes follow, and the mask below strips its
      // marker bits. For c3 a9, extra is 1, c3 & 1f is 3, and (3 << 6) | 29 gives U+00E9.
      int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
      if (extra > 0) cp = c & (0x3f >> extra);
      for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
      i += static_cast<std::size_t>(extra) + 1;
      // Code points above the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is
      // 0xf600, which splits into d83d and de00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        put_u16(out, 0xd800 + (cp >> 10));
        put_u16(out, 0xdc00 + (cp & 0x3ff));
      } else {
        put_u16(out, cp);
      }
    }
    return out;
  }
  static std::string utf8_of_utf16le(std::string_view bytes) {
    std::string out;
    // An odd byte at the end is ignored, since a unit takes two.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      std::uint32_t cp = get_u16(bytes, i);
      // Joins a surrogate pair when a second unit is present, and skips that unit. A high
      // surrogate at the very end has no partner and goes through the three-byte branch as it
      // stands.
      if (cp >= 0xd800 && cp < 0xdc00 && i + 3 < bytes.size()) {
        cp = 0x10000 + ((cp - 0xd800) << 10) + (get_u16(bytes, i + 2) - 0xdc00);
        i += 2;
      }
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      }
    }
    return out;
  }
  // The length prefix counts UTF-16 units, not bytes or characters, and has a single byte, so the
  // text may have at most 255 units.
  static void put_b_varchar(std::string& out, std::string_view utf8) {
    std::string wide = utf16le(utf8);
    put_u8(out, static_cast<unsigned>(wide.size() / 2));
    out += wide;
  }
  // Same as put_b_varchar with a two-byte count, for error messages that may pass 255 units.
  static void put_us_varchar(std::string& out, std::string_view utf8) {
    std::string wide = utf16le(utf8);
    put_u16(out, static_cast<unsigned>(wide.size() / 2));
    out += wide;
  }

  // ---- dates ----

  struct Moment {
    // Stays 0, meaning 0001-01-01, for a text that holds a time alone.
    std::int64_t days_since_0001 = 0;
    // The time of day as written, in local time; put_value subtracts the offset where the wire
    // wants UTC.
    std::int64_t time_100ns = 0;
    int offset_minutes = 0;
  };
  static std::int64_t days_from_civil(int y, unsigned m, unsigned d) {  // since 1970-01-01
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at its end.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01. For 2000-03-01 the era is 5 and doe is 0, so the result is 730485 - 719468 =
    // 11017.
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
  }
  // "YYYY-MM-DD", "HH:MM:SS[.f...]", "YYYY-MM-DD HH:MM:SS[.f...][+HH:MM]".
  static Moment parse_moment(std::string_view text) {
    Moment m;
    // std::stoi throws on text that is not a number, so the moments in a script must be well
    // formed.
    auto number = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(text.substr(at, n))); };
    std::size_t pos = 0;
    // A dash at index 4 marks a leading date; without it the text is tried as a time from index 0.
    if (text.size() >= 10 && text[4] == '-') {
      m.days_since_0001 = days_from_civil(number(0, 4), static_cast<unsigned>(number(5, 2)), static_cast<unsigned>(number(8, 2))) -
                          days_from_civil(1, 1, 1);
      pos = 10;
      if (pos < text.size() && text[pos] == ' ') ++pos;
    }
    if (pos + 8 <= text.size() && text[pos + 2] == ':') {
      std::int64_t seconds = number(pos, 2) * 3600 + number(pos + 3, 2) * 60 + number(pos + 6, 2);
      pos += 8;
      std::int64_t fraction = 0;
      int digits = 0;
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
          // Digits past the seventh are skipped without rounding, as 100 ns is the finest unit
          // kept.
          if (digits < 7) fraction = fraction * 10 + (text[pos] - '0'), ++digits;
          ++pos;
        }
      }
      // Pads to seven digits, so that .997 becomes 9970000 units of 100 ns.
      for (; digits < 7; ++digits) fraction *= 10;
      m.time_100ns = seconds * 10'000'000 + fraction;
    }
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      // Expects the colon form, reading hours and minutes at fixed places: -05:30 gives -330.
      int minutes = number(pos + 1, 2) * 60 + number(pos + 4, 2);
      m.offset_minutes = text[pos] == '-' ? -minutes : minutes;
    }
    return m;
  }
  // The width that holds a full day at the given scale: 8,640,000 hundredths fit in 3 bytes,
  // 864,000,000 units at scale 4 in 4 bytes, and 864,000,000,000 at scale 7 in 5.
  static int time_bytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }
  // Drops the digits below the scale without rounding: 9970000 at scale 3 is divided by ten four
  // times and gives 997.
  static std::uint64_t scaled_time(std::int64_t time_100ns, int scale) {
    std::int64_t v = time_100ns;
    for (int i = scale; i < 7; ++i) v /= 10;
    return static_cast<std::uint64_t>(v);
  }

  // ---- tokens ----

  static int decimal_bytes(int precision) { return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17; }

  // Five bytes long, a length that login_reply repeats in front of its copy.
  static void put_collation(std::string& out) {
    for (unsigned b : {0x09u, 0x04u, 0xd0u, 0x00u, 0x34u}) put_u8(out, b);  // Latin1_General, CI_AS
  }

  // Uses the nullable form of the types, in which a type byte is followed by a maximum length. One
  // code can thus serve several widths: 0x26 covers the four integer types and the length tells
  // them apart.
  static void put_type_info(std::string& out, const TdsFakeColumn& c) {
    switch (c.type) {
      case TdsType::Bit: put_u8(out, 0x68), put_u8(out, 1); break;
      case TdsType::TinyInt: put_u8(out, 0x26), put_u8(out, 1); break;
      case TdsType::SmallInt: put_u8(out, 0x26), put_u8(out, 2); break;
      case TdsType::Int: put_u8(out, 0x26), put_u8(out, 4); break;
      case TdsType::BigInt: put_u8(out, 0x26), put_u8(out, 8); break;
      case TdsType::Real: put_u8(out, 0x6d), put_u8(out, 4); break;
      case TdsType::Float: put_u8(out, 0x6d), put_u8(out, 8); break;
      case TdsType::Money: put_u8(out, 0x6e), put_u8(out, 8); break;
      case TdsType::SmallMoney: put_u8(out, 0x6e), put_u8(out, 4); break;
      case TdsType::Decimal:
        // The size counts the sign byte as well: precision 18 gives 9, one for the sign and eight
        // for the magnitude.
        put_u8(out, 0x6a), put_u8(out, static_cast<unsigned>(decimal_bytes(c.precision)));
        put_u8(out, static_cast<unsigned>(c.precision)), put_u8(out, static_cast<unsigned>(c.scale));
        break;
      case TdsType::Guid: put_u8(out, 0x24), put_u8(out, 16); break;
      case TdsType::DateTime: put_u8(out, 0x6f), put_u8(out, 8); break;
      case TdsType::SmallDateTime: put_u8(out, 0x6f), put_u8(out, 4); break;
      // The types with a scale send that in place of a length; Date has neither and is the type
      // byte alone.
      case TdsType::DateTime2: put_u8(out, 0x2a), put_u8(out, static_cast<unsigned>(c.scale)); break;
      case TdsType::Date: put_u8(out, 0x28); break;
      case TdsType::Time: put_u8(out, 0x29), put_u8(out, static_cast<unsigned>(c.scale)); break;
      case TdsType::DateTimeOffset: put_u8(out, 0x2b), put_u8(out, static_cast<unsigned>(c.scale)); break;
      case TdsType::VarBinary: put_u8(out, 0xa5), put_u16(out, 8000); break;
      // The limit is in bytes, so 8000 allows 4000 UTF-16 units. Character types also need the
      // collation after it.
      case TdsType::NVarChar: put_u8(out, 0xe7), put_u16(out, 8000), put_collation(out); break;
      case TdsType::VarChar: put_u8(out, 0xa7), put_u16(out, 8000), put_collation(out); break;
      // The zero says that no schema description follows.
      case TdsType::Xml: put_u8(out, 0xf1), put_u8(out, 0); break;
    }
  }

  static void put_value(std::string& out, const TdsFakeColumn& c, const Json& v) {
    const bool null = v.is_null();
    // Covers values sent as a length byte and little-endian data, where length 0 stands for NULL.
    // The bits argument is evaluated before the null test inside, so callers must supply a dummy
    // for null instead of calling get on it.
    auto fixed = [&](int n, std::uint64_t bits) {
      if (null) return put_u8(out, 0);
      put_u8(out, static_cast<unsigned>(n));
      put_uint(out, bits, n);
    };
    switch (c.type) {
      case TdsType::Bit: return fixed(1, !null && v.get<bool>() ? 1 : 0);
      case TdsType::TinyInt: return fixed(1, null ? 0 : static_cast<std::uint64_t>(v.get<std::int64_t>()));
      case TdsType::SmallInt: return fixed(2, null ? 0 : static_cast<std::uint64_t>(v.get<std::int64_t>()));
      case TdsType::Int: return fixed(4, null ? 0 : static_cast<std::uint64_t>(v.get<std::int64_t>()));
      case TdsType::BigInt: return fixed(8, null ? 0 : static_cast<std::uint64_t>(v.get<std::int64_t>()));
      case TdsType::Real: {
        float f = null ? 0.f : static_cast<float>(v.get<double>());
        std::uint32_t bits;
        // Copies the bit pattern, since a cast would convert the number to an integer.
        std::memcpy(&bits, &f, 4);
        return fixed(4, bits);
      }
      case TdsType::Float: {
        double d = null ? 0.0 : v.get<double>();
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return fixed(8, bits);
      }
      case TdsType::Money: {
        if (null) return put_u8(out, 0);
        // Money is a count of ten-thousandths, rounded here because a double such as 0.07 is not
        // exact.
        const std::int64_t units = std::llround(v.get<double>() * 10000);
        put_u8(out, 8);
        // The high half goes first, each half in little-endian order, which is why fixed cannot be
        // used. 1.5 is 15000, sent as 00 00 00 00 98 3a 00 00.
        put_u32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(units) >> 32));
        put_u32(out, static_cast<std::uint32_t>(units));
        return;
      }
      case TdsType::SmallMoney:
        return fixed(4, null ? 0 : static_cast<std::uint32_t>(std::lround(v.get<double>() * 10000)));
      case TdsType::Decimal: {
        if (null) return put_u8(out, 0);
        const std::int64_t unscaled = v.get<std::int64_t>();
        const int n = decimal_bytes(c.precision);
        put_u8(out, static_cast<unsigned>(n));
        put_u8(out, unscaled < 0 ? 0 : 1);  // 1: positive
        put_uint(out, static_cast<std::uint64_t>(unscaled < 0 ? -unscaled : unscaled), 8);
        for (int i = 9; i < n; ++i) put_u8(out, 0);
        return;
      }
      case TdsType::Guid: {
        if (null) return put_u8(out, 0);
        std::string hex;
        for (char ch : v.get<std::string>())
          if (ch != '-') hex.push_back(ch);
        auto byte = [&](int i) { return static_cast<unsigned>(std::stoul(hex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16)); };
        put_u8(out, 16);
        // The first three groups of the text are stored little-endian and the rest in order:
        // 00112233-4455-6677-8899... is sent as 33 22 11 00 55 44 77 66 88 99 and so on.
        for (int i : {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15}) put_u8(out, byte(i));
        return;
      }
      case TdsType::DateTime:
      case TdsType::SmallDateTime: {
        if (null) return put_u8(out, 0);
        const Moment m = parse_moment(v.get<std::string>());
        // Rebases the day count so that 1900-01-01 is 0. Earlier days are negative, which the
        // signed four-byte field of DateTime can carry.
        const std::int64_t days = m.days_since_0001 - (days_from_civil(1900, 1, 1) - days_from_civil(1, 1, 1));
        if (c.type == TdsType::SmallDateTime) {
          put_u8(out, 4);
          put_u16(out, static_cast<unsigned>(days));
          // Whole minutes, seconds being cut off: 600,000,000 units of 100 ns make one minute.
          put_u16(out, static_cast<unsigned>(m.time_100ns / 600'000'000));
        } else {
          put_u8(out, 8);
          put_u32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(days)));
          // Counts ticks of 1/300 second, the added half rounding to the nearest. For 10:00:00.997
          // the fraction makes 299.1 ticks, so 10,800,299 is sent.
          put_u32(out, static_cast<std::uint32_t>((m.time_100ns * 300 + 5'000'000) / 10'000'000));
        }
        return;
      }
      case TdsType::DateTime2:
      case TdsType::Date:
      case TdsType::Time:
      case TdsType::DateTimeOffset: {
        if (null) return put_u8(out, 0);
        Moment m = parse_moment(v.get<std::string>());
        if (c.type == TdsType::DateTimeOffset) {  // the wire carries UTC
          // Day and time are joined before the offset is taken off, so that the shift can cross
          // midnight: 2024-05-01 01:00 at +02:00 becomes 23:00 on 30 April.
          std::int64_t total = m.days_since_0001 * 864'000'000'000 + m.time_100ns - m.offset_minutes * 600'000'000LL;
          m.days_since_0001 = total / 864'000'000'000;
          m.time_100ns = total % 864'000'000'000;
        }
        const bool has_time = c.type != TdsType::Date;
        const bool has_date = c.type != TdsType::Time;
        const int tb = time_bytes(c.scale);
        // The length covers just the parts this type has. A datetimeoffset at scale 7 takes 5 + 3
        // + 2 = 10 bytes, in the order time, date, offset.
        put_u8(out, static_cast<unsigned>((has_time ? tb : 0) + (has_date ? 3 : 0) + (c.type == TdsType::DateTimeOffset ? 2 : 0)));
        if (has_time) put_uint(out, scaled_time(m.time_100ns, c.scale), tb);
        if (has_date) put_uint(out, static_cast<std::uint64_t>(m.days_since_0001), 3);
        // A negative offset travels in two's complement: -330 minutes is 0xfeb6.
        if (c.type == TdsType::DateTimeOffset) put_u16(out, static_cast<unsigned>(static_cast<std::uint16_t>(m.offset_minutes)));
        return;
      }
      case TdsType::VarBinary:
      case TdsType::NVarChar:
      case TdsType::VarChar: {
        // NULL needs its own marker here because length 0 is a valid empty string.
        if (null) return put_u16(out, 0xffff);
        const std::string& text = v.get_ref<const std::string&>();
        const std::string bytes = c.type == TdsType::NVarChar ? utf16le(text) : text;
        // Counts bytes after conversion, so "ab" has length 4 as NVarChar and 2 as VarChar.
        put_u16(out, static_cast<unsigned>(bytes.size()));
        out += bytes;
        return;
      }
      case TdsType::Xml: {
        // All ones in the length mark NULL, and neither chunk nor terminator follows.
        if (null) return put_u64(out, ~0ULL);
        const std::string bytes = utf16le(v.get<std::string>());
        // The total length comes first, then one chunk with its own length, then a zero-length
        // chunk that ends the value.
        put_u64(out, bytes.size());
        if (!bytes.empty()) {  // a chunk of length 0 is the terminator itself
          put_u32(out, static_cast<std::uint32_t>(bytes.size()));
          out += bytes;
        }
        put_u32(out, 0);
        return;
      }
    }
  }

  static void put_done(std::string& out, unsigned status, std::uint64_t rows) {
    put_u8(out, 0xfd);
    put_u16(out, status);
    put_u16(out, 0xc1);  // SELECT
    put_u64(out, rows);
  }

  static std::string reply_tokens(const TdsReply& reply) {
    // Status bits of the done token: more results follow, an error occurred, and the row count is
    // valid.
    constexpr unsigned kMore = 0x01, kError = 0x02, kCount = 0x10;
    std::string out;
    for (std::size_t r = 0; r < reply.results.size(); ++r) {
      const TdsFakeResultSet& set = reply.results[r];
      put_u8(out, 0x81);
      put_u16(out, static_cast<unsigned>(set.columns.size()));
      for (const TdsFakeColumn& c : set.columns) {
        put_u32(out, 0);       // user type
        put_u16(out, 0x0001);  // nullable
        put_type_info(out, c);
        put_b_varchar(out, c.name);
      }
      for (const Json& row : set.rows) {
        put_u8(out, 0xd1);
        for (std::size_t i = 0; i < set.columns.size(); ++i) put_value(out, set.columns[i], row.at(i));
      }
      // Just the last done token may lack the "more" bit, or the client would stop reading early
      // or wait for tokens that never come. With two sets and an error, both sets carry it and the
      // done after the error closes the reply.
      const bool last = r + 1 == reply.results.size() && !reply.error;
      put_done(out, kCount | (last ? 0 : kMore), set.rows.size());
    }
    if (reply.error) {
      // Built apart from out because the token states the body's length before the body itself.
      std::string body;
      put_u32(body, static_cast<std::uint32_t>(reply.error->number));
      put_u8(body, 1);  // state
      put_u8(body, static_cast<unsigned>(reply.error->severity));
      put_us_varchar(body, reply.error->message);
      put_b_varchar(body, "fake");
      put_b_varchar(body, "");
      put_u32(body, 1);  // line
      put_u8(out, 0xaa);
      put_u16(out, static_cast<unsigned>(body.size()));
      out += body;
      put_done(out, kError, 0);
    } else if (reply.results.empty()) {
      // Also the path of a default TdsReply, which is what a batch gets when no script is set: a
      // count of 0.
      put_done(out, kCount, reply.affected);
    }
    return out;
  }

  // The change type is followed by the new value and then the old one.
  static std::string env_change(unsigned type, std::string_view now, std::string_view before) {
    std::string body;
    put_u8(body, type);
    put_b_varchar(body, now);
    put_b_varchar(body, before);
    std::string out;
    put_u8(out, 0xe3);
    put_u16(out, static_cast<unsigned>(body.size()));
    return out + body;
  }

  std::string login_reply(const TdsFakeLogin& login) const {
    std::string out;
    if (refuse_login_) {
      std::string body;
      put_u32(body, 18456);
      put_u8(body, 1);
      put_u8(body, 14);
      put_us_varchar(body, *refuse_login_);
      put_b_varchar(body, "fake");
      put_b_varchar(body, "");
      put_u32(body, 1);
      put_u8(out, 0xaa);
      put_u16(out, static_cast<unsigned>(body.size()));
      out += body;
      put_done(out, 0x02, 0);
      return out;
    }
    // Announced only if the login named a database.
    if (!login.database.empty()) out += env_change(1, login.database, "master");
    {
      // Written by hand because a collation is raw bytes with a byte count, which put_b_varchar
      // would convert to UTF-16. The final zero is an empty old value.
      std::string body;
      put_u8(body, 7);  // SQL collation
      put_u8(body, 5);
      put_collation(body);
      put_u8(body, 0);
      put_u8(out, 0xe3);
      put_u16(out, static_cast<unsigned>(body.size()));
      out += body;
    }
    // Agrees with the packet limit in send_message; the two have to change together.
    out += env_change(4, "4096", "4096");
    std::string ack;
    put_u8(ack, 1);  // T-SQL
    // The protocol version of the login acknowledgement, most significant byte first.
    for (unsigned b : {0x74u, 0x00u, 0x00u, 0x04u}) put_u8(ack, b);
    put_b_varchar(ack, "Microsoft SQL Server");
    // The same version bytes that open the data of prelogin_reply.
    for (unsigned b : {15u, 0u, 0x07u, 0xd0u}) put_u8(ack, b);
    put_u8(out, 0xad);
    put_u16(out, static_cast<unsigned>(ack.size()));
    out += ack;
    put_done(out, 0, 0);
    return out;
  }

  // ---- the connection ----

  // Reads whole packets until the end of one message; false when the client went away.
  bool read_message(int fd, unsigned& type, std::string& payload) {
    payload.clear();
    while (true) {
      unsigned char header[8];
      if (!read_exact(fd, reinterpret_cast<char*>(header), 8)) return false;
      type = header[0];
      // Big-endian, and it includes the 8 header bytes; a smaller value is refused because the
      // subtraction below would wrap round.
      const std::size_t length = (static_cast<std::size_t>(header[2]) << 8) | header[3];
      if (length < 8) return false;
      std::string data(length - 8, '\0');
      if (!read_exact(fd, data.data(), data.size())) return false;
      payload += data;
      // The end-of-message bit. Until it is seen, further packets are appended to the same
      // payload.
      if (header[1] & 0x01) return true;
    }
  }
  bool read_exact(int fd, char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd, POLLIN, 0};
      // Waits at most 100 ms at a time, so that an idle connection notices stop_ soon.
      int ready = ::poll(&p, 1, 100);
      if (stop_) return false;
      // A timeout or an interrupted poll just tries again; a closed or failed connection is found
      // by recv below.
      if (ready <= 0) continue;
      ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static void send_message(int fd, unsigned type, std::string_view payload) {
    constexpr std::size_t kMaxData = 4096 - 8;
    std::size_t at = 0;
    unsigned char packet_id = 1;
    // Runs at least once, so that an empty payload still produces a packet with the end bit.
    do {
      // Leaves room for the header: a payload of 5000 bytes goes out as 4088 and then 912, the
      // second flagged as last.
      const std::size_t n = std::min(kMaxData, payload.size() - at);
      std::string packet;
      put_u8(packet, type);
      put_u8(packet, at + n == payload.size() ? 0x01 : 0x00);
      put_u8(packet, static_cast<unsigned>((n + 8) >> 8));
      put_u8(packet, static_cast<unsigned>((n + 8) & 0xff));
      put_u8(packet, 0), put_u8(packet, 51);  // SPID 51, big-endian
      put_u8(packet, packet_id++);
      put_u8(packet, 0);
      packet.append(payload.substr(at, n));
      std::size_t sent = 0;
      while (sent < packet.size()) {
        // May send a part, hence the loop. MSG_NOSIGNAL turns a vanished client into an error
        // return instead of a SIGPIPE that would end the test process.
        ssize_t w = ::send(fd, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
      }
      at += n;
    } while (at < payload.size());
  }

  static std::string prelogin_reply() {
    // VERSION, ENCRYPTION (not supported), INSTOPT, then the terminator; offsets from the start.
    std::string out;
    // Three table entries of five bytes and the terminator make 16, so the version data starts at
    // 16, the encryption byte at 22 and the last option at 23.
    const unsigned header = 3 * 5 + 1;
    for (auto [token, offset, length] : {std::tuple{0u, header, 6u}, std::tuple{1u, header + 6, 1u}, std::tuple{2u, header + 7, 1u}}) {
      put_u8(out, token);
      put_u8(out, offset >> 8), put_u8(out, offset & 0xff);
      put_u8(out, length >> 8), put_u8(out, length & 0xff);
    }
    put_u8(out, 0xff);
    for (unsigned b : {15u, 0u, 0x07u, 0xd0u, 0u, 0u}) put_u8(out, b);
    put_u8(out, 2);  // ENCRYPT_NOT_SUP
    put_u8(out, 0);
    return out;
  }

  // Walks the five-byte entries of token, offset and length up to the 0xff terminator. Gives -1
  // when the option is absent or its offset lies past the payload.
  static int encryption_option(std::string_view payload) {
    for (std::size_t at = 0; at + 5 <= payload.size() && static_cast<unsigned char>(payload[at]) != 0xff; at += 5) {
      const std::size_t offset = (static_cast<unsigned char>(payload[at + 1]) << 8) | static_cast<unsigned char>(payload[at + 2]);
      if (payload[at] == 1 && offset < payload.size()) return static_cast<unsigned char>(payload[offset]);
    }
    return -1;
  }

  static TdsFakeLogin parse_login(std::string_view payload) {
    TdsFakeLogin login;
    // A slot in the login holds an offset from the start of the payload and a length in UTF-16
    // units, hence the doubling. A slot or range outside the payload yields an empty string.
    auto field = [&](std::size_t at) {
      if (at + 4 > payload.size()) return std::string();
      const std::size_t offset = get_u16(payload, at);
      const std::size_t chars = get_u16(payload, at + 2);
      if (offset + chars * 2 > payload.size()) return std::string();
      return std::string(payload.substr(offset, chars * 2));
    };
    login.user = utf8_of_utf16le(field(40));
    std::string password = field(44);
    for (char& ch : password) {
      // Undoes the client's scrambling, which swaps the halves of a byte and then XORs it with a5.
      // The letter a, 61, arrives as b3; b3 ^ a5 is 16, and swapping gives 61 again. This works on
      // bytes and so must precede the UTF-16 conversion.
      unsigned b = static_cast<unsigned char>(ch) ^ 0xa5;
      ch = static_cast<char>(((b & 0x0f) << 4) | (b >> 4));
    }
    login.password = utf8_of_utf16le(password);
    login.database = utf8_of_utf16le(field(68));
    return login;
  }

  static std::string batch_text(std::string_view payload) {
    if (payload.size() >= 4) {
      // A batch can start with a header block whose first four bytes give its total length,
      // themselves included. Text without one is kept whole: SE at the start reads as 0x00450053,
      // far more than a short payload holds.
      const std::uint32_t headers = static_cast<std::uint32_t>(get_u16(payload, 0)) | (static_cast<std::uint32_t>(get_u16(payload, 2)) << 16);
      if (headers >= 4 && headers <= payload.size()) payload.remove_prefix(headers);
    }
    return utf8_of_utf16le(payload);
  }

  // Never closes fd, which stays in clients_ for the destructor. Locks are held just while
  // recording, not during sends.
  void serve(int fd) {
    unsigned type = 0;
    std::string payload;
    while (!stop_ && read_message(fd, type, payload)) {
      if (type == 0x12) {  // pre-login
        {
          std::lock_guard lock(mu_);
          prelogins_.push_back(encryption_option(payload));
        }
        send_message(fd, 0x04, prelogin_reply());
      } else if (type == 0x10) {  // login
        TdsFakeLogin login = parse_login(payload);
        {
          std::lock_guard lock(mu_);
          logins_.push_back(login);
        }
        send_message(fd, 0x04, login_reply(login));
        if (refuse_login_) return;
      } else if (type == 0x01) {  // SQL batch
        const std::string text = batch_text(payload);
        std::size_t index = 0;
        {
          std::lock_guard lock(mu_);
          // Taken under the same lock as the push, so the index given to the script is the batch's
          // position in batches().
          index = batches_.size();
          batches_.push_back(text);
        }
        TdsReply reply;
        // Called without mu_, so a script may use the accessors. Several connections can be in it
        // at once, and state it shares needs its own guard.
        if (script_) reply = script_(text, index);
        send_message(fd, 0x04, reply_tokens(reply));
      } else if (type == 0x06) {  // attention
        // Reached only after the reply to an earlier batch has been sent, since one thread serves
        // the connection in sequence.
        attentions_.fetch_add(1);
        std::string out;
        // The attention bit in the status tells the client that its cancel request was
        // acknowledged.
        put_done(out, 0x20, 0);
        send_message(fd, 0x04, out);
      } else {
        return;
      }
    }
  }

  void accept_loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Shutting down the listening socket in the destructor ends up here; an interrupted call is
      // simply repeated.
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Covers both lists, so that a descriptor and its thread are registered together.
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      connection_threads_.emplace_back([this, c] { serve(c); });
    }
  }

  // Set before any thread starts and not changed later, as is refuse_login_, so the threads read
  // both without a lock.
  Script script_;
  std::optional<std::string> refuse_login_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> attentions_{0};
  std::thread accept_thread_;
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  // Owns the accepted descriptors; entries stay after a client leaves, and the destructor closes
  // them.
  std::vector<int> clients_;
  std::vector<std::thread> connection_threads_;
  std::vector<std::string> batches_;
  std::vector<TdsFakeLogin> logins_;
  std::vector<int> prelogins_;
};

}  // namespace sorbel::testing_support
