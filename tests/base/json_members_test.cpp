/*
 * Checks the helpers that append one field at a time to the text of a CompactJsonObject, which
 * begins with its opening brace. The duration field puts a comma before itself when a member is
 * already there and none when it comes first; the closing brace is left to the caller.
 */
#include "engine/base/json/members.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace sorbel {
namespace {

TEST(JsonMembers, TypeComesFirstWithoutCommaAndDurationFollowsWithOne) {
  CompactJsonObject event;
  json_write_type_field(event, "stage_finished");
  event.text += ",\"status\":\"ok\"";
  json_write_duration_ms_field(event, 0);
  event.text += "}";
  EXPECT_EQ(event.text, R"({"type":"stage_finished","status":"ok","duration_ms":0})");
}

TEST(JsonMembers, TagEscapesOnlyWhatJsonRequires) {
  CompactJsonObject object;
  // The literal is split after \x1f because a C++ hex escape takes in every hex digit that
  // follows, and the e would become part of it.
  json_write_type_field(object,
                        "a\"b\\c\td\x1f"
                        "e\x7f\xc3\xa9");
  EXPECT_EQ(object.text, "{\"type\":\"a\\\"b\\\\c\\td\\u001fe\x7f\xc3\xa9\"");
}

TEST(JsonMembers, LargestDurationIsAllDigits) {
  CompactJsonObject object;
  json_write_duration_ms_field(object, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(object.text, "{\"duration_ms\":18446744073709551615");
}

}  // namespace
}  // namespace sorbel
