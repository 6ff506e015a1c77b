// Version-4 UUIDs: the text form other writers and readers parse (the ids of Delta, Iceberg and
// DuckLake tables, the names of their files), with the version and variant bits set.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "engine/base/uuid_v4.h"

namespace sorbel {
namespace {

TEST(UuidV4, IsTheHyphenatedLowerCaseFormWithVersionAndVariantBits) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace sorbel
