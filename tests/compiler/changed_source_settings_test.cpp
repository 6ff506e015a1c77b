// How a src.changed node's properties become its stage settings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/remote/changed_source.h"
#include "engine/plan/compilers/files/changed_source_settings.h"

namespace sorbel {
namespace {

TEST(ChangedSourceSettings, PropertiesAndTheirDefaults) {
  // `uri` holds a number, which counts as absent, so the address is taken from `url`. Unset
  // options are written out as null instead of being left out, and the full text pins that shape.
  auto defaults = changed_source_settings("src.changed", "n1", Json{{"url", "https://h/x"}, {"uri", 5}});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->dump(),
            R"({"node":"n1","uri":"https://h/x","suffix":null,"headers":[],"s3":null,"user":null,)"
            R"("password":null,"privateKey":null,"keyPassphrase":null,"hostFingerprint":null,)"
            R"("maxEntries":1000,"listing":false,"trackState":true})");

  struct Case {
    Json value;
    std::uint64_t max_entries;
  };
  // Only a positive whole JSON number is accepted. Zero, -4, 2.5 and the text "7" each fall back
  // to 1000 without an error.
  for (const Case& c : {Case{0, 1000}, Case{-4, 1000}, Case{2.5, 1000}, Case{"7", 1000}, Case{7, 7}}) {
    auto s = changed_source_settings("src.changed", "n1", Json{{"uri", "s3://b/p/"}, {"maxEntries", c.value}});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)["maxEntries"], c.max_entries) << c.value.dump();
  }

  // The flags are given as texts, not booleans, so each keeps its default: listing off, tracking
  // on. Empty texts for suffix and user become null, and the headers object becomes a list of name
  // and value pairs.
  auto full = changed_source_settings(
      "src.changed", "n1",
      Json{{"uri", "s3://b/p/"}, {"listing", "true"}, {"trackState", "false"}, {"suffix", ""},
           {"headers", {{"X-A", "1"}}}, {"accessKey", "AK"}, {"secretKey", "SK"},
           {"endpoint", "http://127.0.0.1:9000/"}, {"user", ""}, {"password", "pw"}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)["listing"], false);   // only the JSON value true
  EXPECT_EQ((*full)["trackState"], true);  // anything but a JSON boolean keeps it on
  EXPECT_TRUE((*full)["suffix"].is_null());
  EXPECT_TRUE((*full)["user"].is_null());
  EXPECT_EQ((*full)["headers"].dump(), R"([["X-A","1"]])");
  // Reads the settings back with the source's own reader, so that writer and reader can't drift
  // apart in key names or shapes.
  auto read = read_changed_source_settings(*full);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->s3.has_value());
  EXPECT_EQ(read->s3->endpoint, "127.0.0.1:9000");
  EXPECT_FALSE(read->s3->use_tls);
  EXPECT_EQ(read->password, "pw");

  // display() puts the error kind, "config", in front of the message.
  EXPECT_EQ(changed_source_settings("src.changed", "n1", Json{{"uri", ""}}).error().display(),
            "config: src.changed: uri required");
}

}  // namespace
}  // namespace sorbel
