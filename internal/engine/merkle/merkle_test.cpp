#include "internal/engine/merkle/merkle.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/platform/encoding/hex.h"

namespace orva::engine::merkle {
namespace {

using platform::encoding::HexDecode;
using platform::encoding::HexEncode;

// The tree hash of leaves[begin, end) straight from the definition (RFC 9162 §2.1.1).
std::string Mth(const std::vector<std::string>& leaves, uint64_t begin, uint64_t end) {
  const uint64_t n = end - begin;
  if (n == 0) return EmptyRoot();
  if (n == 1) return HashLeaf(leaves[begin]);
  uint64_t k = 1;
  while (k * 2 < n) k *= 2;
  return HashChildren(Mth(leaves, begin, begin + k), Mth(leaves, begin + k, end));
}

std::vector<std::string> Leaves(uint64_t n) {
  std::vector<std::string> leaves;
  for (uint64_t i = 0; i < n; ++i) leaves.push_back("leaf-" + std::to_string(i));
  return leaves;
}

// Builds the tree by appending, keeping every completed node as a store would.
struct BuiltTree {
  CompactRange range;
  std::map<NodeId, std::string> nodes;
  NodeReader Reader() const {
    return [this](const std::vector<NodeId>& ids)
               -> platform::errors::Result<std::map<NodeId, std::string>> {
      std::map<NodeId, std::string> out;
      for (const NodeId& id : ids) {
        if (auto it = nodes.find(id); it != nodes.end()) out[id] = it->second;
      }
      return out;
    };
  }
};

BuiltTree Build(const std::vector<std::string>& leaves) {
  BuiltTree t;
  for (uint64_t i = 0; i < leaves.size(); ++i) {
    std::vector<CompletedNode> completed;
    t.nodes[{0, i}] = HashLeaf(leaves[i]);
    t.range.Append(HashLeaf(leaves[i]), &completed);
    for (CompletedNode& c : completed) t.nodes[c.id] = c.hash;
  }
  return t;
}

// Known answers: the tree hashes of the first n of these eight leaves, as published with the
// reference test vectors for this tree shape.
TEST(MerkleTest, RootsMatchPublishedVectors) {
  const std::vector<std::string> leaves = {"",
                                           "00",
                                           "10",
                                           "2021",
                                           "3031",
                                           "40414243",
                                           "5051525354555657",
                                           "606162636465666768696a6b6c6d6e6f"};
  const std::vector<std::string> roots = {
      "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
      "fac54203e7cc696cf0dfcb42c92a1d9dbaf70ad9e621f4bd8d98662f00e3c125",
      "aeb6bcfe274b70a14fb067a5e5578264db0fa9b51af5e0ba159158f329e06e77",
      "d37ee418976dd95753c1c73862b9398fa2a2cf9b4ff0fdfe8b30cd95209614b7",
      "4e3bbb1f7b478dcfe71fb631631519a3bca12c9aefca1612bfce4c13a86264d4",
      "76e67dadbcdf1e10e1b74ddc608abd2f98dfb16fbce75277b5232a127f2087ef",
      "ddb89be403809e325750d3d263cd78929c2942b7942a34b77e122c9594a74c8c",
      "5dc9da79a70659a9ad559cb701ded9a2ab9d823aad2f4960cfe370eff4604328"};
  EXPECT_EQ(HexEncode(EmptyRoot()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  CompactRange range;
  std::vector<CompletedNode> completed;
  for (size_t i = 0; i < leaves.size(); ++i) {
    range.Append(HashLeaf(HexDecode(leaves[i]).value()), &completed);
    EXPECT_EQ(HexEncode(range.Root()), roots[i]) << "size " << i + 1;
  }
}

// Appending yields every complete subtree exactly once with its definitional hash, and the
// right edge restored from its hashes continues the same tree.
TEST(MerkleTest, AppendCompletesEverySubtreeOnce) {
  const auto leaves = Leaves(70);
  CompactRange range;
  std::vector<CompletedNode> completed;
  for (uint64_t i = 0; i < leaves.size(); ++i) {
    if (i == 37) {  // a restart in the middle: only the right edge survives
      auto restored = CompactRange::Restore(range.size(), range.hashes());
      ASSERT_TRUE(restored.ok()) << restored.error().message();
      range = std::move(restored).value();
    }
    range.Append(HashLeaf(leaves[i]), &completed);
    ASSERT_EQ(range.Root(), Mth(leaves, 0, i + 1)) << "size " << i + 1;
  }
  size_t interior = 0;
  for (int level = 1; (uint64_t{1} << level) <= leaves.size(); ++level) {
    interior += leaves.size() >> level;
  }
  ASSERT_EQ(completed.size(), interior);
  for (const CompletedNode& c : completed) {
    const uint64_t begin = c.id.index << c.id.level;
    EXPECT_EQ(c.hash, Mth(leaves, begin, begin + (uint64_t{1} << c.id.level)));
  }
  EXPECT_FALSE(CompactRange::Restore(5, {HashLeaf("a")}).ok());
  EXPECT_FALSE(CompactRange::Restore(1, {"short"}).ok());
}

// Every proof of every tree up to 40 leaves: the ranges' hashes read from the stored subtrees
// equal the definitional hashes of the same ranges, and the proofs verify; one flipped byte,
// a wrong index or another tree's root makes them fail.
TEST(MerkleTest, ProofsOfEveryShapeVerify) {
  const auto leaves = Leaves(40);
  const BuiltTree tree = Build(leaves);
  const NodeReader reader = tree.Reader();
  std::vector<std::string> roots = {EmptyRoot()};
  for (uint64_t n = 1; n <= leaves.size(); ++n) roots.push_back(Mth(leaves, 0, n));

  for (uint64_t n = 1; n <= leaves.size(); ++n) {
    for (uint64_t i = 0; i < n; ++i) {
      SCOPED_TRACE("inclusion " + std::to_string(i) + " of " + std::to_string(n));
      const auto ranges = InclusionRanges(i, n);
      auto hashes = RangeHashes(ranges, reader);
      ASSERT_TRUE(hashes.ok()) << hashes.error().message();
      for (size_t j = 0; j < ranges.size(); ++j) {
        ASSERT_EQ((*hashes)[j], Mth(leaves, ranges[j].begin, ranges[j].end));
      }
      const std::string leaf = HashLeaf(leaves[i]);
      EXPECT_TRUE(VerifyInclusion(i, n, leaf, *hashes, roots[n]));
      EXPECT_FALSE(VerifyInclusion(i, n, leaf, *hashes, roots[n - 1]));
      if (n > 1) {
        EXPECT_FALSE(VerifyInclusion((i + 1) % n, n, leaf, *hashes, roots[n]));
      }
      if (!hashes->empty()) {
        (*hashes)[0][5] ^= 1;
        EXPECT_FALSE(VerifyInclusion(i, n, leaf, *hashes, roots[n]));
      }
    }
    for (uint64_t m = 1; m <= n; ++m) {
      SCOPED_TRACE("consistency " + std::to_string(m) + " to " + std::to_string(n));
      auto hashes = RangeHashes(ConsistencyRanges(m, n), reader);
      ASSERT_TRUE(hashes.ok()) << hashes.error().message();
      EXPECT_TRUE(VerifyConsistency(m, n, roots[m], roots[n], *hashes));
      if (m < n) {
        EXPECT_FALSE(VerifyConsistency(m, n, roots[m - 1 == 0 ? n : m - 1], roots[n], *hashes));
        EXPECT_FALSE(VerifyConsistency(m, n, roots[m], roots[n - 1], *hashes));
        (*hashes).back()[0] ^= 1;
        EXPECT_FALSE(VerifyConsistency(m, n, roots[m], roots[n], *hashes));
      }
    }
  }
  EXPECT_FALSE(VerifyConsistency(0, 3, EmptyRoot(), roots[3], {}));
}

// A prefix's subtrees are O(log n) stored nodes, and a missing node is an error.
TEST(MerkleTest, RangesReadFewNodesAndMissingOnesFail) {
  EXPECT_EQ(RangeNodes(0, 13), (std::vector<NodeId>{{3, 0}, {2, 2}, {0, 12}}));
  EXPECT_EQ(RangeNodes(0, (uint64_t{1} << 40) - 1).size(), 40u);
  const BuiltTree tree = Build(Leaves(5));
  const std::vector<Range> beyond = {{0, 8}};
  EXPECT_FALSE(RangeHashes(beyond, tree.Reader()).ok());
}

}  // namespace
}  // namespace orva::engine::merkle
