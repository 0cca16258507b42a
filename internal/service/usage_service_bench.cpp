// CPU cost of one batch of 100 signed usage records on its way through the service: decoding
// the body, the canonical form and the signature check of each record, and the in-memory
// additions. Separates the service's own work from HTTP and database time in the wrk runs
// (bench/usage).

#include <benchmark/benchmark.h>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/repository/usage_memory_repository.h"
#include "internal/service/usage_service.h"

namespace orva::service {
namespace {

struct Fixture {
  Fixture() {
    key = *platform::crypto::Ed25519KeyFromSeed(std::string(32, '\x01'));
    platform::json::Writer w;
    w.BeginObject().Key("records").BeginArray();
    for (int i = 0; i < 100; ++i) {
      UsageRecord r{.asset_id = "bench-asset-" + std::to_string(i), .usage_count = 1};
      r.signature = platform::encoding::HexEncode(
          *platform::crypto::Ed25519Sign(key.private_key, *r.MarshalJCS()));
      WriteUsageRecord(w, r);
    }
    w.EndArray().EndObject();
    body = *w.Finish();
    request = *DecodeUsageBatchSyncRequest(body);
  }
  platform::crypto::Ed25519KeyPair key;
  std::string body;
  UsageBatchSyncRequest request;
};

const Fixture& F() {
  static const Fixture f;
  return f;
}

void BM_DecodeBatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DecodeUsageBatchSyncRequest(F().body));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeBatch);

void BM_MarshalJCS(benchmark::State& state) {
  const UsageRecord& r = *F().request.records[0];
  for (auto _ : state) benchmark::DoNotOptimize(r.MarshalJCS());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarshalJCS);

void BM_VerifyRecord(benchmark::State& state) {
  const UsageRecord& r = *F().request.records[0];
  for (auto _ : state) benchmark::DoNotOptimize(VerifyUsageRecord(r, F().key.public_key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyRecord);

void BM_ProcessBatchSyncInMemory(benchmark::State& state) {
  auto service = std::make_shared<RepositoryUsageService>(
      std::make_shared<repository::InMemoryUsageRepository>());
  for (auto _ : state) {
    benchmark::DoNotOptimize(service->ProcessBatchSync(
        {}, F().request, std::span<const std::string>(&F().key.public_key, 1)));
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ProcessBatchSyncInMemory);

}  // namespace
}  // namespace orva::service
