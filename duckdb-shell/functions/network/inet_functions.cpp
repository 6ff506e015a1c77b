#include "duckdb-shell/functions/network/inet_functions.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "duckdb-shell/functions/text_rows.h"

namespace sorbel {

namespace inet_detail {

int width(const InetValue& v) { return v.v6 ? 128 : 32; }
int size(const InetValue& v) { return v.v6 ? 16 : 4; }

// Sets every bit from `from` on (mask bits kept) to `on`.
InetValue with_host_bits(const InetValue& v, bool on) {
  InetValue out = v;
  for (int bit = v.mask; bit < width(v); ++bit) {
    const std::uint8_t m = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if (on) out.bytes[bit / 8] |= m;
    else out.bytes[bit / 8] &= static_cast<std::uint8_t>(~m);
  }
  return out;
}

enum class Part { Host, Family, Netmask, Network, Broadcast, Masklen };

template <Part part>
void run(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  for_each_text_row(input, output, [&](idx_t i, std::string_view text) {
    const std::optional<InetValue> v = parse_inet(text);
    if (!v) {
      duckdb_scalar_function_set_error(info, fmt::format("Conversion Error: Could not cast string \"{}\" to INET", text).c_str());
      return false;
    }
    std::string out;
    if constexpr (part == Part::Family) {
      static_cast<std::uint8_t*>(duckdb_vector_get_data(output))[i] = v->v6 ? 6 : 4;
      return true;
    } else if constexpr (part == Part::Masklen) {
      static_cast<std::int32_t*>(duckdb_vector_get_data(output))[i] = v->mask;
      return true;
    } else if constexpr (part == Part::Host) {
      InetValue full = *v;
      full.mask = width(full);
      out = inet_text(full);
    } else if constexpr (part == Part::Netmask) {
      out = inet_text(inet_netmask(*v));
    } else if constexpr (part == Part::Network) {
      out = inet_text(inet_network(*v));
    } else {
      out = inet_text(inet_broadcast(*v));
    }
    duckdb_vector_assign_string_element_len(output, i, out.data(), out.size());
    return true;
  });
}

bool add(duckdb_connection connection, const char* name, duckdb_type result, duckdb_scalar_function_t fn) {
  duckdb_scalar_function f = duckdb_create_scalar_function();
  duckdb_scalar_function_set_name(f, name);
  duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
  duckdb_logical_type out = duckdb_create_logical_type(result);
  duckdb_scalar_function_add_parameter(f, text);
  duckdb_scalar_function_set_return_type(f, out);
  duckdb_destroy_logical_type(&text);
  duckdb_destroy_logical_type(&out);
  duckdb_scalar_function_set_function(f, fn);
  const bool ok = duckdb_register_scalar_function(connection, f) == DuckDBSuccess;
  duckdb_destroy_scalar_function(&f);
  return ok;
}

}  // namespace inet_detail

using namespace inet_detail;

std::optional<InetValue> parse_inet(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 64) return std::nullopt;
  InetValue v;
  std::string address(text.substr(0, text.find('/')));
  v.v6 = address.find(':') != std::string::npos;
  if (inet_pton(v.v6 ? AF_INET6 : AF_INET, address.c_str(), v.bytes) != 1) return std::nullopt;
  v.mask = width(v);
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int mask = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      mask = mask * 10 + (c - '0');
    }
    if (mask > width(v)) return std::nullopt;
    v.mask = mask;
  }
  return v;
}

std::string inet_text(const InetValue& v) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v.v6 ? AF_INET6 : AF_INET, v.bytes, buf, sizeof buf);
  std::string out = buf;
  if (v.mask != width(v)) out += fmt::format("/{}", v.mask);
  return out;
}

InetValue inet_netmask(const InetValue& v) {
  InetValue out = v;
  std::memset(out.bytes, 0xff, static_cast<std::size_t>(size(v)));
  return with_host_bits(out, false);
}

InetValue inet_network(const InetValue& v) { return with_host_bits(v, false); }
InetValue inet_broadcast(const InetValue& v) { return with_host_bits(v, true); }

bool register_inet_functions(duckdb_connection connection) {
  bool ok = add(connection, "sorbel_inet_host", DUCKDB_TYPE_VARCHAR, run<Part::Host>);
  ok = add(connection, "sorbel_inet_family", DUCKDB_TYPE_UTINYINT, run<Part::Family>) && ok;
  ok = add(connection, "sorbel_inet_netmask", DUCKDB_TYPE_VARCHAR, run<Part::Netmask>) && ok;
  ok = add(connection, "sorbel_inet_network", DUCKDB_TYPE_VARCHAR, run<Part::Network>) && ok;
  ok = add(connection, "sorbel_inet_broadcast", DUCKDB_TYPE_VARCHAR, run<Part::Broadcast>) && ok;
  ok = add(connection, "sorbel_inet_masklen", DUCKDB_TYPE_INTEGER, run<Part::Masklen>) && ok;
  return ok;
}

}  // namespace sorbel
