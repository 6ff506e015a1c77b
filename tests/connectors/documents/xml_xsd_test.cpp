#include "engine/connectors/documents/xml/xsd.h"

#include <gtest/gtest.h>

#include "tests/context/http_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using testing_support::write_file;

std::string schema(const std::string& body) {
  return R"(<?xml version="1.0"?><xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">)" + body + "</xs:schema>";
}

const char* kFeed = R"(
  <xs:include schemaLocation="types/address.xsd"/>
  <xs:element name="Root" type="RootType"/>
  <xs:complexType name="RootType"><xs:sequence><xs:element name="Items" type="ItemsType"/></xs:sequence></xs:complexType>
  <xs:complexType name="ItemsType"><xs:sequence>
    <xs:element name="Item" type="ItemType" maxOccurs="unbounded"/>
  </xs:sequence></xs:complexType>
  <xs:complexType name="ItemType">
    <xs:sequence>
      <xs:element name="Name" type="xs:string"/>
      <xs:element name="Count" type="xs:long" minOccurs="0"/>
      <xs:element name="Tag" maxOccurs="unbounded"/>
      <xs:element name="Address" type="AddressType"/>
      <xs:element name="Price" type="Money"/>
    </xs:sequence>
    <xs:attribute name="id" type="xs:int" use="required"/>
    <xs:attribute name="kind"/>
  </xs:complexType>)";

const char* kAddress = R"(
  <xs:complexType name="AddressType"><xs:sequence><xs:element name="City" type="xs:string"/></xs:sequence></xs:complexType>
  <xs:simpleType name="Money"><xs:restriction base="Amount"/></xs:simpleType>
  <xs:simpleType name="Amount"><xs:restriction base="xs:decimal"/></xs:simpleType>
  <xs:simpleType name="Ping"><xs:restriction base="Pong"/></xs:simpleType>
  <xs:simpleType name="Pong"><xs:restriction base="Ping"/></xs:simpleType>)";

class XsdSchemaSets : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("xsd");
    fs::create_directories(dir_ / "set" / "types");
    write_file(dir_ / "set" / "feed.xsd", schema(kFeed));
    write_file(dir_ / "set" / "types" / "address.xsd", schema(kAddress));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::expected<XsdColumns, std::string> load(const std::string& root, const std::string& row_path,
                                              XsdLoadContext* seen = nullptr) {
    const std::string location = (dir_ / "set" / root).string();
    XsdLoadContext context;
    context.rootFolder = (dir_ / "set").string();
    auto text = testing_support::read_file(location);
    auto out = load_xsd_schema_set(text, row_path, location, context);
    if (seen != nullptr) *seen = std::move(context);
    return out;
  }

  fs::path dir_;
};

TEST_F(XsdSchemaSets, DerivesTheRowTypesColumnsAcrossIncludes) {
  XsdLoadContext context;
  auto loaded = load("feed.xsd", "/ns:Root//Items/Item/", &context);
  ASSERT_TRUE(loaded) << loaded.error();
  struct Expect {
    const char* name;
    ColumnType type;
    bool nullable;
  };
  const std::vector<Expect> expected{{"@id", ColumnType::Int32, false},     {"@kind", ColumnType::String, true},
                                     {"Name", ColumnType::String, false},   {"Count", ColumnType::Int64, true},
                                     {"Tag", ColumnType::String, true},     {"Address", ColumnType::String, true},
                                     {"Price", ColumnType::Decimal, false}};
  ASSERT_EQ(loaded->columns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(loaded->columns[i].name, expected[i].name);
    EXPECT_EQ(loaded->columns[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(loaded->columns[i].nullable, expected[i].nullable) << expected[i].name;
  }
  const std::string include = (dir_ / "set" / "types" / "address.xsd").string();
  EXPECT_EQ(loaded->pulledIn, std::vector<std::string>{include});
  ASSERT_EQ(context.documents.size(), 1u);
  EXPECT_EQ(context.documents[0].first, include);
}

TEST_F(XsdSchemaSets, SimpleTypesResolveThroughChainsAndCyclesGiveNone) {
  XsdSchemaSet set;
  set.simpleTypes = {{"A", "B"}, {"B", "xs:decimal"}, {"P", "Q"}, {"Q", "P"}, {"N", std::nullopt}};
  EXPECT_EQ(resolve_xsd_simple_type(set, "t:A"), ColumnType::Decimal);
  EXPECT_EQ(resolve_xsd_simple_type(set, "P"), std::nullopt);
  EXPECT_EQ(resolve_xsd_simple_type(set, "N"), std::nullopt);
  for (const char* dt : {"xsd:dateTime", "xs:dateTime", "dateTime"})
    EXPECT_EQ(xsd_builtin_column_type(dt), ColumnType::Timestamp) << dt;
  EXPECT_EQ(xsd_builtin_column_type("xs:unsignedInt"), ColumnType::Int64);
  EXPECT_EQ(xsd_builtin_column_type("xs:whatever"), std::nullopt);
}

TEST_F(XsdSchemaSets, RefusesSetsItCannotTrust) {
  const std::string set = (dir_ / "set").string();
  write_file(dir_ / "outside.xsd", schema(""));
  write_file(dir_ / "set" / "climb.xsd", schema(R"(<xs:include schemaLocation="../outside.xsd"/>)"));
  write_file(dir_ / "set" / "remote.xsd", schema(R"(<xs:import namespace="u" schemaLocation="http://127.0.0.1:9/x.xsd"/>)"));
  write_file(dir_ / "set" / "noloc.xsd", schema(R"(<xs:import namespace="urn:a"/>)"));
  write_file(dir_ / "set" / "noloc2.xsd", schema(R"(<xs:include/>)"));
  write_file(dir_ / "set" / "clash.xsd",
             schema(R"(<xs:include schemaLocation="types/address.xsd"/>
               <xs:complexType name="AddressType"><xs:sequence><xs:element name="Zip"/></xs:sequence></xs:complexType>)"));
  // A folder of the set that is a link leading out of it.
  std::filesystem::create_directory_symlink(dir_, dir_ / "set" / "linked");
  write_file(dir_ / "set" / "link.xsd", schema(R"(<xs:include schemaLocation="linked/outside.xsd"/>)"));
  write_file(dir_ / "set" / "broken.xsd", "<xs:schema");
  // Entities that expand a billion times: the parser refuses them rather than expanding.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY l0 \"lol\">";
  for (int i = 1; i < 10; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string ten;
      for (int k = 0; k < 10; ++k) ten += "&l" + std::to_string(i - 1) + ";";
      return ten;
    }() + "\">";
  laughs += R"(]><xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="R" type="&l9;"/></xs:schema>)";
  write_file(dir_ / "set" / "laughs.xsd", laughs);
  write_file(dir_ / "set" / "cycle_a.xsd", schema(R"(<xs:include schemaLocation="cycle_b.xsd"/>
    <xs:element name="R"><xs:complexType><xs:attribute name="x"/></xs:complexType></xs:element>)"));
  write_file(dir_ / "set" / "cycle_b.xsd", schema(R"(<xs:include schemaLocation="./cycle_a.xsd"/>)"));

  struct Case {
    const char* root;
    const char* row_path;
    std::string error_start;
  };
  const std::string chain = set + "/";
  for (const Case& c : {
           Case{"climb.xsd", "R", "xsd: " + dir_.string() + "/outside.xsd is outside the schema root " + set},
           Case{"link.xsd", "R",
                "xsd: " + set + "/linked/outside.xsd leads outside the schema root " + set +
                    " through a link, so it was not read"},
           Case{"remote.xsd", "R", "xsd: http://127.0.0.1:9/x.xsd is remote, but the schema it is imported from is a local file."},
           Case{"noloc.xsd", "R", "xsd: this schema imports the namespace urn:a without a schemaLocation"},
           Case{"noloc2.xsd", "R", "xsd: this schema imports the namespace (unnamed) without a schemaLocation"},
           Case{"clash.xsd", "R", "xsd: two schemas in this set declare a different complex type called \"AddressType\"."},
           Case{"broken.xsd", "R", "xsd: cannot parse: "},
           Case{"laughs.xsd", "R", "xsd: cannot parse: "},
           Case{"feed.xsd", " / ", "xsd: needs a row path saying which element is one row"},
           Case{"feed.xsd", "Items", "xsd: the schema has no global element \"Items\". It declares: Root"},
           Case{"feed.xsd", "Root/Nope", "xsd: Root has no child element \"Nope\". It has: Items"},
           Case{"feed.xsd", "Root/Items/Item/Name", "xsd: Root/Items/Item/Name is not a complex type in this schema"},
       }) {
    auto loaded = load(c.root, c.row_path);
    ASSERT_FALSE(loaded) << c.root << " " << c.row_path;
    EXPECT_TRUE(loaded.error().starts_with(c.error_start)) << loaded.error();
    if (std::string(c.root) != "feed.xsd") {
      EXPECT_NE(loaded.error().find(chain + c.root), std::string::npos) << loaded.error();
    }
  }
  // A cycle of includes is walked once.
  auto cycle = load("cycle_a.xsd", "R");
  ASSERT_TRUE(cycle) << cycle.error();
  EXPECT_EQ(cycle->columns.size(), 1u);
  EXPECT_EQ(cycle->pulledIn, std::vector<std::string>{set + "/cycle_b.xsd"});
}

// A remote set is fetched document by document, relative references joined to the URL of the
// document that names them (Python's own http.server on loopback).
TEST_F(XsdSchemaSets, RemoteSetsFetchTheirIncludesOverHttp) {
  const int port = testing_support::free_port();
  testing_support::ChildProcess server;
  if (!server.start({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                     "--directory", dir_.string()},
                    dir_ / "server.log") ||
      !server.wait_for_port(port))
    GTEST_SKIP() << "python3 http.server did not start";
  const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/set/feed.xsd";
  XsdLoadContext context;
  context.rootIsRemote = true;
  auto loaded = load_xsd_schema_set(schema(kFeed), "Root/Items/Item", root, context);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->columns.size(), 7u);
  EXPECT_EQ(loaded->pulledIn,
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/set/types/address.xsd"});

  XsdLoadContext missing_context;
  missing_context.rootIsRemote = true;
  auto missing = load_xsd_schema_set(schema(R"(<xs:include schemaLocation="nope.xsd"/>)"), "R", root, missing_context);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("xsd: fetch http://127.0.0.1:" + std::to_string(port) + "/set/nope.xsd: "))
      << missing.error();
}

TEST(XsdLocations, UrlJoinsAndPathNormalising) {
  struct Join {
    const char* base;
    const char* reference;
    std::optional<std::string> joined;
  };
  for (const Join& j : {Join{"https://h/a/b/c.xsd?v=1", "../d.xsd", "https://h/a/d.xsd"},
                        Join{"https://h/a/b.xsd", "/x/./y.xsd", "https://h/x/y.xsd"},
                        Join{"https://h/a/b.xsd?q", "#f", "https://h/a/b.xsd#f"},
                        Join{"https://h/a/b.xsd", "?q=2", "https://h/a/b.xsd?q=2"},
                        Join{"https://h", "c.xsd", "https://h/c.xsd"},
                        Join{"https://h/a/", "//other/x.xsd", "https://other/x.xsd"},
                        Join{"https://h/a/b.xsd", "urn:x", "urn:x"},
                        Join{"https://h/a/b.xsd", "  ", std::nullopt},
                        Join{"no-scheme", "x.xsd", std::nullopt}}) {
    EXPECT_EQ(join_schema_url(j.base, j.reference), j.joined) << j.base << " + " << j.reference;
  }
  EXPECT_EQ(normalize_schema_path("a/./b//../c.xsd"), "a/c.xsd");
  EXPECT_EQ(normalize_schema_path("../../x.xsd"), "../../x.xsd");
  EXPECT_EQ(normalize_schema_path("/a/../../x.xsd"), "/../x.xsd");
}

}  // namespace
}  // namespace sorbel
