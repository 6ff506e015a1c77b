// A preloaded library for tests that must prove a program reaches nothing beyond this machine:
// every connect() to an address that is not loopback (nor a local socket) and every name lookup
// of a host other than a loopback one is refused and recorded, one line each, in the file that
// SORBEL_TEST_CONNECT_LOG names. Children inherit LD_PRELOAD and the variable, so the runner,
// its DuckDB programs and helpers are all watched.
//
// The lookup is caught as well as the connect: glibc's resolver reaches its name server through
// its own internal connect, which a preloaded symbol does not replace, and every download starts
// with a lookup.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void record(const char* what, const char* target) {
  const char* file = getenv("SORBEL_TEST_CONNECT_LOG");
  if (file == nullptr || *file == '\0') return;
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[512];
  int n = snprintf(line, sizeof line, "%s %s pid %d\n", what, target, static_cast<int>(getpid()));
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1));
  close(fd);
}

int loopback_address(const struct sockaddr* addr) {
  if (addr == nullptr) return 1;
  switch (addr->sa_family) {
    case AF_UNIX:
    case AF_UNSPEC:
      return 1;
    case AF_INET: {
      const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(addr);
      return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    case AF_INET6: {
      const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return 1;
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
      return 0;
    }
    default:
      return 0;
  }
}

void describe(const struct sockaddr* addr, char* out, size_t size) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (addr->sa_family == AF_INET) {
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr->sa_family == AF_INET6) {
    const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  snprintf(out, size, "%s port %u (family %d)", host, port, static_cast<int>(addr->sa_family));
}

}  // namespace

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  using Connect = int (*)(int, const struct sockaddr*, socklen_t);
  static Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  if (!loopback_address(addr)) {
    char target[160];
    describe(addr, target, sizeof target);
    record("connect", target);
    errno = ECONNREFUSED;
    return -1;
  }
  return real(fd, addr, len);
}

namespace {

int loopback_name(const char* node) {
  if (node == nullptr) return 1;
  if (strcasecmp(node, "localhost") == 0 || strcasecmp(node, "localhost.localdomain") == 0 ||
      strcasecmp(node, "ip6-localhost") == 0)
    return 1;
  struct in_addr v4;
  if (inet_pton(AF_INET, node, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  struct in6_addr v6;
  if (inet_pton(AF_INET6, node, &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return 0;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Lookup real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (!loopback_name(node)) {
    record("lookup", node);
    return EAI_NONAME;
  }
  return real(node, service, hints, res);
}

extern "C" struct hostent* gethostbyname(const char* name) {
  using Lookup = struct hostent* (*)(const char*);
  static Lookup real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "gethostbyname"));
  if (!loopback_name(name)) {
    record("lookup", name);
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  return real(name);
}
