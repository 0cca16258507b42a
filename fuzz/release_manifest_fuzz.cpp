// libFuzzer target for ParseReleaseManifest (release.json).
//
// An accepted manifest's products and integrations, written by the catalogue writers, must be
// valid JSON, and reading each written record back (as the single element of a manifest's
// list) and writing it again gives the same text: what the writers emit, the reader reads
// unchanged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/dist/manifest.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace dist = orva::dist;
namespace json = orva::platform::json;
using orva::fuzz::Check;

namespace {

template <typename T>
std::string Write(void (*write)(json::Writer&, const T&), const T& record) {
  json::Writer w;
  write(w, record);
  auto text = w.Finish();
  Check(text.ok());
  Check(json::Parse(*text).ok());
  return std::move(text).value();
}

template <typename T>
void CheckRecord(void (*write)(json::Writer&, const T&), const T& record, std::string_view list,
                 const std::function<const T&(const dist::ReleaseManifest&)>& first) {
  const std::string text = Write(write, record);
  auto again = dist::ParseReleaseManifest("{\"" + std::string(list) + "\":[" + text + "]}");
  Check(again.ok());
  Check(Write(write, first(*again)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  auto manifest =
      dist::ParseReleaseManifest(std::string_view(reinterpret_cast<const char*>(raw), size));
  if (!manifest.ok()) return 0;
  if (manifest->products) {
    for (const auto& p : *manifest->products) {
      CheckRecord<dist::ProductInfo>(
          dist::WriteProduct, p, "products", [](const dist::ReleaseManifest& m) -> const auto& {
            Check(m.products && m.products->size() == 1);
            return m.products->front();
          });
    }
  }
  if (manifest->integrations) {
    for (const auto& i : *manifest->integrations) {
      CheckRecord<dist::IntegrationInfo>(
          dist::WriteIntegration, i, "integrations",
          [](const dist::ReleaseManifest& m) -> const auto& {
            Check(m.integrations && m.integrations->size() == 1);
            return m.integrations->front();
          });
    }
  }
  Write(dist::WriteChecksums, manifest->checksums);
  return 0;
}
