/*
 * Runs one HTTP exchange, one SMTP send or one URL operation per call on libcurl, and hands these
 * functions out through the static table that sorbel_bridge_curl returns. A transfer builds its
 * own easy handle, sets the options, blocks in curl_easy_perform and translates libcurl's code
 * into plain outcome types. Meanwhile libcurl calls back into the HTTP callbacks, which reach the
 * caller's functions through an HttpState on the stack of http_transfer. What outlives a call is
 * libcurl's global initialisation and the Share objects, which callers create and free through the
 * table.
 */
#include "curl_bridge.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace sorbel {

namespace {

// Concurrent first calls wait here until the single initialisation is done. Left to itself,
// libcurl would initialise lazily in curl_easy_init, which is not thread-safe in every build.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
// Frees the whole list from its head, so a ListPtr must own the head and never a later node.
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Appends a line; a line libcurl could not copy is left out, as libcurl itself would.
void append_line(ListPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  // Appending to a non-empty list returns the same head. Without the release, reset would free the
  // list and then keep the dangling pointer. On failure the old list stays owned and intact.
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

// libcurl's text for `code`, followed by the error buffer's detail when it says more.
std::string failure_text(CURLcode code, const char* error_buffer) {
  // The buffer starts zeroed, so an empty detail means libcurl wrote none. "Timeout was reached"
  // with the detail "Operation timed out after 5001 milliseconds" gives both, joined by ": ".
  std::string message = curl_easy_strerror(code);
  std::string detail = error_buffer;
  if (!detail.empty() && detail != message) message += ": " + detail;
  return message;
}

// A share handle and one lock per kind of data it shares, as libcurl asks of its lock callbacks.
struct Share {
  CURLSH* handle = nullptr;
  // Indexed by curl_lock_data, whose values all lie below CURL_LOCK_DATA_LAST.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// The access kind is ignored, so shared readers exclude each other too. That is stricter than
// libcurl asks, and it suits the unlock callback, which is not told the kind.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

const char* version() {
  global_init();
  return curl_version_info(CURLVERSION_NOW)->version;
}

void* share_new() {
  global_init();
  // The Share lives on the heap because libcurl keeps its address as the callbacks' user data; it
  // must not move while the handle exists.
  auto share = std::make_unique<Share>();
  share->handle = curl_share_init();
  if (share->handle == nullptr) return nullptr;
  curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share.get());
  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return share.release();
}

void share_free(void* raw) {
  auto* share = static_cast<Share*>(raw);
  if (share == nullptr) return;
  // The handle goes first: its cleanup still calls the lock callbacks, which use the mutexes in
  // the Share. No transfer may still be using the share at this point.
  curl_share_cleanup(share->handle);
  delete share;
}

// What the callbacks get as user data. It points into the frame of http_transfer and is valid only
// while that call runs; the handle is there so that on_body can ask for the status.
struct HttpState {
  const CurlHttpTransfer* transfer = nullptr;
  CURL* handle = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<HttpState*>(user);
  // The data has no terminating zero, hence the view with a length. Returning anything but the
  // full byte count would fail the transfer.
  if (s->transfer->on_header) s->transfer->on_header(std::string_view(data, size * count));
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<HttpState*>(user);
  long status = 0;
  // The status line is parsed before any body arrives, so the caller can judge a piece by its
  // status, for example to keep only a short part of an error page.
  curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
  if (s->transfer->on_body && !s->transfer->on_body(status, std::string_view(data, size * count)))
    return 0;  // makes libcurl stop with a write error
  return size * count;
}

// A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK. `stopped` is called without
// a test because this callback is installed only when it is set.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpState*>(user)->transfer->stopped() ? 1 : 0;
}

// libcurl calls this after the connection and its TLS handshake, and also when a connection is
// reused, so a shared connection is checked again for each transfer. An abort is reported as
// AbortedByCallback, the same kind as a stop.
int on_connected(void* user, char* primary_ip, char*, int, int) {
  auto* s = static_cast<HttpState*>(user);
  if (primary_ip != nullptr && s->transfer->refuse_address(primary_ip)) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

// libcurl's sockets are made close-on-exec, as every descriptor of ours is: a program a step
// starts must not inherit the connections of the engine, nor keep them open after we close them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Name lookup and proxy failures count as Connect. A write error, which is what a false from
// on_body causes, has no case here and comes out as Other.
CurlFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return CurlFailure::None;
    case CURLE_ABORTED_BY_CALLBACK:
      return CurlFailure::AbortedByCallback;
    case CURLE_OPERATION_TIMEDOUT:
      return CurlFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return CurlFailure::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return CurlFailure::Tls;
    default:
      return CurlFailure::Other;
  }
}

// TLS 1.2 or later, trusting only the given roots.
void set_trust(CURL* h, std::string_view pem) {
  // One option carries both bounds: the lowest version in the low 16 bits, the highest in the bits
  // above.
  curl_easy_setopt(h, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  // Clears libcurl's built-in CA file and folder, so that the blob below is the only source of
  // roots.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  // CURL_BLOB_COPY makes libcurl take its own copy, so nothing writes through the const_cast and
  // `pem` need not outlive this call.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
}

CurlHttpOutcome http_transfer(const CurlHttpTransfer& t) {
  global_init();
  CurlHttpOutcome out;
  EasyPtr easy(curl_easy_init());
  if (!easy) {
    out.failure = CurlFailure::Other;
    out.message = "could not create an HTTP request";
    return out;
  }
  CURL* h = easy.get();
  HttpState state{&t, h};
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (t.share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, static_cast<Share*>(t.share)->handle);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // A redirect is not followed; its target is handed back in redirect_url for the caller to decide
  // on.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, t.connect_timeout_s);
  // Less than 1 byte per second over low_speed_time_s seconds ends the transfer as a Timeout. With
  // 30, half a minute of silence is enough, however long the transfer has run.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, t.low_speed_time_s);
  if (t.timeout_ms) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, *t.timeout_ms);

  if (t.proxy_url) {
    curl_easy_setopt(h, CURLOPT_PROXY, t.proxy_url->c_str());
    // The empty list overrides the environment's no_proxy, so no host bypasses the given proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (t.proxy_user) curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, t.proxy_user->c_str());
    if (t.proxy_password) curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, t.proxy_password->c_str());
    // Keeps the proxy's own answer to CONNECT away from on_header, which then sees only the
    // server's headers.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    // An empty string switches proxies off; leaving the option unset would let libcurl read them
    // from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  set_trust(h, t.trust_roots_pem);

  if (t.method == "HEAD") {
    // With HEAD as a mere custom method, libcurl would wait for the body that the answer's
    // Content-Length announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (t.sends_body) {
    // libcurl keeps this pointer without copying, so `body` must stay alive until the transfer
    // returns. The explicit size lets the body hold zero bytes. The option implies POST; for PUT,
    // say, only the method word is then replaced.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    if (t.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  } else if (t.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }

  ListPtr list;
  for (const std::string& line : t.header_lines) append_line(list, line);
  if (t.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, t.user_agent->c_str());
  // The list is not copied either: `list` has to live until curl_easy_perform is done.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  if (t.stopped) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
    // Progress calls are off by default; without this line on_progress would never run.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (t.refuse_address) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &state);
  }

  CURLcode code = curl_easy_perform(h);
  // A failed transfer returns with status 0, even if an answer had begun; its status was then seen
  // only by on_body.
  if (code != CURLE_OK) {
    out.failure = classify(code);
    out.message = failure_text(code, error_buffer);
    return out;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  // libcurl gives the target as an absolute URL. The text belongs to the handle, so it is copied
  // before `easy` is freed.
  if (char* redirect = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    out.redirect_url = redirect;
  }
  return out;
}

// The part of the message not yet handed to libcurl; it views the caller's text and shrinks from
// the front.
struct SmtpUpload {
  std::string_view rest;
};

// A message of 40000 bytes read through a 16384-byte buffer goes out as 16384, 16384 and 7232
// bytes. With nothing left the result is 0, which libcurl takes as the end of the data.
size_t read_smtp_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<SmtpUpload*>(user);
  size_t n = std::min(size * count, upload->rest.size());
  std::memcpy(buffer, upload->rest.data(), n);
  upload->rest.remove_prefix(n);
  return n;
}

std::optional<std::string> smtp_send(const CurlSmtpSend& send) {
  global_init();
  EasyPtr easy(curl_easy_init());
  if (!easy) return std::string("could not create an SMTP connection");
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, send.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Mail goes straight to its server: an HTTP proxy of the environment is not for SMTP.
  curl_easy_setopt(h, CURLOPT_PROXY, "");

  // An smtps:// URL is TLS from the first byte. For smtp:// STARTTLS is required, before
  // anything else is said: libcurl then logs in and sends only on the protected connection, and
  // ends the send when the server offers no STARTTLS.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name; the line above only has its chain
  // checked.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  set_trust(h, send.trust_roots_pem);

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, send.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, send.server_response_timeout_s);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, send.low_speed_time_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, send.timeout_ms);

  // Without a username no login is set up and `password` is ignored.
  if (send.username) {
    curl_easy_setopt(h, CURLOPT_USERNAME, send.username->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, send.password.c_str());
  }

  curl_easy_setopt(h, CURLOPT_MAIL_FROM, send.mail_from.c_str());
  ListPtr recipients;
  for (const std::string& to : send.recipients) {
    curl_slist* next = curl_slist_append(recipients.get(), to.c_str());
    // Unlike a header line in append_line, a recipient that cannot be copied ends the send, since
    // the mail would otherwise go out without that person.
    if (next == nullptr) return std::string("out of memory");
    (void)recipients.release();
    recipients.reset(next);
  }
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());

  SmtpUpload upload{send.message};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_smtp_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(send.message.size()));

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return failure_text(code, error_buffer);
  return std::nullopt;
}

// With flags 0 libcurl guesses no scheme, so "example.com/a" is refused and the result is absent.
std::optional<CurlUrlParts> split_url(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlUrlParts parts;
  // Returns whether the part exists. libcurl allocates the text, so it is copied and freed here; a
  // missing part leaves `out` untouched.
  auto get = [&](CURLUPart part, unsigned flags, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK || v == nullptr) return false;
    out = v;
    curl_free(v);
    return true;
  };
  if (!get(CURLUPART_SCHEME, 0, parts.scheme) || !get(CURLUPART_HOST, 0, parts.host) ||
      !get(CURLUPART_PORT, CURLU_DEFAULT_PORT, parts.port)) {
    return std::nullopt;
  }
  std::string ignored;
  parts.has_user_info = get(CURLUPART_USER, 0, ignored) || get(CURLUPART_PASSWORD, 0, ignored);
  parts.has_query = get(CURLUPART_QUERY, 0, ignored);
  get(CURLUPART_PATH, 0, parts.path);
  return parts;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& link,
                                       bool need_base) {
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  const bool based = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
  if (need_base && !based) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, link.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace
}  // namespace sorbel

// The unmangled, exported name lets a loader find this by symbol. The caller has to cast the
// result to CurlBridge, whose field order the initialiser must follow; the table lives as long as
// the library stays loaded.
extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_curl() {
  static const sorbel::CurlBridge table{&sorbel::version,  &sorbel::share_new,
                                        &sorbel::share_free, &sorbel::http_transfer,
                                        &sorbel::smtp_send, &sorbel::split_url,
                                        &sorbel::resolve_url};
  return &table;
}
