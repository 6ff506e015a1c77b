#include "engine/base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace sorbel {
namespace {

// The published test vectors: one block, two blocks, the empty message and a message of many
// blocks, so that padding and chaining are both covered. Run ids, receipts and release ids
// store these digests, so one wrong bit is a broken store.
TEST(Sha256, DigestsMatchTheStandardVectors) {
  struct Case {
    const char* name;
    std::string message;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.message), c.hex);
    EXPECT_EQ(hex_encode(sha256_digest(c.message)), c.hex);
  }
}

}  // namespace
}  // namespace sorbel
