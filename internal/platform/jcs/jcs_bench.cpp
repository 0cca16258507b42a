// Cost of canonicalizing and writing a typical asset manifest.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/platform/jcs/jcs.h"
#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace orva::platform::jcs {
namespace {

namespace json = platform::json;

// The default member values are the whole fixture: a plain Manifest{} is what gets written, parsed
// and canonicalized below, so changing a value or its length shifts the timings of those
// benchmarks.
struct Manifest {
  std::string asset_name = "Sunset over the harbour (director's cut) <4K>.mp4";
  // Larger than 32 bits can hold, hence int64_t.
  int64_t asset_size = 7340032123;
  std::string asset_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  std::string creator = "Studio Nordlicht GmbH \xe2\x80\x94 Hamburg";
  std::string issuer = "orva-local";
  std::string created_at = "2025-03-01T12:00:00.123456789+02:00";
  std::string payload_format = "video/mp4";
  bool usage_opt_in = true;
  std::string publisher_opt_in_proof =
      "3045022100c8d1f2a3b4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f0220"
      "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809";
};

// Members go out in declaration order, which is not canonical order: asset_hash must move ahead of
// asset_name, and created_at ahead of creator. The canonicalizing benchmarks therefore have real
// reordering to do.
void WriteManifest(json::Writer& w, const Manifest& m) {
  w.BeginObject()
      .Member("asset_name", m.asset_name)
      .Member("asset_size", m.asset_size)
      .Member("asset_hash", m.asset_hash)
      .Member("creator", m.creator)
      .Member("issuer", m.issuer)
      .Member("created_at", m.created_at)
      .Member("payload_format", m.payload_format);
  // The last two members are written only when set, so a false flag or an empty proof leaves the
  // name out altogether. The defaults set both, giving nine members.
  if (m.usage_opt_in) w.Member("usage_opt_in", true);
  if (!m.publisher_opt_in_proof.empty()) {
    w.Member("publisher_opt_in_proof", m.publisher_opt_in_proof);
  }
  w.EndObject();
}

std::string ManifestText() {
  json::Writer w;
  WriteManifest(w, Manifest{});
  return *w.FinishDocument();
}

void BM_WriteManifestDocument(benchmark::State& state) {
  const Manifest m;
  for (auto _ : state) {
    // A fresh writer each time, so its construction and output growth are part of the measured
    // cost.
    json::Writer w;
    WriteManifest(w, m);
    Result<std::string> out = w.FinishDocument();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteManifestDocument);

void BM_ParseManifest(benchmark::State& state) {
  const std::string text = ManifestText();
  for (auto _ : state) {
    Result<json::Value> v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  // Total input bytes, from which the library reports throughput beside the time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseManifest);

void BM_DecodeManifestRecord(benchmark::State& state) {
  const std::string text = ManifestText();
  for (auto _ : state) {
    Manifest m;
    // Parsing is inside the loop, so the time covers text to record; compare with BM_ParseManifest
    // to see the share of the field decoding.
    Result<json::Value> v = json::Parse(text);
    json::ObjectDecoder d(*v);
    d.Field("asset_name", &m.asset_name)
        .Field("asset_size", &m.asset_size)
        .Field("asset_hash", &m.asset_hash)
        .Field("creator", &m.creator)
        .Field("issuer", &m.issuer)
        .Field("created_at", &m.created_at)
        .Field("payload_format", &m.payload_format)
        .Field("usage_opt_in", &m.usage_opt_in)
        .Field("publisher_opt_in_proof", &m.publisher_opt_in_proof);
    Status s = d.Finish();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecodeManifestRecord);

void BM_CanonicalizeJCSTree(benchmark::State& state) {
  // Parsed once outside the loop. Each iteration still runs all four steps, including writing the
  // tree out and reading it back.
  const json::Value tree = *json::Parse(ManifestText());
  for (auto _ : state) {
    Result<std::string> out = CanonicalizeJCS(tree);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CanonicalizeJCSTree);

void BM_CanonicalizeJCSRecord(benchmark::State& state) {
  const Manifest m;
  for (auto _ : state) {
    // The callback form starts at step 2, so no Unicode check of a tree is timed here.
    Result<std::string> out = CanonicalizeJCS([&](json::Writer& w) { WriteManifest(w, m); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CanonicalizeJCSRecord);

void BM_CanonicalizeJCSText(benchmark::State& state) {
  const std::string text = ManifestText();
  for (auto _ : state) {
    Result<std::string> out = CanonicalizeJCSText(text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CanonicalizeJCSText);

void BM_FormatJCSNumber(benchmark::State& state) {
  // One literal per case: an exact integer, a fraction, the lower bound of the large exponent form
  // (1e+21), and an integer beyond 2^63 that becomes 1.2345678901234569e+23.
  const std::string literals[] = {"7340032123", "0.1", "1e21", "123456789012345678901234"};
  size_t i = 0;
  for (auto _ : state) {
    // The mask cycles the index through 0 to 3 and relies on there being exactly four literals;
    // the reported time is their average.
    Result<std::string> out = FormatJCSNumber(literals[i++ & 3]);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatJCSNumber);

}  // namespace
}  // namespace orva::platform::jcs
