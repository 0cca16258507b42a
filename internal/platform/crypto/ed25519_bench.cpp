// Signing and verification cost with one long-lived key, the registry's and the usage service's
// pattern: every certificate is signed with the same registry key, every usage record of a
// batch is verified under the same client key.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/platform/crypto/ed25519.h"

namespace orva::platform::crypto {
namespace {

const std::string kMessage =
    R"({"certificate_id":"4f7c1e0c2a9b8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e",)"
    R"("created_at":"2025-03-01T12:00:00.000000000Z","issued_at":"2025-03-01T12:00:00.000000000Z",)"
    R"("issuer":"orva-local","status":"active","valid_until":"2025-05-30T12:00:00.000000000Z"})";

void BM_Ed25519SignSameKey(benchmark::State& state) {
  auto key = GenerateEd25519Key().value();
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519Sign(key.private_key, kMessage));
}
BENCHMARK(BM_Ed25519SignSameKey);

void BM_Ed25519VerifySameKey(benchmark::State& state) {
  auto key = GenerateEd25519Key().value();
  std::string sig = Ed25519Sign(key.private_key, kMessage).value();
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519Verify(key.public_key, kMessage, sig));
}
BENCHMARK(BM_Ed25519VerifySameKey);

// Alternating keys defeat any per-key reuse: the cost of a key seen for the first time.
void BM_Ed25519VerifyAlternatingKeys(benchmark::State& state) {
  auto a = GenerateEd25519Key().value();
  auto b = GenerateEd25519Key().value();
  std::string sa = Ed25519Sign(a.private_key, kMessage).value();
  std::string sb = Ed25519Sign(b.private_key, kMessage).value();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(flip ? Ed25519Verify(a.public_key, kMessage, sa)
                                  : Ed25519Verify(b.public_key, kMessage, sb));
  }
}
BENCHMARK(BM_Ed25519VerifyAlternatingKeys);

}  // namespace
}  // namespace orva::platform::crypto
