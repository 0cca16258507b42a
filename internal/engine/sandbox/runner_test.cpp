/*
 * Exercises the sandbox policy, broker, runner and JSON forms together through their public calls.
 * Most tests build their own evaluator or broker, so overrides and sessions do not leak between
 * them; the defaults test instead looks at the process-wide objects. The expected texts and lists
 * are compared whole, which also pins member order and capability order.
 */
#include "internal/engine/sandbox/runner.h"

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"
#include "internal/platform/timefmt/clock.h"

namespace orva::engine::sandbox {
namespace {

namespace timefmt = platform::timefmt;

TEST(PolicyTest, DefaultProfileValuesAndJSONForm) {
  const PolicyProfile p = DefaultPolicyProfile();
  platform::json::Writer w;
  WritePolicyProfileJSON(w, p);
  auto text = w.FinishDocument();
  ASSERT_TRUE(text.ok());
  // The whole document is compared, including the final newline that FinishDocument adds.
  // 536870912 is 512 * 1024 * 1024 bytes, and 30000 ms is 30 s.
  EXPECT_EQ(*text,
            R"({"profile_id":"default_fail_closed","max_memory_bytes":536870912,)"
            R"("execution_timeout_ms":30000,"allow_network":false,"host_launch_allowed":true,)"
            R"("child_spawn_allowed":false,"allow_process_spawn":false,)"
            R"("allowed_capabilities":["MEDIA_DECODE","FS_READ_BROKERED","IPC_BROKER"]})"
            "\n");
}

TEST(PolicyTest, EvaluationIsFailClosedAndHonoursOverrides) {
  auto ev = std::make_unique<PolicyEvaluator>();
  const timefmt::Time now = timefmt::Time::Date(2025, 3, 1, 12);
  // NETWORK is absent from the default profile and sits between two listed capabilities, so the
  // split into granted and denied also shows that request order is kept.
  const std::vector<Capability> requested = {"MEDIA_DECODE", "NETWORK", "IPC_BROKER"};
  ComponentIdentity c{.component_id = "dec-1"};
  CapabilityGrant g = ev->Evaluate(c, requested, now);
  EXPECT_EQ(g.component_id, "dec-1");
  EXPECT_EQ(g.granted_capabilities, (std::vector<Capability>{"MEDIA_DECODE", "IPC_BROKER"}));
  EXPECT_EQ(g.denied_capabilities, (std::vector<Capability>{"NETWORK"}));
  EXPECT_TRUE(g.is_fail_closed);

  // The override starts as a copy of the default, so only the profile id and the capability list
  // differ.
  PolicyProfile narrow = DefaultPolicyProfile();
  narrow.profile_id = "decode_only";
  narrow.allowed_capabilities = {"MEDIA_DECODE"};
  ev->SetOverride("dec-1", narrow);
  EXPECT_EQ(ev->ProfileFor("dec-1").profile_id, "decode_only");
  // An override is bound to one component id: dec-2 still gets the default.
  EXPECT_EQ(ev->ProfileFor("dec-2").profile_id, "default_fail_closed");
  g = ev->Evaluate(c, requested, now);
  EXPECT_EQ(g.granted_capabilities, (std::vector<Capability>{"MEDIA_DECODE"}));
  // With only MEDIA_DECODE listed, IPC_BROKER moves from granted to denied and follows NETWORK, as
  // in the request. The override replaces the default list rather than adding to it.
  EXPECT_EQ(g.denied_capabilities, (std::vector<Capability>{"NETWORK", "IPC_BROKER"}));
  ev->RemoveOverride("dec-1");
  EXPECT_EQ(ev->ProfileFor("dec-1").profile_id, "default_fail_closed");
}

TEST(BrokerTest, SessionsOpenAndClose) {
  // A null evaluator is accepted: the broker then supplies one of its own, which the next line
  // checks.
  auto broker = std::make_shared<SandboxBroker>(nullptr);
  ASSERT_NE(broker->evaluator(), nullptr);
  EXPECT_EQ(broker->SessionCount(), 0u);
  auto s = broker->OpenSession({.component_id = "dec"}, {"MEDIA_DECODE", "NETWORK"}, "/srv/in");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->active);
  EXPECT_EQ(s->session_id.size(), 32u);
  EXPECT_NE(s->session_id, s->session_token);
  // Opening succeeds even though one requested capability is refused; the refusal is recorded in
  // the session's grant and does not fail the call.
  EXPECT_EQ(s->grant.denied_capabilities, (std::vector<Capability>{"NETWORK"}));
  EXPECT_EQ(s->allowed_root, "/srv/in");
  EXPECT_TRUE(broker->GetSession(s->session_id).ok());
  EXPECT_TRUE(broker->CloseSession(s->session_id).ok());
  // Closing ends the session's entry, so a second close of the same id answers ErrSessionNotFound
  // instead of succeeding quietly.
  auto again = broker->CloseSession(s->session_id);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(platform::errors::Is(again.error(), ErrSessionNotFound));
  EXPECT_EQ(broker->SessionCount(), 0u);
}

TEST(RunnerTest, NothingRunsUnconfined) {
  auto broker = std::make_shared<SandboxBroker>(nullptr);
  auto runner =
      std::make_shared<SandboxProcessRunner>(broker, std::make_shared<LinuxPlatformAdapter>());
  // The session is looked up before the adapter is asked, so an unknown id gives
  // ErrSessionNotFound and not ErrSandboxNotSupported.
  auto missing = runner->Run("no-such-session", {.path = "/bin/true"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::errors::Is(missing.error(), ErrSessionNotFound));
  auto s = broker->OpenSession({.component_id = "dec"}, {"MEDIA_DECODE"}, "/tmp");
  ASSERT_TRUE(s.ok());
  // With an open session, Run gets as far as the adapter, whose refusal comes back unchanged. The
  // two errors together show which step stopped each call.
  auto run = runner->Run(s->session_id, {.path = "/bin/true"});
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(platform::errors::Is(run.error(), ErrSandboxNotSupported));
}

TEST(RunnerTest, LinuxAdapterKeepsOnlyHarmlessEnvironment) {
  LinuxPlatformAdapter a;
  EXPECT_EQ(a.PlatformName(), "linux");
  // The entries cover a kept name, names outside the list, an empty name, a name without '=', and
  // PATHX, which merely begins with a kept name. TZ appears twice, and only the form with a value
  // survives. Kept entries stay in input order.
  const std::vector<std::string> env = {"PATH=/usr/bin",
                                        "LD_PRELOAD=/evil.so",
                                        "LANG=C.UTF-8",
                                        "DB_CONN_STRING=postgres://secret",
                                        "=x",
                                        "TZ",
                                        "TZ=UTC",
                                        "PATHX=1"};
  EXPECT_EQ(a.SanitizeEnvironment(env),
            (std::vector<std::string>{"PATH=/usr/bin", "LANG=C.UTF-8", "TZ=UTC"}));
}

TEST(DefaultsTest, BuiltOnceWithTheDefaultProfile) {
  SandboxBroker& broker = DefaultBroker();
  SandboxProcessRunner& runner = DefaultRunner();
  // Both comparisons are by address: repeated calls give the same broker, and the runner holds
  // that very object, not an equal one.
  EXPECT_EQ(&broker, &DefaultBroker());
  EXPECT_EQ(runner.broker().get(), &broker);
  EXPECT_EQ(runner.adapter()->PlatformName(), "linux");
  // This count is process-wide state, so it holds only while no earlier test in the same process
  // leaves a session open in the default broker.
  EXPECT_EQ(broker.SessionCount(), 0u);
  const PolicyProfile p = broker.evaluator()->ProfileFor("any-component");
  EXPECT_EQ(p.profile_id, "default_fail_closed");
  EXPECT_EQ(p.max_memory_bytes, 536870912);
  EXPECT_EQ(p.execution_timeout_ms, 30000);
  EXPECT_FALSE(p.allow_network);
  EXPECT_TRUE(p.host_launch_allowed);
  EXPECT_FALSE(p.child_spawn_allowed);
  EXPECT_FALSE(p.allow_process_spawn);
}

TEST(PolicyTest, GrantAndIdentityJSONForms) {
  platform::json::Writer w;
  // The array lets one document hold both records, so one comparison covers the two forms.
  w.BeginArray();
  WriteCapabilityGrantJSON(w, {.component_id = "c",
                               .granted_capabilities = {"MEDIA_DECODE"},
                               .denied_capabilities = {},
                               .is_fail_closed = true,
                               .evaluated_at = timefmt::Time::Date(2025, 3, 1, 12)});
  // The fields are given by position, so this line depends on the declared order of
  // ComponentIdentity; reordering its string members would still compile but change the output.
  WriteComponentIdentityJSON(w, {"c", "n", "1.0", "video", "ab", "signed", "me"});
  w.EndArray();
  auto text = w.FinishDocument();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"([{"component_id":"c","granted_capabilities":["MEDIA_DECODE"],)"
                   R"("denied_capabilities":[],"is_fail_closed":true,)"
                   R"("evaluated_at":"2025-03-01T12:00:00Z"},)"
                   R"({"component_id":"c","name":"n","version":"1.0","plugin_class":"video",)"
                   R"("binary_hash":"ab","signature_status":"signed","signer_identity":"me"}])"
                   "\n");
}

}  // namespace
}  // namespace orva::engine::sandbox
