/*
 * Reads release.json into an immutable snapshot, publishes it through one shared pointer, and
 * answers release, catalogue and download queries from the current snapshot. A reload reads,
 * parses and encodes without blocking readers and takes the exclusive lock just to replace the
 * pointer; if it fails, the old snapshot stays. Getters work under the shared lock, and those
 * returning lists or records hand out pointers that own the whole snapshot, so results survive a
 * later reload. Download lookups try the manifest first, then the built-in tables.
 */
#include "internal/dist/service.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/dist/text_case.h"
#include "internal/platform/file/file.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/log/log.h"
#include "internal/platform/strings/ascii.h"

namespace orva::dist {

namespace json = platform::json;
using platform::errors::Error;
using platform::errors::Ok;
using platform::errors::Result;
using platform::errors::Status;

namespace {

// ---- Built-in download table: fixed paths on this web server. ----

struct TopLevelTarget {
  std::string_view target;
  // A pointer to member lets one loop pick the matching manifest field: for the "cli" row,
  // `m.artifacts.*t.member` is `m.artifacts.cli`.
  ArtifactInfo ArtifactsMap::*member;
  // Used when the manifest has an empty URL for this artifact.
  std::string_view path;
};
constexpr TopLevelTarget kTopLevel[] = {
    {"cli", &ArtifactsMap::cli, "/downloads/cli/orva-cli.zip"},
    {"sdk", &ArtifactsMap::sdk, "/downloads/sdk/sdk.zip"},
    {"linux", &ArtifactsMap::linux, "/downloads/orva-player/linux/OrvaPlayer.AppImage"},
    {"macos", &ArtifactsMap::macos, "/downloads/orva-player/macos/OVPlayer-1.0.0-mac.zip"},
    {"windows", &ArtifactsMap::windows, "/downloads/orva-player/windows/OrvaPlayerSetup.exe"},
};

// A row matches when the ID is one of `ids` and the platform one of `platforms`; an empty
// `platforms` list matches every platform. Rows are tried in order.
struct BuiltinRow {
  // An initializer_list refers to its elements without owning them. They last here because the
  // tables are brace-initialised in place at namespace scope; a row built inside a function and
  // returned would be left dangling.
  std::initializer_list<std::string_view> ids;
  std::initializer_list<std::string_view> platforms;
  std::string_view path;
};

// IDs and platforms must be in lower case, because callers lower-case the request and
// LookUpBuiltin compares exactly. Aliases such as "mac" and "darwin" are spelled out per row; the
// manifest lookup for products does not translate them.
const BuiltinRow kProductRows[] = {
    {{"player", "orva-player"},
     {"win", "windows"},
     "/downloads/orva-player/windows/OrvaPlayerSetup.exe"},
    {{"player", "orva-player"},
     {"mac", "macos", "darwin"},
     "/downloads/orva-player/macos/OVPlayer-1.0.0-mac.zip"},
    {{"player", "orva-player"}, {"linux"}, "/downloads/orva-player/linux/OrvaPlayer.AppImage"},
    {{"verify", "orva-verify"},
     {"win", "windows"},
     "/downloads/orva-verify/windows/OrvaVerifySetup.exe"},
    {{"verify", "orva-verify"},
     {"mac", "macos", "darwin"},
     "/downloads/orva-verify/macos/OVVerify-1.0.0-mac.zip"},
    {{"verify", "orva-verify"}, {"linux"}, "/downloads/orva-verify/linux/OrvaVerify.AppImage"},
    {{"studio", "orva-studio"},
     {"win", "windows"},
     "/downloads/orva-studio/windows/OrvaStudioSetup.exe"},
    {{"studio", "orva-studio"},
     {"mac", "macos", "darwin"},
     "/downloads/orva-studio/macos/OVStudio-1.0.0-mac.zip"},
    {{"studio", "orva-studio"}, {"linux"}, "/downloads/orva-studio/linux/OrvaStudio.AppImage"},
};

// The catch-all "daw" row must stay below the platform-specific one, or it would match first and
// "mac" would get the VST3 package. A "vlc" request for an unlisted platform finds no row, whereas
// the foobar and browser rows accept any platform.
const BuiltinRow kIntegrationRows[] = {
    {{"vlc"}, {"win", "windows"}, "/downloads/integrations/vlc/windows/liborva_vlc_plugin.dll"},
    {{"vlc"},
     {"mac", "macos", "darwin"},
     "/downloads/integrations/vlc/macos/liborva_vlc_plugin.dylib"},
    {{"vlc"}, {"linux"}, "/downloads/integrations/vlc/linux/liborva_vlc_plugin.so"},
    // Audio Unit for the macOS names, VST3 for everything else ("darwin" included).
    {{"daw"}, {"au", "mac", "macos"}, "/downloads/integrations/daw/OrvaDAWPlugin.component.zip"},
    {{"daw"}, {}, "/downloads/integrations/daw/OrvaDAWPlugin.vst3.zip"},
    {{"foobar", "foobar2000"},
     {},
     "/downloads/integrations/foobar2000/foo_input_orva.fb2k-component"},
    {{"browser", "browser-extension"},
     {},
     "/downloads/integrations/browser/orva-browser-extension.zip"},
};

template <size_t N>
std::optional<std::string_view> LookUpBuiltin(const BuiltinRow (&rows)[N], std::string_view id,
                                              std::string_view platform) {
  for (const BuiltinRow& row : rows) {
    bool id_ok = false;
    for (std::string_view x : row.ids) id_ok = id_ok || x == id;
    if (!id_ok) continue;
    // An empty list counts as a match from the start. For "daw" on "windows" the first daw row
    // fails this test, and the loop goes on to the second, whose list is empty.
    bool platform_ok = row.platforms.size() == 0;
    for (std::string_view x : row.platforms) platform_ok = platform_ok || x == platform;
    if (platform_ok) return row.path;
  }
  return std::nullopt;
}

// ---- Reading the file. ----

// The system's reason in lower case, as this service has always written it
// ("open <path>: no such file or directory").
Result<std::string> ReadWholeFile(const std::string& path) {
  Result<std::string> content = platform::file::ReadFile(path);
  if (content.ok()) return content;
  const std::string& message = content.error().message();
  // The last ": " is used because the path before it may contain one as well. Only the first
  // letter after it changes, so "No such file" becomes "no such file"; a message without the
  // separator is passed on as it is.
  const size_t colon = message.rfind(": ");
  if (colon == std::string::npos) return content.error();
  return Error::New(message.substr(0, colon + 2) +
                    platform::strings::AsciiLowerFirst(message.substr(colon + 2)));
}

// Ignores letter case and returns the first match, so a later duplicate ID is never found. The
// pointer leads into the list itself: callers hold the manifest lock and wrap it in a pointer that
// owns the snapshot. Null stands for an absent list as well as for no match.
template <typename T>
const T* FindByID(const std::optional<std::vector<T>>& list, std::string_view id) {
  if (!list) return nullptr;
  for (const T& entry : *list) {
    if (EqualFold(entry.id, id)) return &entry;
  }
  return nullptr;
}

}  // namespace

// Joins the non-empty parts with slashes, then resolves "." and ".." by text alone, without
// looking at the file system. The result is not confined to `base`: "/srv/web" with "../x" gives
// "/srv/x", so HandleRoot cleans a request path before passing it in. Three empty parts give "",
// while "a" with ".." cancels out to ".".
std::string JoinPath(std::string_view base, std::string_view a, std::string_view b) {
  std::string joined(base);
  for (std::string_view part : {a, b}) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty()) return "";
  const bool rooted = joined.front() == '/';
  // These views point into `joined`, which must not change until the result has been assembled.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." already kept must not be popped by the next one, or "../../x" would shrink to "x".
      // In a rooted path a ".." with nothing left to remove is dropped, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string EncodeLatestRelease(const LatestReleaseResponse& r) {
  json::Writer w;
  w.BeginObject()
      .Member("version", r.version)
      .Member("release_date", r.release_date)
      .Member("channel", r.channel)
      .Member("min_player_version", r.min_player_version)
      .Member("release_notes", r.release_notes)
      .Key("downloads")
      .BeginObject();
  for (const DownloadLink& link : kLatestDownloads) w.Member(link.name, link.path);
  w.EndObject().Key("checksums");
  WriteChecksums(w, r.checksums);
  // Here an absent or empty list leaves the member out altogether, unlike the catalogue answers,
  // which keep the key and write null or [].
  if (r.products != nullptr && !r.products->empty()) {
    w.Key("products").BeginArray();
    for (const ProductInfo& p : *r.products) WriteProduct(w, p);
    w.EndArray();
  }
  if (r.integrations != nullptr && !r.integrations->empty()) {
    w.Key("integrations").BeginArray();
    for (const IntegrationInfo& i : *r.integrations) WriteIntegration(w, i);
    w.EndArray();
  }
  w.EndObject();
  // Only texts and integers are written: the writer cannot fail on these.
  return std::move(w.FinishDocument()).value();
}

// A failed first load is logged and construction still succeeds. Until a later reload works, the
// getters return ErrManifestUnavailable.
Service::Service(std::string storage_path) : storage_path_(std::move(storage_path)) {
  if (Status st = ReloadManifest(); !st.ok()) {
    platform::log::Printf("[WARN] Failed initial manifest reload from {}: {}", storage_path_,
                          st.error().message());
  }
}

Status Service::ReloadManifest() {
  // Reading and parsing happen outside the manifest lock, so requests keep being answered from
  // the current manifest meanwhile; reloads run one at a time, so the last file read wins.
  std::lock_guard reload_lock(reload_mu_);
  const std::string first = JoinPath(storage_path_, "manifest", "release.json");
  Result<std::string> content = ReadWholeFile(first);
  // Any read failure of the first path leads to the second, not just a missing file. A first file
  // that can be read but not parsed ends the reload without trying the second.
  if (!content.ok()) {
    const std::string second = JoinPath(storage_path_, "release.json");
    content = ReadWholeFile(second);
    if (!content.ok()) {
      return Error::WithCause("failed to read release.json at " + first + " or " + second + ": " +
                                  content.error().message(),
                              content.error());
    }
  }
  Result<ReleaseManifest> parsed = ParseReleaseManifest(*content);
  if (!parsed.ok()) return parsed.error().Wrap("invalid release.json format");

  // The snapshot is private to this call until it is published below, so it can be filled without
  // the manifest lock. Everything in it must be complete by then, because readers go on using it
  // after releasing their lock.
  auto loaded = std::make_shared<Loaded>();
  loaded->manifest = std::move(parsed).value();
  // The temporary response shares ownership of `loaded` and is gone after this statement. Storing
  // it inside `loaded` would make the snapshot own itself and never be freed.
  loaded->latest_json = EncodeLatestRelease(BuildLatest(loaded));
  {
    // Taken while the reload lock is held; code needing both must keep that order. The exclusive
    // hold covers the pointer assignment alone, and requests still using the previous snapshot
    // keep it alive through their own pointers.
    std::unique_lock lock(mu_);
    cached_manifest_ = loaded;
  }
  const ReleaseManifest& m = loaded->manifest;
  platform::log::Printf("[INFO] Successfully reloaded release manifest v{} (Products: {}) from {}",
                        m.version, m.products ? m.products->size() : 0, storage_path_);
  return Ok();
}

void Service::ReloadManifestOrKeep() {
  if (Status st = ReloadManifest(); !st.ok()) {
    // ReloadManifest has released its locks by now, so taking the shared lock here cannot block on
    // this thread. Another reload may finish in between, in which case the log names that newer
    // version.
    const std::optional<std::string> kept = LoadedVersion();
    platform::log::Printf("[ERROR] Release manifest reload from {} failed, {}: {}", storage_path_,
                          kept ? "keeping v" + *kept : std::string("still without a manifest"),
                          st.error().message());
  }
}

std::optional<std::string> Service::LoadedVersion() const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return std::nullopt;
  // Returns a copy made under the lock, since a reference could dangle once a reload drops the
  // snapshot.
  return cached_manifest_->manifest.version;
}

// `l` must not be null, and a caller passing `cached_manifest_` must hold the lock throughout,
// because the parameter is a reference to that very pointer. Texts are copied, while the lists are
// shared.
LatestReleaseResponse Service::BuildLatest(const std::shared_ptr<const Loaded>& l) const {
  const ReleaseManifest& m = l->manifest;
  LatestReleaseResponse r;
  r.version = m.version;
  r.release_date = m.release_date;
  r.channel = m.channel;
  r.min_player_version = m.compatibility.min_player_version;
  r.release_notes = "Official Orva Ecosystem Release v" + m.version;
  r.checksums = m.checksums;
  if (m.products && !m.products->empty()) {
    // The aliasing constructor yields a pointer to the vector inside the optional that owns the
    // whole snapshot. An absent or empty list leaves the field null, which EncodeLatestRelease
    // then omits.
    r.products = std::shared_ptr<const std::vector<ProductInfo>>(l, &*m.products);
  }
  if (m.integrations && !m.integrations->empty()) {
    r.integrations = std::shared_ptr<const std::vector<IntegrationInfo>>(l, &*m.integrations);
  }
  return r;
}

Result<LatestReleaseResponse> Service::GetLatestRelease() const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return ErrManifestUnavailable;
  return BuildLatest(cached_manifest_);
}

Result<std::shared_ptr<const std::string>> Service::GetLatestReleaseJSON() const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return ErrManifestUnavailable;
  // Points at the text inside the snapshot and shares its ownership: nothing is copied, and the
  // text stays valid after a reload.
  return std::shared_ptr<const std::string>(cached_manifest_, &cached_manifest_->latest_json);
}

Result<Service::ProductList> Service::GetProducts() const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return ErrManifestUnavailable;
  // Points at the optional rather than at the vector, so the pointer is non-null even when the
  // list is absent and the encoder can still tell absent from empty.
  return ProductList(cached_manifest_, &cached_manifest_->manifest.products);
}

Result<Service::IntegrationList> Service::GetIntegrations() const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return ErrManifestUnavailable;
  return IntegrationList(cached_manifest_, &cached_manifest_->manifest.integrations);
}

Result<std::shared_ptr<const ProductInfo>> Service::GetProductByID(
    std::string_view product_id) const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return ErrManifestUnavailable;
  const ProductInfo* p = FindByID(cached_manifest_->manifest.products, product_id);
  if (p == nullptr) {
    // The message repeats the ID as the caller spelled it, while the attached cause is the fixed
    // error for this case.
    return Error::WithCause("product not found: " + std::string(product_id), ErrProductNotFound);
  }
  return std::shared_ptr<const ProductInfo>(cached_manifest_, p);
}

Result<std::shared_ptr<const IntegrationInfo>> Service::GetIntegrationByID(
    std::string_view integration_id) const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return ErrManifestUnavailable;
  const IntegrationInfo* i = FindByID(cached_manifest_->manifest.integrations, integration_id);
  if (i == nullptr) {
    return Error::WithCause("integration not found: " + std::string(integration_id),
                            ErrIntegrationNotFound);
  }
  return std::shared_ptr<const IntegrationInfo>(cached_manifest_, i);
}

// Tries the fixed names first, so "CLI" becomes "cli" and gets the manifest's URL or the built-in
// path. Any other name is taken as a product ID on windows: "orva-studio" gets its "windows"
// artifact from the manifest, or else the built-in Studio installer.
Result<std::string> Service::GetDownloadURL(std::string_view target) const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return ErrManifestUnavailable;
  const ReleaseManifest& m = cached_manifest_->manifest;
  const std::string lowered = ToLower(target);
  for (const TopLevelTarget& t : kTopLevel) {
    if (lowered != t.target) continue;
    const std::string& url = (m.artifacts.*t.member).url;
    // Both branches produce a new string, so the result does not refer to the manifest after the
    // lock is released.
    return url.empty() ? std::string(t.path) : url;
  }
  // Within the hold taken above: locking again could wait behind a queued writer.
  return ResolveProduct(m, lowered, "windows");
}

Result<std::string> Service::GetProductDownloadURL(std::string_view product_id,
                                                   std::string_view os_target) const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return ErrManifestUnavailable;
  return ResolveProduct(cached_manifest_->manifest, ToLower(product_id), ToLower(os_target));
}

// Takes no lock: `m` must stay valid for the whole call, which the callers ensure by holding the
// shared lock. Both names must arrive in lower case for the built-in lookup.
Result<std::string> Service::ResolveProduct(const ReleaseManifest& m, const std::string& product_id,
                                            const std::string& os_target) {
  if (m.products) {
    for (const ProductInfo& p : *m.products) {
      if (!EqualFold(p.id, product_id) || !p.artifacts) continue;
      // Manifest keys are not lower-cased: only the exact key counts.
      auto it = p.artifacts->find(os_target);
      // An entry without a usable URL does not end the search: a later entry with the same ID is
      // tried, and then the built-in rows.
      if (it != p.artifacts->end() && !it->second.url.empty()) return it->second.url;
    }
  }
  if (auto path = LookUpBuiltin(kProductRows, product_id, os_target)) return std::string(*path);
  return Error::WithCause(
      "download URL not found for product " + product_id + " on platform " + os_target,
      ErrDownloadNotFound);
}

Result<std::string> Service::GetIntegrationDownloadURL(std::string_view integration_id,
                                                       std::string_view os_target) const {
  std::shared_lock lock(mu_);
  if (!cached_manifest_) return ErrManifestUnavailable;
  const ReleaseManifest& m = cached_manifest_->manifest;
  const std::string id = ToLower(integration_id);
  const std::string os = ToLower(os_target);
  if (m.integrations) {
    for (const IntegrationInfo& integration : *m.integrations) {
      if (!EqualFold(integration.id, id) || !integration.artifacts) continue;
      const ArtifactTable& artifacts = *integration.artifacts;
      // An exact key with a URL wins over the looser passes below.
      if (auto it = artifacts.find(os); it != artifacts.end() && !it->second.url.empty()) {
        return it->second.url;
      }
      // Map order is sorted key order, so the first key containing the platform text wins. With
      // the keys "linux-x64" and "windows-x64", "windows" has no exact match and picks the second.
      for (const auto& [key, artifact] : artifacts) {
        if (!artifact.url.empty() && ToLower(key).find(os) != std::string::npos) {
          return artifact.url;
        }
      }
      // With no key matching, the first non-empty URL is returned whatever its platform. The
      // built-in rows are therefore reached only when no entry with this ID has any URL.
      for (const auto& [key, artifact] : artifacts) {
        if (!artifact.url.empty()) return artifact.url;
      }
    }
  }
  if (auto path = LookUpBuiltin(kIntegrationRows, id, os)) return std::string(*path);
  return Error::WithCause("download URL not found for integration " + id + " on platform " + os,
                          ErrDownloadNotFound);
}

}  // namespace orva::dist
