// The JSON reader and the canonicalizer against Boost.JSON's parse, in one process on the same
// bytes: the document named by ORVA_JCS_BENCH_DOC (the array of manifests) and the single
// manifest named by ORVA_JCS_BENCH_ONE, both written by make_input.py (run.sh sets them).
// run.sh turns the times into ratios, next to Node's figures for the same inputs.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/platform/jcs/jcs.h"
#include "internal/platform/json/reader.h"

namespace {

namespace json = orva::platform::json;
namespace jcs = orva::platform::jcs;

const std::string& Input(const char* variable) {
  static std::string doc;
  static std::string one;
  std::string& text = std::string_view(variable) == "ORVA_JCS_BENCH_DOC" ? doc : one;
  if (text.empty()) {
    if (const char* path = std::getenv(variable)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
  }
  return text;
}

const std::string& Bytes(benchmark::State& state) {
  const std::string& text =
      Input(state.range(0) == 0 ? "ORVA_JCS_BENCH_DOC" : "ORVA_JCS_BENCH_ONE");
  if (text.empty()) state.SkipWithError("set ORVA_JCS_BENCH_DOC and ORVA_JCS_BENCH_ONE");
  return text;
}

void Finish(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "document" : "manifest");
}

void BM_BoostParse(benchmark::State& state) {
  const std::string& text = Bytes(state);
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  Finish(state, text);
}

void BM_OrvaParse(benchmark::State& state) {
  const std::string& text = Bytes(state);
  for (auto _ : state) {
    auto v = json::Parse(text);
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  Finish(state, text);
}

void BM_OrvaCanonicalize(benchmark::State& state) {
  const std::string& text = Bytes(state);
  for (auto _ : state) {
    auto out = jcs::CanonicalizeJCSText(text);
    if (!out.ok()) state.SkipWithError("canonicalization failed");
    benchmark::DoNotOptimize(out);
  }
  Finish(state, text);
}

// Arg 0: the document; arg 1: the single manifest.
BENCHMARK(BM_BoostParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrvaParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrvaCanonicalize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
