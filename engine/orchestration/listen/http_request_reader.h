#pragma once
// A small HTTP/1.1 server side for one request per connection: reading the request through
// size, count and time limits, answering with a plain-text response, and closing without
// resetting an answer the client has not read yet. Chunked bodies are refused (411): a body
// must come with Content-Length.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace sorbel {

struct HttpReadLimits {
  std::size_t max_line_bytes = 0;    // a line of the request head, its line feed included
  std::size_t max_header_lines = 0;  // non-blank lines after the request line
  std::uint64_t max_body_bytes = 0;
  std::chrono::milliseconds idle_limit{0};        // longest wait for the next bytes
  std::chrono::milliseconds connection_limit{0};  // the whole request, from the start of reading
};

struct ReceivedHttpRequest {
  std::string method;     // empty when the request line has no word
  std::string path = "/"; // the request line's second word
  // Names lower-cased, values trimmed, in order of first appearance; a repeated name keeps
  // its place and takes the later value. Lines without a colon are skipped.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // exactly Content-Length bytes (the last such header; 0 when unreadable)
};

// Why a request was not taken: the status to answer and the text to answer and log.
struct HttpRefusal {
  int status = 400;
  std::string text;
};

// Reads one request from the connected socket `fd`. Refusals: 400 for a read error or timeout,
// a head line that is not UTF-8 or is over the limit, more header lines than the limit, a
// stream that ends before the head's empty line (a connection that sends nothing included);
// 411 for a chunked body; 413 for a Content-Length over the limit.
std::expected<ReceivedHttpRequest, HttpRefusal> read_http_request(int fd, const HttpReadLimits& limits);

// Writes "HTTP/1.1 {status} {reason}" with a text/plain `body` and "Connection: close". A
// client that went away or stopped reading is given up silently.
void write_http_response(int fd, int status, const std::string& body);

// Ends our side of the connection, then discards what the client still sends for at most half
// a second and 1 MiB, so that closing with unread data does not reset the connection before
// the client read the answer. The caller still closes `fd`.
void finish_http_connection(int fd);

}  // namespace sorbel
