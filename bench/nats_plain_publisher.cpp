// The benchmark's plain NATS publisher: every line of a file (without its line feed) as one
// message on one subject, handed to libnats's outgoing buffer, then one flush. What a sink that
// publishes rows as they are cannot beat: no reading of rows, no per-row work.
//
//   nats_plain_publisher <nats-url> <subject> <lines-file>

#include <nats/nats.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <nats-url> <subject> <lines-file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[3]);
    return 2;
  }
  natsConnection* conn = nullptr;
  natsStatus s = natsConnection_ConnectTo(&conn, argv[1]);
  std::size_t sent = 0;
  for (std::string line; s == NATS_OK && std::getline(in, line); ++sent)
    s = natsConnection_Publish(conn, argv[2], line.data(), static_cast<int>(line.size()));
  if (s == NATS_OK) s = natsConnection_FlushTimeout(conn, 60000);
  if (s != NATS_OK) std::fprintf(stderr, "nats: %s\n", natsStatus_GetText(s));
  natsConnection_Destroy(conn);
  nats_Close();
  std::printf("%zu\n", sent);
  return s == NATS_OK ? 0 : 1;
}
