/*
 * Checks that resolve_xml_entity, given the name between '&' and ';', returns UTF-8 for a
 * character number or a predefined name, and rebuilds any other reference as it was written.
 */
#include "engine/base/xml/entity.h"

#include <gtest/gtest.h>

namespace sorbel {
namespace {

TEST(ResolveXmlEntity, CharactersAndPredefinedNamesElseAsWritten) {
  struct Case {
    const char* name;
    const char* text;
  };
  // #xD800 is a surrogate and #x110000 lies past U+10FFFF, so neither names a character.
  for (const Case& c : {Case{"#233", "\xC3\xA9"}, Case{"#xE9", "\xC3\xA9"}, Case{"#x1F600", "\xF0\x9F\x98\x80"},
                        Case{"#XE9", "&#XE9;"}, Case{"#0", "&#0;"}, Case{"#xD800", "&#xD800;"},
                        Case{"#x110000", "&#x110000;"}, Case{"#-1", "&#-1;"}, Case{"#+1", "&#+1;"},
                        Case{"#", "&#;"}, Case{"#x", "&#x;"}, Case{"#99999999999", "&#99999999999;"},
                        Case{"#12a", "&#12a;"}, Case{"lt", "<"}, Case{"gt", ">"}, Case{"amp", "&"},
                        Case{"apos", "'"}, Case{"quot", "\""}, Case{"nbsp", "&nbsp;"}, Case{"Lt", "&Lt;"}}) {
    EXPECT_EQ(resolve_xml_entity(c.name), c.text) << c.name;
  }
}

}  // namespace
}  // namespace sorbel
