#include "internal/service/registered_nodes.h"

#include <gtest/gtest.h>

#include "internal/domain/errors.h"

namespace orva::service {
namespace {

namespace errors = platform::errors;
using errors::Result;

// Only the identity matters to the node list.
class IdentityOnlyService final : public Service {
 public:
  Result<domain::Certificate> IssueCertificate(const Context&, const std::string&,
                                               const std::string&, const std::string&,
                                               const std::string&) override {
    return errors::Error::New("unused");
  }
  Result<domain::Certificate> QueryCertificate(const Context&, const std::string&,
                                               const std::string&) override {
    return errors::Error::New("unused");
  }
  Result<BatchRefreshResult> BatchRefresh(const Context&, const std::vector<std::string>&,
                                          const std::string&) override {
    return errors::Error::New("unused");
  }
  Result<domain::Certificate> RevokeCertificate(const Context&, const std::string&,
                                                const std::string&, const std::string&,
                                                const std::string&) override {
    return errors::Error::New("unused");
  }
  Result<std::string> GetContainerMediaBytes(const Context&, const std::string&) override {
    return errors::Error::New("unused");
  }
  Result<domain::RegistryIdentity> GetRegistryIdentity(const Context&) override {
    if (fail) return errors::Error::New("identity unavailable");
    domain::RegistryIdentity id;
    id.RegistryID = "m-own";
    id.EndpointURL = "http://127.0.0.1:8080";
    id.PublicKey = std::string(64, 'a');
    return id;
  }
  Result<domain::RegistryKeyRevocationList> GetRegistryKeyRevocations(const Context&) override {
    return errors::Error::New("unused");
  }
  std::map<std::string, platform::json::Value> GetInfo() const override { return {}; }
  bool fail = false;
};

std::vector<std::string> Ids(const std::vector<config::RegistryTarget>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.RegistryID);
  return ids;
}

TEST(GetRegisteredNodesTest, OwnEntryFirstThenConfiguredAfterCursor) {
  IdentityOnlyService svc;
  config::Config cfg;
  cfg.Federation.Registries = {
      {"p", "https://p"}, {"q", "https://q"}, {"a-before", "https://a"}, {"r", "https://r"}};
  struct Case {
    int64_t limit;
    std::string last;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, "", {"m-own", "p", "q", "a-before", "r"}},
      {2, "", {"m-own", "p"}},
      {0, "p", {"q", "r"}},
      {1, "p", {"q"}},
      {0, "m-own", {"p", "q", "r"}},
      {0, "r", {}},
      {-5, "a-before", {"m-own", "p", "q", "r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last + "/" + std::to_string(c.limit));
    auto nodes = GetRegisteredNodes({}, svc, cfg, c.limit, c.last);
    ASSERT_TRUE(nodes.ok());
    EXPECT_EQ(Ids(*nodes), c.want);
  }
  auto own = GetRegisteredNodes({}, svc, cfg, 1, "");
  EXPECT_EQ((*own)[0].URL, "http://127.0.0.1:8080");
  EXPECT_EQ((*own)[0].PublicKey, std::string(64, 'a'));
}

TEST(GetRegisteredNodesTest, UnknownLastIDAndIdentityFailure) {
  IdentityOnlyService svc;
  config::Config cfg;
  EXPECT_TRUE(
      errors::Is(GetRegisteredNodes({}, svc, cfg, 0, "gone").error(), domain::ErrInvalidCursor));
  svc.fail = true;
  EXPECT_FALSE(GetRegisteredNodes({}, svc, cfg, 0, "").ok());
}

}  // namespace
}  // namespace orva::service
