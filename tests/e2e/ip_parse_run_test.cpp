// xf.ip.parse through the real runner, each kind checked against Python's ipaddress module.
// Where DuckDB's inet extension cannot be loaded (as in the test environment), the node runs on
// the functions of our duckdb program.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// src -> one xf.ip.parse node per kind, chained -> snk.csv.
std::string ip_pipeline() {
  // The order counts. Each kind adds one column to the chain's output, so this list must run in
  // the same order as the header the Python script writes, from ip_host to ip_masklen.
  const char* kinds[] = {"host", "family", "netmask", "network", "broadcast", "masklen"};
  std::string nodes =
      R"({"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv","properties":{"path":"in.csv"}}})";
  std::string edges;
  std::string previous = "src";
  int i = 0;
  for (const char* kind : kinds) {
    const std::string id = std::string("p_") + kind;
    // The increment here also numbers the edge built below: host gets x 1 and edge e1, masklen x 6
    // and e6. The sink's edge is e9, so ids stay unique for up to eight kinds.
    nodes += R"(,{"id":")" + id + R"(","type":"transform","position":{"x":)" + std::to_string(++i) +
             R"(,"y":0},"data":{"label":")" + id + R"(","componentId":"xf.ip.parse","properties":{"column":"ip","kind":")" +
             kind + R"("}}})";
    // An edge's comma depends on whether one came before it; nodes needs no such test because it
    // already starts with the source.
    edges += std::string(edges.empty() ? "" : ",") + R"({"id":"e)" + std::to_string(i) + R"(","source":")" + previous +
             R"(","target":")" + id + R"("})";
    previous = id;
  }
  nodes += R"(,{"id":"out","type":"sink","position":{"x":9,"y":0},"data":{"label":"Out","componentId":"snk.csv","properties":{"path":"out.csv"}}})";
  edges += R"(,{"id":"e9","source":")" + previous + R"(","target":"out"})";
  return R"({"nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}";
}

TEST(IpParseRun, EveryKindAgreesWithPythonIpaddress) {
  TempDir dir;
  write_text(dir.path() / "in.csv",
             "ip\n192.168.1.5/24\n127.0.0.1\n10.0.0.0/8\n2001:db8:3c4d:15::1a2f:1a2b/96\n::1\nfe80::1/10\n");
  write_text(dir.path() / "p.json", ip_pipeline());
  auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  write_text(dir.path() / "expect.py", R"(import csv, ipaddress, sys
def text(addr, n, full):
    return str(addr) + ("" if n == full else "/%d" % n)
w = csv.writer(sys.stdout, lineterminator="\n")
w.writerow(["ip", "ip_host", "ip_family", "ip_netmask", "ip_network", "ip_broadcast", "ip_masklen"])
for row in csv.DictReader(open("in.csv")):
    i = ipaddress.ip_interface(row["ip"])
    n, full = i.network.prefixlen, i.max_prefixlen
    w.writerow([row["ip"], str(i.ip), i.version, text(i.network.netmask, n, full),
                text(i.network.network_address, n, full), text(i.network.broadcast_address, n, full), n])
)");
  auto expect = run_program("/usr/bin/python3", {"expect.py"}, dir.path());
  ASSERT_EQ(expect.code, 0) << expect.err;
  // The whole files are compared, so row order and line ends count too; the script sets "\n"
  // because Python's csv writer ends lines with "\r\n" by default.
  EXPECT_EQ(read_text(dir.path() / "out.csv"), expect.out);
}

TEST(IpParseRun, TextThatIsNoAddressFailsTheRun) {
  TempDir dir;
  // A good row comes before the bad one, so the missing out.csv below also shows that no partial
  // result is left under the output's name.
  write_text(dir.path() / "in.csv", "ip\n10.0.0.1\nnot-an-address\n");
  write_text(dir.path() / "p.json", ip_pipeline());
  auto run = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  EXPECT_NE(run.code, 0);
  EXPECT_NE((run.out + run.err).find("not-an-address"), std::string::npos) << run.out << run.err;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

}  // namespace
}  // namespace sorbel::e2e
