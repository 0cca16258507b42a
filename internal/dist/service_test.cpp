#include "internal/dist/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/log/log.h"

namespace orva::dist {
namespace {

namespace fs = std::filesystem;

// A storage directory in a fresh temporary folder, removed afterwards.
class StorageDir {
 public:
  // The process ID keeps test processes running side by side apart, and the counter keeps
  // directories within one process apart: process 4242 gets names ending in 4242-0, then 4242-1.
  // Removing the path first clears what an earlier process with the same ID may have left behind.
  StorageDir() {
    path_ = fs::temp_directory_path() /
            ("dist-service-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~StorageDir() { fs::remove_all(path_); }
  // Creates the parent folders, so "manifest/release.json" works in an empty directory. Writing
  // the same name again replaces the old content, which the reload tests rely on. The stream is a
  // temporary and closes at the end of its statement, so a load in the next statement sees the
  // whole text.
  void Write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Log lines of the code under test, captured.
class LogCapture {
 public:
  // The sink keeps a pointer to this object, so the capture must stay alive while the code under
  // test logs. Lines are appended to whatever was captured before; tests therefore search for text
  // that only the expected message contains.
  LogCapture() {
    platform::log::SetSinkForTesting([this](std::string_view line) { text_ += line; });
  }
  // Drops the sink that points at this object before text_ is destroyed.
  ~LogCapture() { platform::log::SetSinkForTesting({}); }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Member names are spelled in mixed case on purpose, and unknown_member must be ignored. An empty
// URL stands for "not set". The ID orva-studio occurs twice, differing only in case, with the
// Windows URL filled in only in the second entry.
constexpr std::string_view kManifest = R"({
  "Version": "2.1.0",
  "release_date": "2025-03-01",
  "CHANNEL": "stable",
  "unknown_member": {"ignored": true},
  "compatibility": {"min_player_version": "1.8.0"},
  "artifacts": {
    "windows": {"url": "https://mirror.example.net/OrvaPlayerSetup.exe"},
    "linux": {"url": ""}
  },
  "checksums": {"sha256sums_url": "/downloads/SHA256SUMS"},
  "products": [
    {"id": "orva-player", "artifacts": {"Windows": {"url": "/wrong-key"}, "linux": {"url": ""}}},
    {"id": "ORVA-Studio", "artifacts": {"macos": {"url": "/m/studio.zip"}, "windows": {"url": ""}}},
    {"id": "orva-studio", "artifacts": {"windows": {"url": "/m/studio-second.exe"}}},
    {"id": "toolkit", "artifacts": {"windows": {"url": "/m/toolkit.exe"}}}
  ],
  "integrations": [
    {"id": "vlc", "artifacts": {"macos-universal": {"url": "/m/vlc.dylib"}}},
    {"id": "obs", "artifacts": {"WINDOWS": {"url": "/m/obs.dll"}, "linux": {"url": ""}}},
    {"id": "empty", "artifacts": {"windows": {"url": ""}}}
  ]
})";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("manifest/release.json", std::string(kManifest));
    service_ = std::make_shared<Service>(dir_.path());
  }
  StorageDir dir_;
  std::shared_ptr<Service> service_;
};

// One lookup and its expected outcome. For "target" rows the platform is empty and not passed on.
struct DownloadCase {
  const char* kind;  // "target", "product" or "integration"
  const char* id;
  const char* platform;
  const char* want;  // URL, or the error text when it starts with "!"
};

// Two rows traced through kManifest. Target orva-studio means that product on Windows: the first
// entry, ORVA-Studio, has an empty Windows URL, so the search goes on to the second and returns
// /m/studio-second.exe. Product orva-player on windows does not match the key "Windows" and ends
// at the built-in path, yet platform MACOS finds the key "macos": the requested platform is
// lowercased, the manifest key is not. Error texts carry the lowercased forms too, so Integrations
// on VLC is reported as integrations on vlc.
constexpr DownloadCase kDownloadCases[] = {
    // Top-level targets: manifest URL when set, otherwise the built-in path.
    {"target", "windows", "", "https://mirror.example.net/OrvaPlayerSetup.exe"},
    {"target", "WINDOWS", "", "https://mirror.example.net/OrvaPlayerSetup.exe"},
    {"target", "linux", "", "/downloads/orva-player/linux/OrvaPlayer.AppImage"},
    {"target", "macos", "", "/downloads/orva-player/macos/OVPlayer-1.0.0-mac.zip"},
    {"target", "sdk", "", "/downloads/sdk/sdk.zip"},
    {"target", "cli", "", "/downloads/cli/orva-cli.zip"},
    // Other targets are product IDs on Windows; aliases are not top-level names.
    {"target", "win", "", "!download URL not found for product win on platform windows"},
    {"target", "Orva-Player", "", "/downloads/orva-player/windows/OrvaPlayerSetup.exe"},
    {"target", "orva-studio", "", "/m/studio-second.exe"},
    {"target", "TOOLKIT", "", "/m/toolkit.exe"},
    // Products: exact artifact key, case-insensitive ID, later entries with the same ID, then
    // the built-in table.
    {"product", "orva-player", "windows", "/downloads/orva-player/windows/OrvaPlayerSetup.exe"},
    {"product", "Orva-Player", "Darwin", "/downloads/orva-player/macos/OVPlayer-1.0.0-mac.zip"},
    {"product", "player", "linux", "/downloads/orva-player/linux/OrvaPlayer.AppImage"},
    {"product", "orva-studio", "MACOS", "/m/studio.zip"},
    {"product", "studio", "win", "/downloads/orva-studio/windows/OrvaStudioSetup.exe"},
    {"product", "orva-verify", "darwin", "/downloads/orva-verify/macos/OVVerify-1.0.0-mac.zip"},
    {"product", "verify", "windows", "/downloads/orva-verify/windows/OrvaVerifySetup.exe"},
    {"product", "orva-verify", "bsd",
     "!download URL not found for product orva-verify on platform bsd"},
    {"product", "Integrations", "VLC",
     "!download URL not found for product integrations on platform vlc"},
    // Integrations: exact key, key substring, any artifact, then the built-in table.
    {"integration", "vlc", "macos", "/m/vlc.dylib"},
    {"integration", "VLC", "windows", "/m/vlc.dylib"},
    {"integration", "obs", "windows", "/m/obs.dll"},
    {"integration", "obs", "linux", "/m/obs.dll"},
    {"integration", "empty", "linux",
     "!download URL not found for integration empty on platform linux"},
    {"integration", "daw", "linux", "/downloads/integrations/daw/OrvaDAWPlugin.vst3.zip"},
    {"integration", "daw", "darwin", "/downloads/integrations/daw/OrvaDAWPlugin.vst3.zip"},
    {"integration", "DAW", "AU", "/downloads/integrations/daw/OrvaDAWPlugin.component.zip"},
    {"integration", "daw", "mac", "/downloads/integrations/daw/OrvaDAWPlugin.component.zip"},
    {"integration", "foobar2000", "amiga",
     "/downloads/integrations/foobar2000/foo_input_orva.fb2k-component"},
    {"integration", "foobar", "windows",
     "/downloads/integrations/foobar2000/foo_input_orva.fb2k-component"},
    {"integration", "browser-extension", "x",
     "/downloads/integrations/browser/orva-browser-extension.zip"},
    {"integration", "browser", "linux",
     "/downloads/integrations/browser/orva-browser-extension.zip"},
    {"integration", "nope", "linux",
     "!download URL not found for integration nope on platform linux"},
};

TEST_F(ServiceTest, ResolvesDownloadsManifestFirstThenBuiltIn) {
  for (const DownloadCase& c : kDownloadCases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.id + " " + c.platform);
    // Starts as an empty success only so that the branches below have something to assign to.
    platform::errors::Result<std::string> got = std::string();
    if (std::string_view(c.kind) == "target") {
      got = service_->GetDownloadURL(c.id);
    } else if (std::string_view(c.kind) == "product") {
      got = service_->GetProductDownloadURL(c.id, c.platform);
    } else {
      // Integrations accept a looser match than products. For obs on linux the exact URL is empty,
      // so the Windows file /m/obs.dll is returned, whereas product orva-player on windows leaves
      // the "/wrong-key" artifact alone. The entry "empty" has no URL at all and no built-in path,
      // so it fails.
      got = service_->GetIntegrationDownloadURL(c.id, c.platform);
    }
    // A leading "!" marks an expected error; `c.want + 1` skips it and the rest must equal the
    // message exactly. The streamed `*got` and `got.error()` are evaluated only when the assertion
    // fails, which is when the result really holds that alternative.
    if (c.want[0] == '!') {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want + 1);
      EXPECT_TRUE(platform::errors::Is(got.error(), ErrDownloadNotFound));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ServiceTest, ReadsMembersWithoutRegardToCase) {
  auto latest = service_->GetLatestRelease();
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->version, "2.1.0");
  EXPECT_EQ(latest->channel, "stable");
  EXPECT_EQ(latest->min_player_version, "1.8.0");
  // The manifest has no release notes, so this text is made from the version.
  EXPECT_EQ(latest->release_notes, "Official Orva Ecosystem Release v2.1.0");
  EXPECT_EQ(latest->checksums.sha256sums_url, "/downloads/SHA256SUMS");
  ASSERT_NE(latest->products, nullptr);
  // Both orva-studio entries are counted; repeated IDs are not merged.
  EXPECT_EQ(latest->products->size(), 4u);
}

TEST_F(ServiceTest, FindsEntriesByIDIgnoringCaseAndKeepsTheRequestedIDInErrors) {
  auto p = service_->GetProductByID("orva-STUDIO");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->id, "ORVA-Studio");  // the first match in manifest order
  auto missing = service_->GetProductByID("Nope");
  ASSERT_FALSE(missing.ok());
  // The ID is repeated as requested, unlike in the download errors, which show it in lowercase.
  EXPECT_EQ(missing.error().message(), "product not found: Nope");
  auto i = service_->GetIntegrationByID("OBS");
  ASSERT_TRUE(i.ok());
  EXPECT_EQ((*i)->id, "obs");
  auto gone = service_->GetIntegrationByID("Zed");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "integration not found: Zed");
}

TEST_F(ServiceTest, LatestReleaseDocumentHasFixedDownloadsAndOmitsEmptyLists) {
  auto doc = service_->GetLatestReleaseJSON();
  ASSERT_TRUE(doc.ok());
  const std::string& json = **doc;
  // `rfind(prefix, 0)` can match only at position 0, so this is a "starts with" test. It pins the
  // order of the members as well as their values.
  EXPECT_EQ(json.rfind(R"({"version":"2.1.0","release_date":"2025-03-01","channel":"stable",)"
                       R"("min_player_version":"1.8.0","release_notes":"Official Orva Ecosystem )"
                       R"(Release v2.1.0","downloads":{"cli":"/download/cli/latest",)",
                       0),
            0u)
      << json;
  // The manifest gives no signature_url, and it is still written, as an empty string.
  EXPECT_NE(json.find(R"("checksums":{"sha256sums_url":"/downloads/SHA256SUMS",)"
                      R"("signature_url":""})"),
            std::string::npos);
  EXPECT_EQ(json.back(), '\n');

  // Lists that were never set must leave out the whole key, not write null or [].
  LatestReleaseResponse bare;
  bare.version = "1";
  std::string text = EncodeLatestRelease(bare);
  EXPECT_EQ(text.find("\"products\""), std::string::npos);
  EXPECT_EQ(text.find("\"integrations\""), std::string::npos);
}

TEST(ServiceLoadTest, FallsBackToTheTopLevelFile) {
  StorageDir dir;
  dir.Write("release.json", R"({"version":"3.0.0","products":[]})");
  LogCapture log;
  auto s = std::make_shared<Service>(dir.path());
  auto latest = s->GetLatestRelease();
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->version, "3.0.0");
  EXPECT_EQ(latest->products, nullptr);
  EXPECT_NE(log.text().find("[INFO] Successfully reloaded release manifest v3.0.0 (Products: 0) "
                            "from " +
                            dir.path()),
            std::string::npos)
      << log.text();
}

TEST(ServiceLoadTest, WithoutManifestEveryOperationIsUnavailable) {
  StorageDir dir;
  LogCapture log;
  auto s = std::make_shared<Service>(dir.path());
  const std::string first = dir.path() + "/manifest/release.json";
  const std::string second = dir.path() + "/release.json";
  EXPECT_NE(log.text().find("[WARN] Failed initial manifest reload from " + dir.path() +
                            ": failed to read release.json at " + first + " or " + second +
                            ": open " + second + ": no such file or directory"),
            std::string::npos)
      << log.text();
  std::vector<platform::errors::Error> errs;
  auto collect = [&](const auto& r) {
    ASSERT_FALSE(r.ok());
    errs.push_back(r.error());
  };
  collect(s->GetLatestRelease());
  collect(s->GetProducts());
  collect(s->GetIntegrations());
  collect(s->GetProductByID("orva-player"));
  collect(s->GetIntegrationByID("vlc"));
  collect(s->GetDownloadURL("windows"));
  collect(s->GetProductDownloadURL("orva-player", "windows"));
  collect(s->GetIntegrationDownloadURL("foobar", "any"));
  ASSERT_EQ(errs.size(), 8u);
  for (const auto& e : errs) {
    EXPECT_TRUE(platform::errors::Is(e, ErrManifestUnavailable));
    EXPECT_EQ(e.message(), "release manifest unavailable");
  }
}

struct InvalidCase {
  const char* name;
  const char* text;
};

// The wrong types sit at different depths, from the top level down to a single artifact, to show
// that one bad member rejects the whole file. The CHECKSUMS row shows that a name matched without
// regard to case is type-checked too, and 1.5 shows that size_bytes must be a whole number.
constexpr InvalidCase kInvalidManifests[] = {
    {"syntax", R"({"version": )"},
    {"version is a number", R"({"version": 2})"},
    {"products is an object", R"({"products": {}})"},
    {"product entry is text", R"({"products": ["x"]})"},
    {"size_bytes is text", R"({"products": [{"artifacts": {"w": {"size_bytes": "1"}}}]})"},
    {"size_bytes has a fraction", R"({"artifacts": {"sdk": {"size_bytes": 1.5}}})"},
    {"case-insensitive member of wrong type", R"({"CHECKSUMS": {"Signature_URL": true}})"},
    {"supported_hosts holds a number", R"({"integrations": [{"supported_hosts": [1]}]})"},
    {"top level is an array", R"([])"},
};

TEST(ServiceLoadTest, WrongTypedMemberMakesTheFileInvalidAndKeepsThePreviousManifest) {
  for (const InvalidCase& c : kInvalidManifests) {
    SCOPED_TRACE(c.name);
    StorageDir dir;
    dir.Write("release.json", R"({"version": "1.0.0"})");
    LogCapture log;
    auto s = std::make_shared<Service>(dir.path());
    dir.Write("release.json", c.text);
    auto st = s->ReloadManifest();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("invalid release.json format: ", 0), 0u)
        << st.error().message();
    auto latest = s->GetLatestRelease();
    ASSERT_TRUE(latest.ok());
    EXPECT_EQ(latest->version, "1.0.0");
  }
}

// A reload asked for at run time: the first good file is taken up, a bad one is logged and
// the manifest in use stays, a later good one replaces it.
TEST(ServiceLoadTest, ReloadOrKeepTakesGoodFilesAndKeepsTheManifestOnBadOnes) {
  StorageDir dir;
  LogCapture log;
  auto s = std::make_shared<Service>(dir.path());
  EXPECT_EQ(s->LoadedVersion(), std::nullopt);

  s->ReloadManifestOrKeep();
  EXPECT_NE(log.text().find("[ERROR] Release manifest reload from " + dir.path() +
                            " failed, still without a manifest: failed to read release.json at "),
            std::string::npos)
      << log.text();

  dir.Write("manifest/release.json", R"({"version": "1.0.0", "products": [{"id": "a"}]})");
  s->ReloadManifestOrKeep();
  EXPECT_EQ(s->LoadedVersion(), "1.0.0");

  dir.Write("manifest/release.json", R"({"version": "1.1.0", "products": {}})");
  s->ReloadManifestOrKeep();
  EXPECT_NE(log.text().find("[ERROR] Release manifest reload from " + dir.path() +
                            " failed, keeping v1.0.0: invalid release.json format: "),
            std::string::npos)
      << log.text();
  EXPECT_EQ(s->LoadedVersion(), "1.0.0");
  ASSERT_TRUE(s->GetProductByID("a").ok());

  dir.Write("manifest/release.json", R"({"version": "2.0.0", "products": [{"id": "b"}]})");
  s->ReloadManifestOrKeep();
  EXPECT_EQ(s->LoadedVersion(), "2.0.0");
  EXPECT_FALSE(s->GetProductByID("a").ok());
  EXPECT_TRUE(s->GetProductByID("b").ok());
  EXPECT_NE(log.text().find("[INFO] Successfully reloaded release manifest v2.0.0 (Products: 1)"),
            std::string::npos);
}

TEST(ServiceLoadTest, AbsentAndEmptyListsStayApart) {
  StorageDir dir;
  dir.Write("release.json",
            R"({"products": [null, {"id": "a", "artifacts": {}}], "integrations": null})");
  auto s = std::make_shared<Service>(dir.path());
  auto products = s->GetProducts();
  ASSERT_TRUE(products.ok());
  ASSERT_TRUE(**products);
  ASSERT_EQ((**products)->size(), 2u);
  EXPECT_FALSE((**products)->at(0).artifacts.has_value());
  EXPECT_TRUE((**products)->at(1).artifacts.has_value());
  auto integrations = s->GetIntegrations();
  ASSERT_TRUE(integrations.ok());
  EXPECT_FALSE(**integrations);
}

// In "../a/./b/.." the "." is dropped and "b/.." cancels out, while the leading ".." has nothing
// to cancel and stays, giving "../a/x". At the root a ".." is dropped instead, and an empty part
// adds no slash.
TEST(JoinPathTest, CleansLikeAFileSystemPath) {
  EXPECT_EQ(JoinPath("./downloads", "manifest", "release.json"), "downloads/manifest/release.json");
  EXPECT_EQ(JoinPath("/srv/dist/", "release.json"), "/srv/dist/release.json");
  EXPECT_EQ(JoinPath("../a/./b/..", "x"), "../a/x");
  EXPECT_EQ(JoinPath("/", "..", "x"), "/x");
  EXPECT_EQ(JoinPath("", "release.json"), "release.json");
}

}  // namespace
}  // namespace orva::dist
