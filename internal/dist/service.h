// Service: the distribution service's view of the current release. It loads `release.json`
// from the storage directory and answers the latest-release, catalogue and download questions,
// falling back to a built-in table of download paths on this web server where the manifest
// names no file.
//
// Ownership and threading. A loaded manifest is immutable and held through a shared pointer;
// ReloadManifest reads and parses the file without holding the manifest lock and replaces the
// manifest whole under the exclusive lock (reloads run one at a time); every read operation
// holds the shared lock for its whole duration. Answers that hand out manifest lists or entries do
// so through pointers that share ownership with the manifest (no copies), so they stay valid after
// a later reload. All operations may be called from any number of threads.
//
// Without a loaded manifest every read operation fails with ErrManifestUnavailable, the
// built-in download paths included.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dist/manifest.h"
#include "internal/platform/errors/result.h"

namespace orva::dist {

inline const platform::errors::Error ErrManifestUnavailable =
    platform::errors::Error::New("release manifest unavailable");
// Named causes of the look-up failures; their texts carry the ID ("product not found: x").
inline const platform::errors::Error ErrProductNotFound =
    platform::errors::Error::New("product not found");
inline const platform::errors::Error ErrIntegrationNotFound =
    platform::errors::Error::New("integration not found");
inline const platform::errors::Error ErrDownloadNotFound =
    platform::errors::Error::New("download URL not found");

// The latest-release answer. `products` and `integrations` are the manifest's own lists, or
// null when the manifest's list is absent or empty (the member is then left out).
struct LatestReleaseResponse {
  std::string version;
  std::string release_date;
  std::string channel;
  std::string min_player_version;
  std::string release_notes;
  ChecksumsInfo checksums;
  std::shared_ptr<const std::vector<ProductInfo>> products;
  std::shared_ptr<const std::vector<IntegrationInfo>> integrations;
};

// The "downloads" member of the latest-release answer, in the order written.
struct DownloadLink {
  std::string_view name;
  std::string_view path;
};
inline constexpr DownloadLink kLatestDownloads[] = {
    {"cli", "/download/cli/latest"},
    {"linux", "/download/linux/latest"},
    {"macos", "/download/macos/latest"},
    {"orva-player", "/download/orva-player/latest"},
    {"orva-studio", "/download/orva-studio/latest"},
    {"orva-verify", "/download/orva-verify/latest"},
    {"sdk", "/download/sdk/latest"},
    {"windows", "/download/windows/latest"},
};

// The compact JSON document (with its final line feed) of a latest-release answer.
[[nodiscard]] std::string EncodeLatestRelease(const LatestReleaseResponse& r);

class Service {
 public:
  // Reads the manifest once; a failure is logged as a warning and leaves the service without
  // one. Never fails.
  explicit Service(std::string storage_path);

  // Reads "<storage>/manifest/release.json", else "<storage>/release.json", and on success
  // replaces the current manifest. A failure leaves the previous manifest in place.
  [[nodiscard]] platform::errors::Status ReloadManifest();

  // ReloadManifest for an operator's request at run time (SIGHUP): a failure is logged as
  // "[ERROR] Release manifest reload from <dir> failed, keeping v<version>: <error>" (or "still
  // without a manifest") and the manifest in use stays.
  void ReloadManifestOrKeep();

  // The "version" of the loaded manifest; nullopt while none is loaded.
  [[nodiscard]] std::optional<std::string> LoadedVersion() const;

  [[nodiscard]] platform::errors::Result<LatestReleaseResponse> GetLatestRelease() const;
  // The encoded latest-release document, built once per loaded manifest.
  [[nodiscard]] platform::errors::Result<std::shared_ptr<const std::string>> GetLatestReleaseJSON()
      const;

  // The manifest's list, as in the file: null inside when the file has no such member.
  using ProductList = std::shared_ptr<const std::optional<std::vector<ProductInfo>>>;
  using IntegrationList = std::shared_ptr<const std::optional<std::vector<IntegrationInfo>>>;
  [[nodiscard]] platform::errors::Result<ProductList> GetProducts() const;
  [[nodiscard]] platform::errors::Result<IntegrationList> GetIntegrations() const;

  // The first entry whose "id" equals the ID without regard to case.
  [[nodiscard]] platform::errors::Result<std::shared_ptr<const ProductInfo>> GetProductByID(
      std::string_view product_id) const;
  [[nodiscard]] platform::errors::Result<std::shared_ptr<const IntegrationInfo>> GetIntegrationByID(
      std::string_view integration_id) const;

  // Download resolution: manifest first, then the built-in paths.
  [[nodiscard]] platform::errors::Result<std::string> GetDownloadURL(std::string_view target) const;
  [[nodiscard]] platform::errors::Result<std::string> GetProductDownloadURL(
      std::string_view product_id, std::string_view os_target) const;
  [[nodiscard]] platform::errors::Result<std::string> GetIntegrationDownloadURL(
      std::string_view integration_id, std::string_view os_target) const;

  [[nodiscard]] const std::string& storage_path() const { return storage_path_; }

 private:
  struct Loaded {
    ReleaseManifest manifest;
    std::string latest_json;  // EncodeLatestRelease of the manifest
  };

  // Both expect the shared lock to be held by the caller.
  [[nodiscard]] LatestReleaseResponse BuildLatest(const std::shared_ptr<const Loaded>& l) const;
  [[nodiscard]] static platform::errors::Result<std::string> ResolveProduct(
      const ReleaseManifest& m, const std::string& product_id, const std::string& os_target);

  mutable std::shared_mutex mu_;
  std::mutex reload_mu_;  // serialises ReloadManifest; taken before mu_
  const std::string storage_path_;
  std::shared_ptr<const Loaded> cached_manifest_;
};

// Joins and cleans file-system paths lexically ("./downloads" + "manifest" ->
// "downloads/manifest"); ".." is resolved where possible, a leading one kept.
[[nodiscard]] std::string JoinPath(std::string_view base, std::string_view a,
                                   std::string_view b = {});

}  // namespace orva::dist
