// The fake Flight SQL server of the GizmoSQL tests (tests/connectors/databases/flight_fake/),
// serving one result for bench/gizmosql_source.sh: ROWS rows of the columns of the benchmark's
// SELECT (id, amount, name, ratio), in batches of 65,536 rows over one endpoint, whatever the
// query, its columns announced in the FlightInfo. Prints its port on standard output, then serves until its standard input closes.
//
//   gizmosql_fake_server ROWS

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/connectors/databases/flight_fake/flight_fake.h"

using namespace sorbel::testing_support;

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::vector<std::optional<std::int64_t>> id(rows), amount(rows);
  std::vector<std::optional<std::string>> name(rows);
  std::vector<std::optional<double>> ratio(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    id[i] = static_cast<std::int64_t>(i);
    amount[i] = static_cast<std::int64_t>(i) * 2;
    name[i] = "customer_" + std::to_string(i % 1000);
    ratio[i] = static_cast<double>(i) / 3.0;
  }
  const std::vector<IpcColumn> columns{{"id", std::move(id)}, {"amount", std::move(amount)}, {"name", std::move(name)},
                                       {"ratio", std::move(ratio)}};
  FakeEndpoint endpoint;
  endpoint.ticket = "all";
  endpoint.messages = ipc_messages(columns, 65'536);
  FakeFlightServer server;
  server.set_query([&](const std::string&) {
    FakeQueryAnswer answer;
    // As a Flight SQL server does, the answer announces the result's columns.
    answer.schema = ipc_encapsulated_schema(columns);
    answer.endpoints.push_back(endpoint);
    return answer;
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
