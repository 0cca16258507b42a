/*
 * Checks the node listing's order, cursor and limit with one own entry and a small federated list.
 * Own builds the registry's identity, and Ids reduces a result to its identifiers so that whole
 * pages can be compared at once.
 */
#include "internal/service/registered_nodes.h"

#include <gtest/gtest.h>

#include "internal/domain/errors.h"

namespace orva::service {
namespace {

namespace errors = platform::errors;

domain::RegistryIdentity Own() {
  domain::RegistryIdentity id;
  id.registry_id = "m-own";
  id.endpoint_url = "http://127.0.0.1:8080";
  id.public_key = std::string(64, 'a');
  return id;
}

std::vector<std::string> Ids(const std::vector<config::RegistryTarget>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n.registry_id);
  return ids;
}

TEST(PageRegisteredNodesTest, OwnEntryFirstThenConfiguredAfterCursor) {
  // Deliberately unsorted: a-before stands after q but compares lower than p, so a page after p
  // must leave it out.
  const std::vector<config::RegistryTarget> federated = {
      {"p", "https://p"}, {"q", "https://q"}, {"a-before", "https://a"}, {"r", "https://r"}};
  struct Case {
    int64_t limit;
    std::string last;
    std::vector<std::string> want;
  };
  // The last identifier r yields an empty page, not an error, and a limit of -5 means no limit.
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
    auto nodes = PageRegisteredNodes(Own(), federated, c.limit, c.last);
    ASSERT_TRUE(nodes.ok());
    EXPECT_EQ(Ids(*nodes), c.want);
  }
  // A limit of 1 leaves just the own entry, whose address and key must come from the identity.
  auto own = PageRegisteredNodes(Own(), federated, 1, "");
  EXPECT_EQ((*own)[0].url, "http://127.0.0.1:8080");
  EXPECT_EQ((*own)[0].public_key, std::string(64, 'a'));
}

TEST(PageRegisteredNodesTest, UnknownLastIDIsAnInvalidCursor) {
  EXPECT_TRUE(
      errors::Is(PageRegisteredNodes(Own(), {}, 0, "gone").error(), domain::ErrInvalidCursor));
}

}  // namespace
}  // namespace orva::service
