// Broker URLs lose their user information before they appear in any message.

#include "engine/base/url/userinfo.h"

#include <gtest/gtest.h>

namespace sorbel {
namespace {

TEST(BrokersUrlUserinfo, IsStrippedFromEveryUrlOfAText) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const Case& c : {
           Case{"nats://ann:s3cret@h:4222", "nats://h:4222"},
           Case{"amqp://ann:s3cret@h:5672/prod", "amqp://h:5672/prod"},
           Case{"amqps://ann@h/%2f", "amqps://h/%2f"},
           Case{"no server in nats://a:b@h1:1,nats://c:d@h2:2 answered", "no server in nats://h1:1,nats://h2:2 answered"},
           Case{"amqp://ann:p@ss@h/v", "amqp://h/v"},
           Case{"'amqp://ann:pw@h' refused", "'amqp://h' refused"},
           Case{"nats://h:4222/path@x", "nats://h:4222/path@x"},
           Case{"mail ann@example.com", "mail ann@example.com"},
           Case{"", ""},
       }) {
    EXPECT_EQ(url_for_display(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace sorbel
