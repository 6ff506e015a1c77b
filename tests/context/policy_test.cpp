/*
 * Checks the policy code from the text of one file up to the decisions taken from it. The parse
 * tests turn text into a PolicyFile, the merge test folds such files into one Policy, and the load
 * tests find the operator's file and the workspace's `.sorbel/policy.yaml` on disk. The later
 * tests ask about hosts, restricted networking and unsigned extensions through functions that look
 * up the policy themselves from the environment. Those tests therefore write their files and set
 * up a PolicyEnv before the first question.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/context/policy.h"
#include "policy_test_support.h"

using namespace sorbel;
using namespace sorbel::policy_testing;

namespace {

using Set = std::set<std::string>;

// ---------------------------------------------------------------------------------------------
// Parsing one file

struct ParseCase {
  std::string_view name;
  std::string_view text;
  // Called only once the text has parsed, so it may read the fields without looking for an error.
  std::function<void(const PolicyFile&)> check;
};

class PolicyParse : public testing::TestWithParam<ParseCase> {};

TEST_P(PolicyParse, ReadsKeys) {
  auto file = parse_policy_file(GetParam().text, "/ops/policy.yaml");
  // Has to be an ASSERT: the next line dereferences the result, which holds no PolicyFile after a
  // failed parse.
  ASSERT_TRUE(file.has_value()) << file.error().message();
  GetParam().check(*file);
}

// For an allow list, absent and empty are opposites: an absent list sets no limit, an empty one
// allows nothing. The two deny sets have no absent state, so being empty is all that can be
// checked for them.
void expect_all_absent(const PolicyFile& f) {
  EXPECT_FALSE(f.mode);
  EXPECT_TRUE(f.componentsDeny.empty());
  EXPECT_TRUE(f.deniedSchemas.empty());
  EXPECT_FALSE(f.allowedDomains);
  EXPECT_FALSE(f.allowedConnections);
  EXPECT_FALSE(f.allowedS3Prefixes);
  EXPECT_FALSE(f.allowedPaths);
  EXPECT_FALSE(f.allowMutation);
  EXPECT_FALSE(f.allowUnsigned);
  EXPECT_FALSE(f.allowDuckdbExternalIo);
  EXPECT_FALSE(f.allowLineageExport);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyParse,
    testing::Values(
        ParseCase{"empty_text", "", expect_all_absent},
        ParseCase{"top_level_not_a_mapping", "- a\n- b\n", expect_all_absent},
        ParseCase{"unknown_sections_ignored", "other: {deny: [x]}\ncomponents: {allow: [y]}\n", expect_all_absent},
        ParseCase{"every_key",
                  R"(mode: report
components:
  deny: [src.*, code.shell]
sinks:
  deniedSchemas: [prod]
  allowedConnections: [warehouse]
  allowedS3Prefixes: ["s3://bucket/area/"]
network:
  allowedDomains: [example.com]
  allowDuckdbExternalIo: true
  allowLineageExport: false
filesystem:
  allowedPaths: [/data/out]
state:
  allowMutation: false
extensions:
  allowUnsigned: false
)",
                  [](const PolicyFile& f) {
                    EXPECT_EQ(f.mode, "report");
                    EXPECT_EQ(f.componentsDeny, (Set{"code.shell", "src.*"}));
                    EXPECT_EQ(f.deniedSchemas, Set{"prod"});
                    EXPECT_EQ(f.allowedConnections, Set{"warehouse"});
                    EXPECT_EQ(f.allowedS3Prefixes, Set{"s3://bucket/area/"});
                    EXPECT_EQ(f.allowedDomains, Set{"example.com"});
                    EXPECT_EQ(f.allowedPaths, Set{"/data/out"});
                    EXPECT_EQ(f.allowDuckdbExternalIo, true);
                    EXPECT_EQ(f.allowLineageExport, false);
                    // Compares presence and value at once: an absent setting is not equal to
                    // false. The difference matters because a Policy starts with mutation allowed,
                    // so a false that was lost as absent would leave it allowed.
                    EXPECT_EQ(f.allowMutation, false);
                    EXPECT_EQ(f.allowUnsigned, false);
                  }},
        ParseCase{"json_document",
                  R"({"mode": "enforce", "network": {"allowedDomains": ["a.com", "b.com"]},
	"state": {"allowMutation": true}})",
                  [](const PolicyFile& f) {
                    EXPECT_EQ(f.mode, "enforce");
                    EXPECT_EQ(f.allowedDomains, (Set{"a.com", "b.com"}));
                    EXPECT_EQ(f.allowMutation, true);
                  }},
        ParseCase{"list_items_trimmed_and_non_texts_dropped",
                  "network:\n  allowedDomains: ['  a.com  ', 42, '   ', true, ~, [x], {k: v}, \"1\", b.com]\n",
                  [](const PolicyFile& f) { EXPECT_EQ(f.allowedDomains, (Set{"1", "a.com", "b.com"})); }},
        ParseCase{"empty_allow_list_is_present",
                  "network:\n  allowedDomains: []\nfilesystem:\n  allowedPaths: []\n",
                  [](const PolicyFile& f) {
                    // A missing list would fail here, since an optional without a value never
                    // equals one holding an empty set. `[]` must survive as a list that allows
                    // nothing.
                    EXPECT_EQ(f.allowedDomains, Set{});
                    EXPECT_EQ(f.allowedPaths, Set{});
                  }},
        ParseCase{"list_of_another_shape_is_absent",
                  "network:\n  allowedDomains: example.com\ncomponents:\n  deny: {a: b}\n",
                  [](const PolicyFile& f) {
                    // Only a sequence counts as a list: neither the lone text nor the mapping is
                    // turned into a set of one item.
                    EXPECT_FALSE(f.allowedDomains);
                    EXPECT_TRUE(f.componentsDeny.empty());
                  }},
        ParseCase{"section_of_another_shape_is_absent", "network: [allowedDomains]\nstate: false\n",
                  expect_all_absent},
        ParseCase{"booleans_other_than_true_false_are_absent",
                  "state:\n  allowMutation: \"false\"\nextensions:\n  allowUnsigned: no\nnetwork:\n"
                  "  allowLineageExport: 0\n  allowDuckdbExternalIo: yes\n",
                  expect_all_absent},
        ParseCase{"boolean_spellings_of_the_core_schema",
                  "state: {allowMutation: FALSE}\nextensions: {allowUnsigned: False}\n",
                  [](const PolicyFile& f) {
                    // `FALSE` and `False` are read as booleans, whereas `no`, `yes`, 0 and the
                    // quoted "false" of the row before leave their settings absent.
                    EXPECT_EQ(f.allowMutation, false);
                    EXPECT_EQ(f.allowUnsigned, false);
                  }},
        ParseCase{"mode_kept_exactly", "mode: Report \n",
                  [](const PolicyFile& f) { EXPECT_EQ(f.mode, "Report"); }},
        ParseCase{"mode_that_is_not_a_text_is_absent", "mode: 3\n",
                  [](const PolicyFile& f) { EXPECT_FALSE(f.mode); }}),
    [](const auto& i) { return std::string(i.param.name); });

struct BadFileCase {
  std::string_view name;
  std::string_view text;
};

class PolicyParseRefuses : public testing::TestWithParam<BadFileCase> {};

TEST_P(PolicyParseRefuses, NamesTheFile) {
  auto file = parse_policy_file(GetParam().text, "/ops/policy.yaml");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(file.error().message().starts_with("policy: /ops/policy.yaml is not valid YAML or JSON: "))
      << file.error().message();
  // Being longer than the fixed beginning proves that some reason follows it; the parser's wording
  // is left open.
  EXPECT_GT(file.error().message().size(), std::string_view("policy: /ops/policy.yaml is not valid YAML or JSON: ").size());
}

// Repeated keys and second documents are refused instead of settled by picking one. In
// duplicate_section, keeping the first `network: {}` would lose the empty allow list of the
// second, and with it the refusal of every host.
INSTANTIATE_TEST_SUITE_P(Cases, PolicyParseRefuses,
                         testing::Values(BadFileCase{"unclosed_flow", "network: {allowedDomains: [a.com\n"},
                                         BadFileCase{"bad_indentation", "network:\n  a: 1\n b: 2\n"},
                                         BadFileCase{"two_documents", "mode: report\n---\nmode: enforce\n"},
                                         BadFileCase{"two_documents_first_empty", "---\n---\nmode: report\n"},
                                         BadFileCase{"duplicate_section", "network: {}\nnetwork: {allowedDomains: []}\n"},
                                         BadFileCase{"duplicate_key", "state:\n  allowMutation: true\n  allowMutation: false\n"}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Merging files

TEST(PolicyMerge, NarrowsOnly) {
  // A default Policy has no allow lists, so the first file to name one sets it and a later file
  // can only intersect: {a.com, b.com} with {b.com, c.com} leaves {b.com}. Deny sets go the other
  // way and are joined, which also only narrows what may run.
  Policy p;
  PolicyFile ops;
  ops.componentsDeny = {"src.*"};
  ops.allowedDomains = Set{"a.com", "b.com"};
  ops.allowMutation = true;
  merge_policy(p, ops, "ops.yaml");
  PolicyFile ws;
  ws.componentsDeny = {"code.shell"};
  ws.allowedDomains = Set{"b.com", "c.com"};
  ws.allowedPaths = Set{"/data"};
  ws.allowMutation = false;
  ws.allowUnsigned = true;
  merge_policy(p, ws, "ws.yaml");
  EXPECT_EQ(p.sources, (std::vector<std::string>{"ops.yaml", "ws.yaml"}));
  EXPECT_EQ(p.componentsDeny, (Set{"code.shell", "src.*"}));
  EXPECT_EQ(p.allowedDomains, Set{"b.com"});  // the workspace file cannot add c.com
  // ops.yaml has no such list, and absent means unlimited, so the list from ws.yaml is taken
  // whole. Treating absent as empty would have left nothing allowed.
  EXPECT_EQ(p.allowedPaths, Set{"/data"});
  EXPECT_FALSE(p.allowedConnections);
  EXPECT_FALSE(p.allowMutation);
  // Still the starting value: ops.yaml is silent here and the true in ws.yaml takes nothing away.
  EXPECT_TRUE(p.allowUnsigned);
  // A later file's true never turns a permission back on.
  PolicyFile again;
  again.allowMutation = true;
  merge_policy(p, again, "again.yaml");
  EXPECT_FALSE(p.allowMutation);
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(PolicyLoad, NoFileGivesDefaults) {
  PolicyScratch dir;
  PolicyEnv env("  \t ", std::nullopt);  // white space only names no file
  auto p = load_policy(dir.path());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->mode, "enforce");
  EXPECT_TRUE(p->sources.empty());
  EXPECT_FALSE(p->allowedDomains);
  EXPECT_TRUE(p->allowMutation);
  EXPECT_TRUE(p->allowUnsigned);
  // The one switch here that starts off. The other three start on, so for them a file matters only
  // by saying false, while this one needs a true from the operator's file.
  EXPECT_FALSE(p->allowDuckdbExternalIo);
  EXPECT_TRUE(p->allowLineageExport);
}

TEST(PolicyLoad, OperatorAndWorkspaceFilesCombine) {
  PolicyScratch dir;
  auto ops = dir.write("ops.yaml",
                       "mode: report\nnetwork:\n  allowedDomains: [a.com, b.com]\n  allowDuckdbExternalIo: true\n"
                       "components:\n  deny: [src.kafka]\n");
  dir.write("ws/.sorbel/policy.yaml",
            "mode: enforce\nnetwork:\n  allowedDomains: [b.com, c.com]\ncomponents:\n  deny: [code.*]\n");
  // The blanks around the path are trimmed: the file is found, and `sources` below lists the bare
  // path.
  PolicyEnv env(" " + ops.string() + " ", std::nullopt);
  auto p = load_policy(dir / "ws");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->mode, "report");  // the workspace file's mode is not used
  EXPECT_EQ(p->allowedDomains, Set{"b.com"});
  EXPECT_TRUE(p->allowDuckdbExternalIo);  // the operator's file can allow it
  EXPECT_EQ(p->componentsDeny, (Set{"code.*", "src.kafka"}));
  EXPECT_EQ(p->sources, (std::vector<std::string>{ops.string(), (dir / "ws" / ".sorbel" / "policy.yaml").string()}));
}

// The two files do not weigh the same for this switch: false counts from either, true only from
// the operator's. In the first half the workspace's lone true leaves the default false standing;
// in the second the workspace's false overrules the operator's true.
TEST(PolicyLoad, WorkspaceFileCannotAllowDuckdbNetworkButCanForbidIt) {
  PolicyScratch dir;
  dir.write("ws/.sorbel/policy.yaml", "network:\n  allowDuckdbExternalIo: true\n");
  {
    PolicyEnv env(std::nullopt, std::nullopt);
    auto p = load_policy(dir / "ws");
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->allowDuckdbExternalIo);
  }
  auto ops = dir.write("ops.yaml", "network:\n  allowDuckdbExternalIo: true\n");
  dir.write("ws2/.sorbel/policy.yaml", "network:\n  allowDuckdbExternalIo: false\n");
  PolicyEnv env(ops.string(), std::nullopt);
  auto p = load_policy(dir / "ws2");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->allowDuckdbExternalIo);
}

// load_policy keeps nothing between calls, unlike cached_allowed_domains. Path and environment
// stay the same for both calls, so only a second read of the file can turn the answer from true to
// false.
TEST(PolicyLoad, ReadsFilesAfreshOnEveryCall) {
  PolicyScratch dir;
  auto ops = dir.write("ops.yaml", "state: {allowMutation: true}\n");
  PolicyEnv env(ops.string(), std::nullopt);
  ASSERT_TRUE(load_policy(std::nullopt)->allowMutation);
  dir.write("ops.yaml", "state: {allowMutation: false}\n");
  EXPECT_FALSE(load_policy(std::nullopt)->allowMutation);
}

// A policy file that cannot be used must give an error and not the defaults, because the defaults
// have no domain list and allow mutation. Each block sets up its own environment and ends it with
// its braces, so that one failure does not carry into the next.
TEST(PolicyLoad, Errors) {
  PolicyScratch dir;
  {
    auto missing = (dir / "nope.yaml").string();
    PolicyEnv env(missing, std::nullopt);
    auto p = load_policy(std::nullopt);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind(), ErrorKind::Config);
    EXPECT_EQ(p.error().message(), "policy: SORBEL_POLICY_FILE names " + missing +
                                       " and it could not be read (No such file or directory). Refusing to run "
                                       "without the policy it points at.");
  }
  {
    // A folder where the workspace file belongs.
    std::filesystem::create_directories(dir / "ws" / ".sorbel" / "policy.yaml");
    PolicyEnv env(std::nullopt, std::nullopt);
    auto p = load_policy(dir / "ws");
    ASSERT_FALSE(p.has_value());
    // Only a workspace file that does not exist may be passed over. A folder of that name does
    // exist, so the load fails with the path and the system's reason.
    EXPECT_EQ(p.error().message(),
              "policy: " + (dir / "ws" / ".sorbel" / "policy.yaml").string() + ": Is a directory");
  }
  {
    // A link that leads nowhere is not "no file": skipping it would drop the workspace's limits.
    std::filesystem::create_directories(dir / "ws2" / ".sorbel");
    // Opening this link fails with "No such file or directory", the same reason as for a file that
    // was never there, so that reason alone cannot decide whether the workspace has a policy.
    std::filesystem::create_symlink(dir / "gone.yaml", dir / "ws2" / ".sorbel" / "policy.yaml");
    PolicyEnv env(std::nullopt, std::nullopt);
    auto p = load_policy(dir / "ws2");
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().message().starts_with("policy: " + (dir / "ws2" / ".sorbel" / "policy.yaml").string() + ": "));
  }
  {
    auto bad = dir.write("bad.yaml", "a: [\n");
    PolicyEnv env(bad.string(), std::nullopt);
    auto p = load_policy(std::nullopt);
    ASSERT_FALSE(p.has_value());
    // A file that was read but does not parse is reported by its path alone; the variable is named
    // when reading itself fails.
    EXPECT_TRUE(p.error().message().starts_with("policy: " + bad.string() + " is not valid YAML or JSON: "));
  }
  {
    // The bytes are not valid UTF-8: 0xE9 opens a sequence of three bytes, and the 't' after it
    // cannot continue one. The message is then the one that names the variable, not the one about
    // invalid YAML or JSON.
    auto latin1 = dir.write("latin1.yaml", "mode: \xE9t\xE9\n");
    PolicyEnv env(latin1.string(), std::nullopt);
    auto p = load_policy(std::nullopt);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().message().starts_with("policy: SORBEL_POLICY_FILE names " + latin1.string()));
  }
}

// ---------------------------------------------------------------------------------------------
// Hosts

struct HostCase {
  std::string_view name;
  std::vector<std::string> allowed;
  // Lower case in each row; it is the case of the entries that varies.
  std::string_view host;
  bool ok;
};

class DomainAllowed : public testing::TestWithParam<HostCase> {};

TEST_P(DomainAllowed, Decides) {
  Set allowed(GetParam().allowed.begin(), GetParam().allowed.end());
  EXPECT_EQ(domain_allowed(allowed, GetParam().host), GetParam().ok);
}

// An entry matches the host itself or a host ending in a dot and the entry: `api.eu.example.com`
// ends in `.example.com`, `badexample.com` does not. Leading `*.` are stripped as often as they
// occur, so `*.*.example.com` means `example.com`. Stripping `*.` leaves an empty entry, which has
// to be passed over: otherwise its suffix would be a bare dot, and `example.com.` would match.
INSTANTIATE_TEST_SUITE_P(
    Cases, DomainAllowed,
    testing::Values(HostCase{"exact", {"example.com"}, "example.com", true},
                    HostCase{"subdomain", {"example.com"}, "api.eu.example.com", true},
                    HostCase{"star_dot_same_as_plain", {"*.example.com"}, "example.com", true},
                    HostCase{"star_dot_subdomain", {"*.example.com"}, "a.example.com", true},
                    HostCase{"repeated_star_dot", {"*.*.example.com"}, "example.com", true},
                    HostCase{"no_dot_before_suffix", {"example.com"}, "badexample.com", false},
                    HostCase{"entry_upper_case", {"Example.COM"}, "api.example.com", true},
                    HostCase{"other_domain", {"example.com"}, "example.org", false},
                    HostCase{"lone_star_allows_nothing", {"*"}, "example.com", false},
                    HostCase{"star_dot_alone_allows_nothing", {"*."}, "example.com.", false},
                    HostCase{"empty_set", {}, "example.com", false},
                    HostCase{"second_entry", {"a.com", "b.com"}, "x.b.com", true}),
    [](const auto& i) { return std::string(i.param.name); });

struct UrlCase {
  std::string_view name;
  std::string_view url;
  // The host as the refusal has to quote it: lower case, without port or brackets. Absent where
  // the URL must pass.
  std::optional<std::string_view> refused_host;
};

class PolicyCheckUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(PolicyCheckUrl, JudgesTheHostAlone) {
  PolicyScratch dir;
  auto ops = dir.write("ops.yaml", "network:\n  allowedDomains: [example.com, '::1']\n");
  PolicyEnv env(ops.string(), std::nullopt);
  auto refusal = policy_check_url(GetParam().url);
  if (!GetParam().refused_host) {
    EXPECT_EQ(refusal, std::nullopt);
  } else {
    EXPECT_EQ(refusal, "policy: " + std::string(*GetParam().refused_host) +
                           " is outside every allowed domain, so this request was not sent");
  }
  // The checks for connecting and resolving must agree with the plain one in both outcomes, down
  // to the text of the refusal.
  EXPECT_EQ(policy_checked_connect(GetParam().url), refusal);
  EXPECT_EQ(policy_checked_resolve(GetParam().url), refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyCheckUrl,
    testing::Values(UrlCase{"full_url", "https://User:Pw@API.Example.com:8443/p/a?q=1#frag", std::nullopt},
                    UrlCase{"outside", "https://Evil.org/x", "evil.org"},
                    UrlCase{"user_info_names_allowed_host", "https://example.com@evil.org/", "evil.org"},
                    UrlCase{"query_carries_allowed_host", "https://evil.org?u=https://example.com", "evil.org"},
                    UrlCase{"fragment_cut", "http://evil.org#@example.com", "evil.org"},
                    UrlCase{"bracketed_ipv6", "http://[::1]:8080/x", std::nullopt},
                    UrlCase{"bracketed_ipv6_outside", "http://[::2]:8080/x", "::2"},
                    UrlCase{"host_and_port", "s3.example.com:443", std::nullopt},
                    UrlCase{"host_and_port_outside", "proxy.local:3128", "proxy.local"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(PolicyCheckUrlCache, NoAllowListPassesEverything) {
  PolicyScratch dir;
  auto ops = dir.write("ops.yaml", "mode: enforce\n");
  PolicyEnv env(ops.string(), std::nullopt);
  // No value means no list, hence no limit; callers must not confuse it with the empty set of the
  // next test.
  EXPECT_EQ(cached_allowed_domains(), std::nullopt);
  EXPECT_EQ(policy_check_url("https://anything.example/"), std::nullopt);
}

TEST(PolicyCheckUrlCache, EmptyAllowListRefusesEverything) {
  PolicyScratch dir;
  auto ops = dir.write("ops.yaml", "network:\n  allowedDomains: []\n");
  PolicyEnv env(ops.string(), std::nullopt);
  EXPECT_EQ(cached_allowed_domains(), Set{});
  // The returned value is the text of a refusal, so true here means refused.
  EXPECT_TRUE(policy_check_url("https://example.com/"));
}

TEST(PolicyCheckUrlCache, UnloadablePolicyRefusesWithItsError) {
  PolicyScratch dir;
  auto missing = (dir / "nope.yaml").string();
  PolicyEnv env(missing, std::nullopt);
  // A failed load shows up as the empty set, which allows nothing, and not as an absent list,
  // which would let every host pass. The refusal then carries the load error in place of the
  // sentence about the host.
  EXPECT_EQ(cached_allowed_domains(), Set{});
  auto refusal = policy_check_url("https://example.com/");
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with("policy: SORBEL_POLICY_FILE names " + missing)) << *refusal;
}

TEST(PolicyCheckUrlCache, KeyedByTheTwoVariables) {
  PolicyScratch dir;
  auto ops = dir.write("ops.yaml", "network:\n  allowedDomains: [a.com]\n");
  dir.write("ws/.sorbel/policy.yaml", "network:\n  allowedDomains: [b.com]\n");
  // The key is the pair SORBEL_POLICY_FILE and SORBEL_WORKSPACE. The workspace's file is already
  // on disk, but plays no part until the second variable names its folder.
  PolicyEnv env(ops.string(), std::nullopt);
  EXPECT_EQ(cached_allowed_domains(), Set{"a.com"});
  // The same key does not see a changed file...
  dir.write("ops.yaml", "network:\n  allowedDomains: [c.com]\n");
  EXPECT_EQ(cached_allowed_domains(), Set{"a.com"});
  // ...a new workspace does, and reads the operator's file afresh.
  ScopedEnv ws("SORBEL_WORKSPACE", (dir / "ws").string());
  EXPECT_EQ(cached_allowed_domains(), Set{});  // {c.com} narrowed by {b.com}
}

TEST(PolicyCheckUrlCache, ConcurrentFirstUsesAgree) {
  PolicyScratch dir;
  auto ops = dir.write("ops.yaml", "network:\n  allowedDomains: [a.com]\n");
  PolicyEnv env(ops.string(), std::nullopt);
  std::vector<std::thread> threads;
  std::atomic<int> agreed{0};
  // Eight threads ask before any answer for this environment has been stored. Each must see the
  // complete list and the mode that goes with it, never an empty or half-made policy.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (cached_allowed_domains() == Set{"a.com"} && restricted_network_mode()) ++agreed;
    });
  // All threads are joined before the count is read, and before the locals they hold by reference,
  // and the policy file, go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(agreed.load(), 8);
}

// ---------------------------------------------------------------------------------------------
// Restricted-network mode and unsigned extensions

struct RestrictedCase {
  std::string_view name;
  std::optional<std::string_view> ops;  // the operator's file, absent: none
  bool restricted;
};

class RestrictedNetwork : public testing::TestWithParam<RestrictedCase> {};

TEST_P(RestrictedNetwork, Decides) {
  PolicyScratch dir;
  std::optional<std::string> file;
  // `file` stays absent for the no_policy row, so that no operator's file is named at all; an
  // empty text would instead be a file without settings.
  if (GetParam().ops) file = dir.write("ops.yaml", std::string(*GetParam().ops)).string();
  PolicyEnv env(file, std::nullopt);
  EXPECT_EQ(restricted_network_mode(), GetParam().restricted);
}

// Three conditions restrict the network together: a domain list is present, even an empty one, the
// mode is not exactly `report`, and DuckDB's external I/O is not allowed. The rows take away one
// at a time and expect false. A policy that does not parse restricts as well, since its limits
// cannot be known.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestrictedNetwork,
    testing::Values(RestrictedCase{"no_policy", std::nullopt, false},
                    RestrictedCase{"enforce_with_domains", "network: {allowedDomains: [a.com]}\n", true},
                    RestrictedCase{"empty_domain_list", "network: {allowedDomains: []}\n", true},
                    RestrictedCase{"no_domain_list", "mode: enforce\n", false},
                    RestrictedCase{"duckdb_io_allowed",
                                   "network: {allowedDomains: [a.com], allowDuckdbExternalIo: true}\n", false},
                    RestrictedCase{"report_mode", "mode: report\nnetwork: {allowedDomains: [a.com]}\n", false},
                    // Any mode but "report" enforces: a misspelt mode must not lift the limits.
                    RestrictedCase{"capital_report_enforces", "mode: Report\nnetwork: {allowedDomains: [a.com]}\n", true},
                    RestrictedCase{"unknown_mode_enforces", "mode: audit\nnetwork: {allowedDomains: [a.com]}\n", true},
                    RestrictedCase{"malformed_policy_restricts", "network: [\n", true}),
    [](const auto& i) { return std::string(i.param.name); });

// A plain TEST may share the name of the fixture above, as the table's tests are registered under
// `Cases/RestrictedNetwork`. Here the domain list comes from the workspace alone, which is enough
// to restrict.
TEST(RestrictedNetwork, WorkspaceFileCounts) {
  PolicyScratch dir;
  dir.write("ws/.sorbel/policy.yaml", "network:\n  allowedDomains: [a.com]\n  allowDuckdbExternalIo: true\n");
  PolicyEnv env(std::nullopt, (dir / "ws").string());
  EXPECT_TRUE(restricted_network_mode());  // the workspace cannot allow DuckDB's network itself
}

TEST(PolicyModes, OnlyExactReportIsReportOnly) {
  for (auto [mode, report] : std::vector<std::pair<std::string, bool>>{
           {"report", true}, {"enforce", false}, {"Report", false}, {"", false}, {"report ", false}}) {
    Policy p;
    // Set directly, so the mode is judged as it stands: `report ` with its blank enforces. In a
    // file the YAML reader would already have dropped that blank, as the mode_kept_exactly row
    // shows.
    p.mode = mode;
    EXPECT_EQ(policy_reports_only(p), report) << mode;
  }
}

TEST(PolicyUnsigned, FollowsTheWorkspacePolicy) {
  PolicyScratch dir;
  dir.write("ws/.sorbel/policy.yaml", "extensions:\n  allowUnsigned: false\n");
  dir.write("ws2/.sorbel/policy.yaml", "extensions:\n  allowUnsigned: true\n");
  {
    PolicyEnv env(std::nullopt, (dir / "ws").string());
    EXPECT_FALSE(policy_allows_unsigned_extensions());
  }
  {
    PolicyEnv env(std::nullopt, (dir / "ws2").string());
    EXPECT_TRUE(policy_allows_unsigned_extensions());
  }
  {
    PolicyEnv env((dir / "missing.yaml").string(), (dir / "ws2").string());
    // The workspace's true does not help: the operator's file is missing, so the load fails, and a
    // failed load answers false even though the default is true.
    EXPECT_FALSE(policy_allows_unsigned_extensions());
  }
}

}  // namespace
