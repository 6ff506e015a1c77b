#include "console/server/request_origin.h"

#include "engine/base/text.h"

namespace sorbel {

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string host_of(std::string_view value) {
  value = trim_view(value);
  if (value.starts_with("http://"))
    value.remove_prefix(7);
  else if (value.starts_with("https://"))
    value.remove_prefix(8);
  value = value.substr(0, value.find('/'));
  if (value.starts_with('[')) {
    value.remove_prefix(1);
    return std::string(value.substr(0, value.find(']')));
  }
  return std::string(value.substr(0, value.find(':')));
}

bool origin_allowed(const ConsoleRequest& request, std::string_view bind_host) {
  // "--host [::1]" binds the IPv6 loopback exactly as "::1" does; read as written it would not
  // be a loopback name and the Host check below would be skipped for a loopback-bound server.
  if (bind_host.size() >= 2 && bind_host.front() == '[' && bind_host.back() == ']')
    bind_host = bind_host.substr(1, bind_host.size() - 2);
  if (is_loopback_host(bind_host) && request.host && !is_loopback_host(host_of(*request.host)))
    return false;
  if (!request.origin) return true;
  const std::string origin = host_of(*request.origin);
  if (is_loopback_host(origin)) return true;
  if (request.host && origin == host_of(*request.host)) return true;
  return origin == bind_host;
}

}  // namespace sorbel
