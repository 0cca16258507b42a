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
  EXPECT_EQ(*text,
            R"({"profile_id":"default_fail_closed","max_memory_bytes":536870912,)"
            R"("execution_timeout_ms":30000,"allow_network":false,"host_launch_allowed":true,)"
            R"("child_spawn_allowed":false,"allow_process_spawn":false,)"
            R"("allowed_capabilities":["MEDIA_DECODE","FS_READ_BROKERED","IPC_BROKER"]})"
            "\n");
}

TEST(PolicyTest, EvaluationIsFailClosedAndHonoursOverrides) {
  auto ev = NewPolicyEvaluator();
  const timefmt::Time now = timefmt::Time::Date(2025, 3, 1, 12);
  const std::vector<Capability> requested = {"MEDIA_DECODE", "NETWORK", "IPC_BROKER"};
  ComponentIdentity c{.ComponentID = "dec-1"};
  CapabilityGrant g = ev->Evaluate(c, requested, now);
  EXPECT_EQ(g.ComponentID, "dec-1");
  EXPECT_EQ(g.GrantedCapabilities, (std::vector<Capability>{"MEDIA_DECODE", "IPC_BROKER"}));
  EXPECT_EQ(g.DeniedCapabilities, (std::vector<Capability>{"NETWORK"}));
  EXPECT_TRUE(g.IsFailClosed);

  PolicyProfile narrow = DefaultPolicyProfile();
  narrow.ProfileID = "decode_only";
  narrow.AllowedCapabilities = {"MEDIA_DECODE"};
  ev->SetOverride("dec-1", narrow);
  EXPECT_EQ(ev->ProfileFor("dec-1").ProfileID, "decode_only");
  EXPECT_EQ(ev->ProfileFor("dec-2").ProfileID, "default_fail_closed");
  g = ev->Evaluate(c, requested, now);
  EXPECT_EQ(g.GrantedCapabilities, (std::vector<Capability>{"MEDIA_DECODE"}));
  EXPECT_EQ(g.DeniedCapabilities, (std::vector<Capability>{"NETWORK", "IPC_BROKER"}));
  ev->RemoveOverride("dec-1");
  EXPECT_EQ(ev->ProfileFor("dec-1").ProfileID, "default_fail_closed");
}

TEST(BrokerTest, SessionsOpenAndClose) {
  auto broker = NewSandboxBroker(nullptr);
  ASSERT_NE(broker->evaluator(), nullptr);
  EXPECT_EQ(broker->SessionCount(), 0u);
  auto s = broker->OpenSession({.ComponentID = "dec"}, {"MEDIA_DECODE", "NETWORK"}, "/srv/in");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->Active);
  EXPECT_EQ(s->SessionID.size(), 32u);
  EXPECT_NE(s->SessionID, s->SessionToken);
  EXPECT_EQ(s->Grant.DeniedCapabilities, (std::vector<Capability>{"NETWORK"}));
  EXPECT_EQ(s->AllowedRoot, "/srv/in");
  EXPECT_TRUE(broker->GetSession(s->SessionID).ok());
  EXPECT_TRUE(broker->CloseSession(s->SessionID).ok());
  auto again = broker->CloseSession(s->SessionID);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(platform::errors::Is(again.error(), ErrSessionNotFound));
  EXPECT_EQ(broker->SessionCount(), 0u);
}

TEST(RunnerTest, NothingRunsUnconfined) {
  auto broker = NewSandboxBroker(nullptr);
  auto runner = NewSandboxProcessRunner(broker, std::make_shared<LinuxPlatformAdapter>());
  auto missing = runner->Run("no-such-session", {.Path = "/bin/true"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::errors::Is(missing.error(), ErrSessionNotFound));
  auto s = broker->OpenSession({.ComponentID = "dec"}, {"MEDIA_DECODE"}, "/tmp");
  ASSERT_TRUE(s.ok());
  auto run = runner->Run(s->SessionID, {.Path = "/bin/true"});
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(platform::errors::Is(run.error(), ErrSandboxNotSupported));
}

TEST(RunnerTest, LinuxAdapterKeepsOnlyHarmlessEnvironment) {
  LinuxPlatformAdapter a;
  EXPECT_EQ(a.PlatformName(), "linux");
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
  EXPECT_EQ(&broker, &DefaultBroker());
  EXPECT_EQ(runner.broker().get(), &broker);
  EXPECT_EQ(runner.adapter()->PlatformName(), "linux");
  EXPECT_EQ(broker.SessionCount(), 0u);
  const PolicyProfile p = broker.evaluator()->ProfileFor("any-component");
  EXPECT_EQ(p.ProfileID, "default_fail_closed");
  EXPECT_EQ(p.MaxMemoryBytes, 536870912);
  EXPECT_EQ(p.ExecutionTimeoutMs, 30000);
  EXPECT_FALSE(p.AllowNetwork);
  EXPECT_TRUE(p.HostLaunchAllowed);
  EXPECT_FALSE(p.ChildSpawnAllowed);
  EXPECT_FALSE(p.AllowProcessSpawn);
}

TEST(PolicyTest, GrantAndIdentityJSONForms) {
  platform::json::Writer w;
  w.BeginArray();
  WriteCapabilityGrantJSON(w, {.ComponentID = "c",
                               .GrantedCapabilities = {"MEDIA_DECODE"},
                               .DeniedCapabilities = {},
                               .IsFailClosed = true,
                               .EvaluatedAt = timefmt::Time::Date(2025, 3, 1, 12)});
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
