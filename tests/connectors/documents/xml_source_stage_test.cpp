// The XML source's executor called as the run loop calls it: the schema documents it reports
// and the fingerprint it keeps for the set (sorted lines, so not the order the set was read in).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/exec/duckdb/stage_probes.h"
#include "engine/base/sha256.h"
#include "engine/connectors/documents/xml/source.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::read_file;
using testing_support::write_file;

std::string xsd(const std::string& body) {
  return R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">)" + body + "</xs:schema>";
}

class XmlSourceStage : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    fs::create_directories(dir_ / "s");
    write_file(dir_ / "doc.xml", "<R><I id='5'><N>x</N></I></R>");
    write_file(dir_ / "s" / "main.xsd", xsd(R"(<xs:include schemaLocation="a.xsd"/><xs:include schemaLocation="b.xsd"/>
      <xs:element name="R" type="RT"/>
      <xs:complexType name="RT"><xs:sequence><xs:element name="I" type="IT" maxOccurs="unbounded"/></xs:sequence></xs:complexType>)"));
    write_file(dir_ / "s" / "a.xsd", xsd(R"(<xs:complexType name="IT"><xs:sequence><xs:element name="N" type="xs:string"/>
      </xs:sequence><xs:attribute name="id" type="xs:int"/></xs:complexType>)"));
    write_file(dir_ / "s" / "b.xsd", xsd(R"(<xs:simpleType name="Unused"><xs:restriction base="xs:string"/></xs:simpleType>)"));
  }
  Result<std::string> run(std::vector<ArtifactRef>& artifacts) {
    XmlSourceSettings s;
    s.node_id = "feed";
    s.path = (dir_ / "doc.xml").string();
    s.row_path = "R/I";
    s.xsd_path = "  " + (dir_ / "s" / "main.xsd").string() + " ";
    s.xsd_change_policy = "fail";
    const JsonValue settings(xml_source_settings_to_json(s));
    EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
    PlanStage stage;
    stage.node_id = "feed";
    const std::string database = (dir_ / "run.duckdb").string();
    return run_xml_source(NativeCall{ctx, database, {}, stage, settings, "feed", nullptr, nullptr, &artifacts});
  }

  std::string store_line() {
    const std::string text = read_file(dir_ / "ws" / ".sorbel" / "xsd_contracts");
    return text.substr(0, text.find('\n'));
  }

  ScratchDir scratch_;
  fs::path dir_;
};

TEST_F(XmlSourceStage, ReportsTheSchemaDocumentsAndKeysTheContractByTheTrimmedLocation) {
  testing_util::ScopedEnv ws("SORBEL_WORKSPACE", (dir_ / "ws").string());
  std::vector<ArtifactRef> artifacts;
  auto summary = run(artifacts);
  ASSERT_TRUE(summary) << summary.error().display();
  // Led by the table's count, taken in the call that made it, which the run takes as the node's.
  EXPECT_EQ(*summary, with_rows_read_marker(1, "xml: materialized 1 rows into feed"));

  const std::string main = (dir_ / "s" / "main.xsd").string();
  ASSERT_EQ(artifacts.size(), 3u);
  EXPECT_EQ(artifacts[0].uri, main);
  EXPECT_EQ(artifacts[0].name, "xsd");
  EXPECT_EQ(artifacts[0].role, "input");
  EXPECT_EQ(artifacts[0].mediaType, "application/xml");
  EXPECT_EQ(artifacts[0].sha256, sha256_hex(read_file(main)));
  EXPECT_EQ(artifacts[0].sizeBytes, read_file(main).size());
  EXPECT_EQ(artifacts[1].name, "xsd-import");
  EXPECT_EQ(artifacts[1].uri, (dir_ / "s" / "a.xsd").string());
  EXPECT_EQ(artifacts[2].uri, (dir_ / "s" / "b.xsd").string());

  // The fingerprint: the sorted "hash  location" lines of the whole set, hashed.
  std::vector<std::string> lines;
  for (const char* name : {"main.xsd", "a.xsd", "b.xsd"}) {
    const fs::path p = dir_ / "s" / name;
    lines.push_back(sha256_hex(read_file(p)) + "  " + p.string());
  }
  std::sort(lines.begin(), lines.end());
  const std::string fingerprint = sha256_hex(lines[0] + "\n" + lines[1] + "\n" + lines[2]);
  EXPECT_EQ(store_line(), main + " " + fingerprint);

  // A changed set refused under "fail" reports no schema documents: the check comes first.
  write_file(dir_ / "s" / "b.xsd", xsd(""));
  artifacts.clear();
  auto refused = run(artifacts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(artifacts.empty());
}

}  // namespace
}  // namespace sorbel
