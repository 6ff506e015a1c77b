// `xsd list|accept` and `audit` as a user runs them: the contract store, the audit trail the
// acceptance leaves, the audit filters and output forms, and the refusals with their exit codes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

const std::string kFingerprintA(64, 'a');
const std::string kFingerprintB = std::string(60, 'B') + "0f9C";

const char* kXsdUsageStart = "sorbel-runner xsd <list|accept> [flags]\n\nInspect or explicitly";

TEST(XsdCommand, AcceptListsAndRecordsInTheAuditLog) {
  TempDir ws;
  auto empty = run_runner({"xsd", "list"}, ws.path());
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "no accepted XSD contracts under ./.sorbel/xsd_contracts\n");
  EXPECT_EQ(run_runner({"xsd", "list", "--json"}, ws.path()).out, "[]\n");

  auto first = run_runner({"xsd", "accept", "--uri", "urn:orders", "--fingerprint", kFingerprintA},
                          ws.path(), {{"SORBEL_ACTOR", "ana"}, {"SORBEL_ACTOR_ROLE", "admin"}});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "urn:orders: accepted " + kFingerprintA +
                           "\nRecorded the acceptance in ./logs/audit.ndjson\n");

  auto second = run_runner({"xsd", "--workspace", ws.path().string(), "accept", "--uri",
                            "urn:orders", "--fingerprint", kFingerprintB, "--reason", "", "--json"},
                           "/");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, "{\n  \"uri\": \"urn:orders\",\n  \"previous\": \"" + kFingerprintA +
                            "\",\n  \"accepted\": \"" + kFingerprintB +
                            "\",\n  \"reason\": \"\"\n}\n");
  auto fresh = run_runner({"xsd", "accept", "--json", "--uri", "urn:b", "--fingerprint",
                           kFingerprintA},
                          ws.path());
  EXPECT_NE(fresh.out.find("\"previous\": null"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("\"reason\": \"no reason supplied\""), std::string::npos);

  auto listed = run_runner({"xsd", "list"}, ws.path());
  EXPECT_EQ(listed.out, "urn:orders " + kFingerprintB + "\nurn:b " + kFingerprintA + "\n");

  const auto lines = lines_of(read_text(ws.path() / "logs/audit.ndjson"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"actor\":\"ana\",\"role\":\"admin\",\"action\":\"xsd.contract.accept\","
                          "\"target\":\"urn:orders\",\"outcome\":\"allowed\",\"detail\":\"none -> " +
                          kFingerprintA + "; reason: no reason supplied\"}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"detail\":\"" + kFingerprintA + " -> " + kFingerprintB + "; reason: \"}"),
            std::string::npos)
      << lines[1];
}

TEST(XsdCommand, SuccessIsClaimedOnlyWhenThisEntryWasWritten) {
  TempDir ws;
  // Something exists at the log's path, but no line can be appended to it: the acceptance
  // stands, and the command says it is not in the audit trail.
  fs::create_directories(ws.path() / "logs");
  fs::create_symlink("/dev/full", ws.path() / "logs/audit.ndjson");
  auto r = run_runner({"xsd", "accept", "--uri", "u", "--fingerprint", kFingerprintB}, ws.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "u: accepted " + kFingerprintB + "\n");
  EXPECT_NE(r.err.find("warning: the contract was accepted, but nothing could be written to the "
                       "audit log at ./logs/audit.ndjson. The change is in the store and is NOT "
                       "in the audit trail.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(run_runner({"xsd", "list"}, ws.path()).out, "u " + kFingerprintB + "\n");
}

TEST(XsdCommand, RefusalsAndHelp) {
  TempDir ws;
  struct Case {
    std::vector<std::string> args;
    std::string err;  // whole standard error; "USAGE" stands for the usage text
  };
  const std::string bad_fp =
      "sorbel-runner xsd accept: --fingerprint must be a 64-character SHA-256 hex digest\n";
  const std::string bad_uri =
      "sorbel-runner xsd accept: --uri may not contain white space or control characters\n";
  const std::vector<Case> cases = {
      {{"list", "--uri"}, "sorbel-runner xsd: --uri needs a value\n\nUSAGE\n"},
      {{"list", "--bogus", "--help"}, "sorbel-runner xsd: unknown flag --bogus\n\nUSAGE\n"},
      {{"list", "accept"}, "sorbel-runner xsd: unexpected argument accept\n\nUSAGE\n"},
      {{"list", "--workspace", "nowhere"},
       "sorbel-runner xsd: nowhere is not a directory. Name the workspace with --workspace.\n"},
      {{}, "USAGE\n"},
      {{"show"}, "USAGE\n"},
      {{"accept", "--uri", "", "--fingerprint", kFingerprintA},
       "sorbel-runner xsd accept: --uri is required\n"},
      {{"accept", "--uri", "u", "--fingerprint", std::string(63, 'a')}, bad_fp},
      {{"accept", "--uri", "u", "--fingerprint", std::string(65, 'a')}, bad_fp},
      {{"accept", "--uri", "u", "--fingerprint", std::string(63, 'a') + "g"}, bad_fp},
      {{"accept", "--uri", "u", "--fingerprint", kFingerprintA, "--reason", "a\rb"},
       "sorbel-runner xsd accept: --reason may not contain newlines\n"},
      // One line per contract: a line break would add a second contract, white space would
      // split the URI, a leading "#" would make the line a comment.
      {{"accept", "--uri", "urn:a\nurn:evil " + kFingerprintA, "--fingerprint", kFingerprintA},
       bad_uri},
      {{"accept", "--uri", "urn:a b", "--fingerprint", kFingerprintA}, bad_uri},
      {{"accept", "--uri", "urn:a\tb", "--fingerprint", kFingerprintA}, bad_uri},
      {{"accept", "--uri", "urn:a\xc2\xa0" "b", "--fingerprint", kFingerprintA}, bad_uri},
      {{"accept", "--uri", "urn:a\x7f", "--fingerprint", kFingerprintA}, bad_uri},
      {{"accept", "--uri", "#urn", "--fingerprint", kFingerprintA},
       "sorbel-runner xsd accept: --uri may not begin with \"#\": the store would read it as a "
       "comment\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"xsd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_runner(args, ws.path());
    EXPECT_EQ(r.code, 2) << c.err;
    std::string err = r.err;
    if (auto at = err.find(kXsdUsageStart); at != std::string::npos) {
      auto end = err.find("during execution.\n", at);
      ASSERT_NE(end, std::string::npos);
      err.replace(at, end + std::string("during execution.\n").size() - at, "USAGE");
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(ws.path() / ".sorbel/xsd_contracts"));
  EXPECT_FALSE(fs::exists(ws.path() / "logs"));

  auto help = run_runner({"xsd", "--help", "--bogus"}, ws.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with(kXsdUsageStart));
  EXPECT_TRUE(help.out.ends_with("acceptance never happens implicitly during execution.\n\n"));
}

// One line of the log, as the console writes it.
std::string audit_line(const std::string& at, const std::string& actor, const std::string& role,
                       const std::string& action, const std::string& target,
                       const std::string& outcome) {
  return "{\"at\":\"" + at + "\",\"actor\":\"" + actor + "\",\"role\":\"" + role +
         "\",\"action\":\"" + action + "\",\"target\":\"" + target + "\",\"outcome\":\"" +
         outcome + "\"}\n";
}

TEST(AuditCommand, FiltersAndFormats) {
  TempDir ws;
  auto none = run_runner({"audit"}, ws.path());
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "No ./logs/audit.ndjson yet. The console writes one the first time somebody "
                      "signs in or is refused.\n");

  const std::string long_actor(56, 'z');
  write_text(ws.path() / "logs/audit.ndjson",
             audit_line("2025-03-04T05:06:07.123+00:00", "ana", "admin", "schedule.write", "s1",
                        "allowed") +
                 "not json\n" +
                 audit_line("2025-03-04T06:00:00+00:00", "bob", "viewer", "schedules.read", "-",
                            "denied") +
                 audit_line("2025-03-05T01:02:03+00:00", long_actor, "operator",
                            "schedule.delete", "s2", "denied") +
                 "{\"at\":\"2025-03-06T1\",\"actor\":\"-\",\"role\":\"-\",\"action\":\"sign_in\","
                 "\"target\":\"console\",\"outcome\":\"unauthenticated\",\"detail\":\"bad key\"}\n");

  auto all = run_runner({"audit"}, ws.path());
  EXPECT_EQ(all.code, 0);
  // The who column is as wide as the widest who text, but never wider than 40.
  EXPECT_EQ(all.out,
            "2025-03-06 1         - (-)                                    unauthenticated  "
            "sign_in                console\n"
            "2025-03-05 01:02:03  " + long_actor + " (operator) denied           schedule.delete"
            "        s2\n"
            "2025-03-04 06:00:00  bob (viewer)                             denied           "
            "schedules.read         -\n"
            "2025-03-04 05:06:07  ana (admin)                              allowed          "
            "schedule.write         s1\n");
  EXPECT_EQ(all.err, "\n1 line(s) could not be read and were skipped.\n");

  // A whole action or its family; outcomes ignoring case; the limit and the note it leaves.
  auto family = run_runner({"audit", "--action", "schedule", "--outcome", "DENIED"}, ws.path());
  EXPECT_EQ(family.code, 0) << family.err;
  EXPECT_EQ(lines_of(family.out).size(), 1u);
  EXPECT_NE(family.out.find("schedule.delete"), std::string::npos);

  auto limited = run_runner({"audit", "--limit", "+2", "--actor", "ANA", "--limit", "1"}, ws.path());
  EXPECT_EQ(limited.out, "2025-03-04 05:06:07  ana (admin) allowed          schedule.write         "
                         "s1\n");
  auto more = run_runner({"audit", "--limit", "1"}, ws.path());
  EXPECT_TRUE(more.out.ends_with("\nOlder entries exist. Raise --limit to see further back.\n"))
      << more.out;

  auto json = run_runner({"audit", "--json", "--outcome", "unauthenticated", "--workspace",
                          ws.path().string()},
                         "/");
  EXPECT_EQ(json.out,
            "{\n  \"entries\": [\n    {\n      \"at\": \"2025-03-06T1\",\n      \"actor\": \"-\",\n"
            "      \"role\": \"-\",\n      \"action\": \"sign_in\",\n      \"target\": \"console\",\n"
            "      \"outcome\": \"unauthenticated\",\n      \"detail\": \"bad key\"\n    }\n  ],\n"
            "  \"unreadable\": 1,\n  \"more\": false\n}\n");
  auto json_none = run_runner({"audit", "--json", "--actor", "nobody"}, ws.path());
  EXPECT_EQ(json_none.out, "{\n  \"entries\": [],\n  \"unreadable\": 1,\n  \"more\": false\n}\n");
  auto text_none = run_runner({"audit", "--actor", "nobody"}, ws.path());
  EXPECT_EQ(text_none.out, "Nothing in ./logs/audit.ndjson matches.\n");
  EXPECT_EQ(text_none.err, "");
}

TEST(AuditCommand, ArgumentsHelpAndReadErrors) {
  TempDir ws;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--outcome", "refused"},
       "unknown outcome 'refused': expected allowed, denied or unauthenticated"},
      {{"--limit", "-1"}, "--limit needs a number"},
      {{"--limit", "ten"}, "--limit needs a number"},
      {{"--limit", "18446744073709551616"}, "--limit needs a number"},
      {{"--actor"}, "--actor needs a value"},
      {{"--json", "-h"}, "unknown argument: -h"},
      {{"list"}, "unknown argument: list"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"audit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_runner(args, ws.path());
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, "sorbel-runner: " + c.err + "\n");
  }
  auto help = run_runner({"audit", "-h", "--json"}, ws.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.size(), 607u);
  EXPECT_TRUE(help.out.starts_with("sorbel-runner audit - who did what through the management "
                                   "console\n\nUSAGE:\n"));

  fs::create_directories(ws.path() / "logs/audit.ndjson");
  auto unreadable = run_runner({"audit"}, ws.path());
  EXPECT_EQ(unreadable.code, 2);
  EXPECT_TRUE(unreadable.err.starts_with("sorbel-runner: ")) << unreadable.err;
}

}  // namespace
}  // namespace sorbel::e2e
