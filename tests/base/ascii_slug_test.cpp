// Names made safe as one file-name component (artifact names, generated ids).

#include <gtest/gtest.h>

#include "engine/base/text.h"

namespace sorbel {
namespace {

struct SlugCase {
  std::string_view name;
  std::string_view text;
  std::string_view slug;
};

class AsciiSlug : public testing::TestWithParam<SlugCase> {};

// The second argument is the fallback, expected when trimming leaves nothing.
TEST_P(AsciiSlug, Makes) { EXPECT_EQ(ascii_slug(GetParam().text, "pipeline"), GetParam().slug); }

// In "Orders / Daily (EU)" the runs " / " and " (" each become one underscore, and the one from
// ")" is trimmed off the end. In "a_ b" the underscore is kept and the space adds another, giving
// "a__b". The case names become test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, AsciiSlug,
    testing::Values(SlugCase{"kept_as_is", "orders-daily_v1.2", "orders-daily_v1.2"},
                    SlugCase{"runs_become_one_underscore", "Orders / Daily (EU)", "Orders_Daily_EU"},
                    SlugCase{"non_ascii_is_other", "caf\xc3\xa9 cr\xc3\xa8me", "caf_cr_me"},
                    SlugCase{"dots_and_underscores_trimmed", "._.name._.", "name"},
                    SlugCase{"inner_underscore_runs_kept", "a__b", "a__b"},
                    SlugCase{"kept_underscore_then_other", "a_ b", "a__b"},
                    SlugCase{"only_dots_and_underscores", "._..__", "pipeline"},
                    SlugCase{"dot_dot_cannot_escape", "..", "pipeline"},
                    SlugCase{"slashes_are_gone", "../../etc/passwd", "etc_passwd"},
                    SlugCase{"empty", "", "pipeline"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
