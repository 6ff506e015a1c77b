/*
 * Checks that the policy's domain list reaches the HTTP agent through the installed hooks, and
 * that without a list no hooks are installed. Each test sets the environment, then installs the
 * hooks, then makes the agent.
 */
#include <gtest/gtest.h>

#include "engine/context/http/agent.h"
#include "engine/context/policy.h"
#include "policy_test_support.h"

using namespace sorbel;
using namespace sorbel::policy_testing;

namespace {

// Puts the default hooks back so that the agent's own tests see them.
struct InstalledPolicyHooks {
  InstalledPolicyHooks() { install_policy_http_hooks(); }
  ~InstalledPolicyHooks() { set_http_policy_hooks(allow_all_http_policy_hooks()); }
};

HttpSettings quick() {
  HttpSettings s;
  s.read_timeout_secs = 5;
  s.connect_timeout_secs = 5;
  return s;
}

TEST(PolicyHttpHooks, RefuseHostsOutsideTheAllowListBeforeSending) {
  PolicyScratch dir;
  auto ops = dir.write("ops.yaml", "network:\n  allowedDomains: [example.com]\n");
  PolicyEnv env(ops.string(), std::nullopt);
  // Built after `env`, since the policy found there decides whether hooks are installed.
  InstalledPolicyHooks hooks;
  HttpAgent agent = new_http_agent(quick());
  ASSERT_TRUE(agent.policy_hooks_installed());
  HttpRequest request;
  request.url = "http://127.0.0.1:9/never";
  auto answer = agent.send(request);
  ASSERT_FALSE(answer.has_value());
  // Nothing need listen on the port, so a failed connection would be an error too; only the kind
  // shows that the policy stopped it.
  EXPECT_EQ(answer.error().kind, HttpTransportError::Kind::PolicyRefused);
  EXPECT_EQ(answer.error().message, "policy: 127.0.0.1 is outside every allowed domain, so this request was not sent");
}

TEST(PolicyHttpHooks, NoAllowListInstallsNothing) {
  PolicyScratch dir;
  auto ops = dir.write("ops.yaml", "mode: enforce\n");
  PolicyEnv env(ops.string(), std::nullopt);
  InstalledPolicyHooks hooks;
  EXPECT_FALSE(new_http_agent(quick()).policy_hooks_installed());
}

}  // namespace
