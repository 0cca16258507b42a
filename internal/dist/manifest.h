// The release manifest (`release.json`): the records it holds, how it is read, and how the
// catalogue records are written back as JSON.
//
// Reading: every member is optional (a missing or null member leaves its field empty, zero or
// absent); member names match exactly first and otherwise without regard to letter case;
// unknown members are ignored; a member of the wrong JSON type makes the whole file invalid.
// Absent lists and maps are kept apart from empty ones (std::optional), because the catalogue
// answers write the first as null and the second as [] or {}.
//
// Records are plain values. A loaded manifest is never changed afterwards, so one instance may
// be read from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"
#include "internal/platform/json/writer.h"

namespace orva::dist {

struct CompatibilityInfo {
  std::string min_player_version;
  std::string registry_api_version;
  std::string usage_api_version;
  std::string sdk_version;
};

struct ArtifactInfo {
  std::string name;
  std::string version;
  std::string url;
  int64_t size_bytes = 0;
  std::string sha256;
};

struct ArtifactsMap {
  ArtifactInfo windows;
  ArtifactInfo macos;
  ArtifactInfo linux;
  ArtifactInfo sdk;
  ArtifactInfo cli;
};

struct ChecksumsInfo {
  std::string sha256sums_url;
  std::string signature_url;
};

struct ProductArtifact {
  std::string platform;
  std::string architecture;
  std::string url;
  int64_t size_bytes = 0;
  std::string sha256;
};

// Platform key -> artifact. Keys are kept exactly as written in the file.
using ArtifactTable = std::map<std::string, ProductArtifact, std::less<>>;

struct ProductInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string category;
  std::string tagline;
  std::string description;
  std::string release_date;
  std::optional<ArtifactTable> artifacts;
};

struct IntegrationInfo {
  std::string id;
  std::string name;
  std::string version;
  std::string orva_version;  // `OrvaVersion`
  std::string package_format;
  std::optional<std::vector<std::string>> supported_hosts;
  std::optional<std::vector<std::string>> supported_os;
  std::string validation_status;
  std::string tagline;
  std::string description;
  std::string release_date;
  std::optional<ArtifactTable> artifacts;
};

struct ReleaseManifest {
  std::string version;
  std::string release_date;
  std::string channel;
  std::string release_notes_url;
  CompatibilityInfo compatibility;
  std::optional<std::vector<ProductInfo>> products;
  std::optional<std::vector<IntegrationInfo>> integrations;
  ArtifactsMap artifacts;
  ChecksumsInfo checksums;
};

// Parses the text of a release.json. Errors are the JSON module's (syntax, wrong type, number
// range), e.g. "json: member \"size_bytes\": expected integer, found string".
[[nodiscard]] platform::errors::Result<ReleaseManifest> ParseReleaseManifest(std::string_view text);

// Writers for the catalogue answers: every member in declared order, empty texts as "", absent
// lists and maps as null, artifact maps in sorted key order.
void WriteProductArtifact(platform::json::Writer& w, const ProductArtifact& a);
void WriteProduct(platform::json::Writer& w, const ProductInfo& p);
void WriteIntegration(platform::json::Writer& w, const IntegrationInfo& i);
void WriteChecksums(platform::json::Writer& w, const ChecksumsInfo& c);

}  // namespace orva::dist
