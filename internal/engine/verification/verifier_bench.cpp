// Cost of a local verification (unpack, manifest decode, creator signature, payload SHA-256)
// against hashing the same payload alone: the engine should add only a constant on top of the
// hash, whatever the container size.
#include <benchmark/benchmark.h>

#include "internal/engine/container/container.h"
#include "internal/engine/verification/verifier.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"

namespace {

namespace pcrypto = orva::platform::crypto;
namespace verification = orva::engine::verification;

// The key is the creator's public key. The payload is held beside the container that embeds it, so
// both benchmarks hash the same bytes.
struct Fixture {
  std::string key;
  std::string container;
  std::string payload;
};

Fixture Make(size_t payload_size) {
  Fixture f;
  auto k = pcrypto::Ed25519KeyFromSeed(std::string(32, 'b'));
  f.key = k->public_key;
  f.payload.assign(payload_size, '\0');
  // The low byte of i * 131 + 7 gives 7, 138, 13 and so on; 131 is odd, so each run of 256 bytes
  // holds every byte value once.
  for (size_t i = 0; i < payload_size; ++i) f.payload[i] = static_cast<char>(i * 131 + 7);
  const std::string manifest =
      R"({"asset_name":"bench","asset_size":)" + std::to_string(payload_size) +
      R"(,"asset_hash":")" + pcrypto::Sha256Hex(f.payload) +
      R"(","creator":"c","issuer":"i","created_at":"2025-03-01T12:00:00Z",)"
      R"("payload_format":"application/octet-stream"})";
  // Pack and Ed25519Sign must get the same manifest string, because the signature covers those
  // exact bytes.
  f.container = *orva::engine::container::Pack(manifest, f.payload,
                                               *pcrypto::Ed25519Sign(k->private_key, manifest));
  return f;
}

void BM_VerifyLocal(benchmark::State& state) {
  // Hashing, signing and packing the fixture happen before the loop, so they stay out of the
  // measured time.
  const Fixture f = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The empty registry address keeps network time out of the figure.
    auto r = verification::VerifyWithRegistry(f.container, f.key, "", "");
    if (!r.ok() || !r->signature_valid || !r->hash_valid)
      state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
  // Only payload bytes are counted, not header or manifest, which keeps the throughput comparable
  // with BM_Sha256Only.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256Only(benchmark::State& state) {
  const Fixture f = Make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pcrypto::Sha256(f.payload));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_VerifyLocal)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Only)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
