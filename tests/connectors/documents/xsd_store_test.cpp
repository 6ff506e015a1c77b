#include "engine/connectors/documents/xml/xsd_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

class XsdStore : public testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / ".sorbel"); }
  std::filesystem::path store() const { return dir_ / ".sorbel" / "xsd_contracts"; }
  ScratchDir dir_;
};

TEST_F(XsdStore, UpdateKeepsOtherLinesAndDropsEveryOldEntryOfTheKey) {
  write_file(store(),
             "# accepted schemas\n"
             "urn:a   aaa1\n"
             "\n"
             "urn:b bbb\n"
             "urn:only-a-uri\n"
             "  urn:a\taaa2  \n");
  auto previous = update_xsd_contract(dir_.path(), "urn:a", "fff");
  ASSERT_TRUE(previous.has_value()) << previous.error().message();
  EXPECT_EQ(*previous, std::optional<std::string>("aaa1"));
  EXPECT_EQ(read_file(store()),
            "# accepted schemas\n"
            "\n"
            "urn:b bbb\n"
            "urn:only-a-uri\n"
            "urn:a fff\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".sorbel" / "xsd_contracts.tmp"));
}

TEST_F(XsdStore, FirstUpdateCreatesTheStore) {
  std::filesystem::remove_all(dir_ / ".sorbel");
  auto previous = update_xsd_contract(dir_.path(), "urn:x", "abc");
  ASSERT_TRUE(previous.has_value()) << previous.error().message();
  EXPECT_EQ(*previous, std::nullopt);
  EXPECT_EQ(read_file(store()), "urn:x abc\n");
}

TEST_F(XsdStore, CrlfLinesAreReadAndRewrittenWithLineFeeds) {
  write_file(store(), "urn:a one\r\n# note\r\nurn:b two\r\n");
  auto all = read_xsd_contracts(dir_.path());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<XsdContract>{{"urn:a", "one"}, {"urn:b", "two"}}));

  ASSERT_TRUE(update_xsd_contract(dir_.path(), "urn:c", "three").has_value());
  EXPECT_EQ(read_file(store()), "urn:a one\n# note\nurn:b two\nurn:c three\n");
}

TEST_F(XsdStore, ReadReturnsEveryEntryInFileOrder) {
  write_file(store(), "urn:b 2\nurn:a 1\nnovalue\n#urn:c 3\nurn:b 4");
  auto all = read_xsd_contracts(dir_.path());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<XsdContract>{{"urn:b", "2"}, {"urn:a", "1"}, {"urn:b", "4"}}));
}

TEST_F(XsdStore, MissingStoreReadsAsEmpty) {
  auto all = read_xsd_contracts(dir_.path());
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

TEST_F(XsdStore, TextThatIsNotUtf8IsAnErrorNamingTheFileAndLeavesItAlone) {
  write_file(store(), "urn:a \xFF\xFE\n");
  auto all = read_xsd_contracts(dir_.path());
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().message().starts_with(store().string() + ": ")) << all.error().message();

  auto updated = update_xsd_contract(dir_.path(), "urn:a", "x");
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(read_file(store()), "urn:a \xFF\xFE\n");
}

TEST_F(XsdStore, AFolderInPlaceOfTheStoreIsAnErrorNotAThrow) {
  std::filesystem::create_directories(store());
  auto all = read_xsd_contracts(dir_.path());
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().message().starts_with(store().string() + ": ")) << all.error().message();
  EXPECT_FALSE(update_xsd_contract(dir_.path(), "urn:a", "x").has_value());
}

// A named pipe in the store's place is refused at once instead of holding every XML run and
// `xsd` command until some process writes to it; a link planted at a temporary name beside the
// store is never written through.
TEST_F(XsdStore, APipeInPlaceOfTheStoreIsRefusedAndNoFixedTemporaryIsWrittenThrough) {
  ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
  auto all = read_xsd_contracts(dir_.path());
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), store().string() + ": not a regular file");
  std::filesystem::remove(store());

  write_file(dir_ / "victim", "keep\n");
  std::filesystem::create_symlink(dir_ / "victim", dir_ / ".sorbel" / "xsd_contracts.tmp");
  ASSERT_TRUE(update_xsd_contract(dir_.path(), "urn:a", "x").has_value());
  EXPECT_EQ(read_file(dir_ / "victim"), "keep\n");
  EXPECT_EQ(read_file(store()), "urn:a x\n");
}

TEST_F(XsdStore, ConcurrentUpdatesFromSeveralProcessesAllSurvive) {
  constexpr int kWriters = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto r = update_xsd_contract(dir_.path(), "urn:k" + std::to_string(i), "v" + std::to_string(i));
      ::_exit(r ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = read_xsd_contracts(dir_.path());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kWriters));
}

struct ContractLineCase {
  std::string name, line;
  std::optional<XsdContract> entry;
};

class ContractLine : public testing::TestWithParam<ContractLineCase> {};

TEST_P(ContractLine, Parses) { EXPECT_EQ(parse_contract_line(GetParam().line), GetParam().entry); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ContractLine,
    testing::Values(ContractLineCase{"entry", "urn:a abc", XsdContract{"urn:a", "abc"}},
                    ContractLineCase{"padded", "  urn:a \t abc def  ", XsdContract{"urn:a", "abc def"}},
                    ContractLineCase{"comment", "# urn:a abc", std::nullopt},
                    ContractLineCase{"indented_comment", "   #urn:a abc", std::nullopt},
                    ContractLineCase{"key_only", "urn:a", std::nullopt},
                    ContractLineCase{"blank", "   ", std::nullopt}),
    [](const auto& i) { return i.param.name; });

// A URI the store accepts comes back from it as the key of exactly one entry; any other is
// refused before the store is touched.
struct UriCase {
  std::string name, uri;
  std::optional<std::string> refusal;
};

class XsdUri : public testing::TestWithParam<UriCase> {};

TEST_P(XsdUri, StoredWholeOrRefused) {
  const UriCase& c = GetParam();
  EXPECT_EQ(xsd_uri_refusal(c.uri), c.refusal);
  if (c.refusal || c.uri.empty()) return;
  ScratchDir dir;
  ASSERT_TRUE(update_xsd_contract(dir.path(), c.uri, std::string(64, 'a')).has_value());
  auto all = read_xsd_contracts(dir.path());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<XsdContract>{{c.uri, std::string(64, 'a')}}));
}

const std::string kUriSpaceRefusal = "--uri may not contain white space or control characters";

INSTANTIATE_TEST_SUITE_P(
    Cases, XsdUri,
    testing::Values(UriCase{"urn", "urn:orders", std::nullopt},
                    UriCase{"fragment_inside", "http://x/s.xsd?v=1#top", std::nullopt},
                    UriCase{"non_ascii_letters", "urn:caf\xc3\xa9", std::nullopt},
                    UriCase{"empty_is_left_to_the_caller", "", std::nullopt},
                    UriCase{"not_utf8", "urn:\xff", "--uri must be UTF-8 text"},
                    UriCase{"c1_control", "urn:a\xc2\x85", kUriSpaceRefusal},
                    UriCase{"em_space", "urn:a\xe2\x80\x83" "b", kUriSpaceRefusal},
                    UriCase{"line_break", "urn:a\nurn:b", kUriSpaceRefusal},
                    UriCase{"comment_mark_first", "#urn",
                            "--uri may not begin with \"#\": the store would read it as a comment"}),
    [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace sorbel
