// snk.mongodb and src.mongodb through the real runner: a CSV file into a collection, the
// collection back into a CSV file, against the loopback fake MongoDB server of
// tests/support/mongo_fake.h (Debian packages no MongoDB server; the fake answers the driver's
// wire protocol and keeps what it was sent, typed as BSON).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/mongo_fake.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_peers::MongoFake;

std::string csv_to_mongo_pipeline(const std::string& uri) {
  return R"({"nodes":[
    {"id":"people","type":"source","position":{"x":0,"y":0},"data":{"label":"People","componentId":"src.csv",
     "properties":{"path":"people.csv"}}},
    {"id":"store","type":"sink","position":{"x":1,"y":0},"data":{"label":"Store","componentId":"snk.mongodb",
     "properties":{"uri":")" + uri + R"(","database":"app","collection":"people","mode":"replace"}}}],
  "edges":[{"id":"e1","source":"people","target":"store"}]})";
}

TEST(MongoRunner, CsvIntoACollectionAndBackIntoCsv) {
  MongoFake fake;
  e2e::TempDir dir;
  fake.insert_json("app", "people", R"({"stale":true})");
  e2e::write_text(dir.path() / "people.csv", "id,name,score\n1,Ada,9.5\n2,Grace,7\n3,Linus,8.25\n");
  e2e::write_text(dir.path() / "forward.json", csv_to_mongo_pipeline(fake.uri()));
  auto forward = e2e::run_runner({"--pipeline", "forward.json"}, dir.path());
  ASSERT_EQ(forward.code, 0) << forward.out << forward.err;
  EXPECT_NE(forward.out.find("mongodb: inserted 3 docs into app.people"), std::string::npos) << forward.out;
  auto docs = fake.documents("app", "people");
  ASSERT_EQ(docs.size(), 3u);  // the replace dropped what was there
  std::set<std::string> stored;
  for (const std::string& doc : docs) {
    Json d = Json::parse(doc);
    d.erase("_id");
    stored.insert(d.dump());
  }
  EXPECT_EQ(stored, (std::set<std::string>{
                        R"({"id":{"$numberLong":"1"},"name":"Ada","score":{"$numberDouble":"9.5"}})",
                        R"({"id":{"$numberLong":"2"},"name":"Grace","score":{"$numberDouble":"7.0"}})",
                        R"({"id":{"$numberLong":"3"},"name":"Linus","score":{"$numberDouble":"8.25"}})"}));

  e2e::write_text(dir.path() / "back.json", R"({"nodes":[
    {"id":"found","type":"source","position":{"x":0,"y":0},"data":{"label":"Found","componentId":"src.mongodb",
     "properties":{"uri":")" + fake.uri() + R"(","database":"app","collection":"people",
                   "pipeline":"[{\"$match\":{\"score\":{\"$gt\":8}}},{\"$sort\":{\"id\":1}},{\"$project\":{\"_id\":0,\"id\":1,\"name\":1,\"score\":1}}]"}}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
  "edges":[{"id":"e1","source":"found","target":"out"}]})");
  auto back = e2e::run_runner({"--pipeline", "back.json"}, dir.path());
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_NE(back.out.find("mongodb: materialized 2 docs into found"), std::string::npos) << back.out;
  EXPECT_EQ(e2e::read_text(dir.path() / "out.csv"), "id,name,score\n1,Ada,9.5\n3,Linus,8.25\n");
  EXPECT_EQ(fake.count("aggregate"), 1u);
}

TEST(MongoRunner, AFailedSignInNamesTheStepAndNeverThePassword) {
  MongoFake fake;
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "people.csv", "id\n1\n");
  const std::string uri = "mongodb://app-user:Tr0ub4dor-secret@127.0.0.1:" + std::to_string(fake.port()) + "/";
  e2e::write_text(dir.path() / "forward.json", csv_to_mongo_pipeline(uri));
  auto r = e2e::run_runner({"--pipeline", "forward.json"}, dir.path());
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("mongodb sink: insert_many: Authentication failed."), std::string::npos)
      << r.out << r.err;
  // The run's records (receipt, history, run log) never hold it either.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path().filename() == "forward.json") continue;
    EXPECT_EQ(e2e::read_text(entry.path()).find("Tr0ub4dor-secret"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(r.out.find("Tr0ub4dor-secret"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("Tr0ub4dor-secret"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace sorbel
