// dist from the outside: the real program started on a free port with a temporary storage
// folder and (optionally) a web folder in its working directory, checked over raw HTTP and
// through its log.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/raw_http.h"

namespace orva::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kManifest = R"({
  "version": "2.1.0",
  "release_date": "2025-03-01",
  "channel": "stable",
  "release_notes_url": "/notes/2.1.0.html",
  "compatibility": {"min_player_version": "1.8.0"},
  "artifacts": {
    "windows": {"url": "https://mirror.example.net/Orva Setup \u00fc.exe"},
    "sdk": {"url": "../files/sdk.zip"}
  },
  "checksums": {"sha256sums_url": "/downloads/SHA256SUMS", "signature_url": "/s.sig"},
  "products": [
    {"id": "orva-player", "name": "Orva Player <beta> & co",
     "artifacts": {"Windows": {"url": "/never"}, "linux": {"url": "/m/player.AppImage"}}}
  ],
  "integrations": [
    {"id": "vlc", "supported_hosts": ["VLC 3"],
     "artifacts": {"macos-universal": {"url": "/m/vlc.dylib"}}}
  ]
})";

// Compared as a whole body, so the sorted key order and the final newline count as much as the
// values. The same text is expected at the root when there is no web folder, and at /v1/info when
// there is one.
const std::string kInfo =
    R"({"endpoints":{"download_cli":"/download/cli/latest",)"
    R"("download_player_mac":"/download/orva-player/macos/latest",)"
    R"("download_player_win":"/download/orva-player/windows/latest",)"
    R"("download_sdk":"/download/sdk/latest","download_studio_mac":"/download/orva-studio/macos/latest",)"
    R"("download_verify_mac":"/download/orva-verify/macos/latest","latest_release":"/api/latest",)"
    R"("v2_products":"/api/v2/products"},"service":"Orva Official Distribution Platform Backend",)"
    R"("status":"active","version":"v2"})"
    "\n";

const std::string kPage = "<!DOCTYPE html>\n<html><body><h1>Orva downloads</h1></body></html>\n";

// The stream is a temporary that is flushed and closed at the end of the statement, so the file is
// complete before a following Start or Hangup makes dist read it. An existing file is truncated,
// which is how the reload test replaces a manifest in place.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// mkdtemp writes the generated name over the six X characters, which is why it gets a mutable
// string's buffer and why that same string is returned. On failure the path is empty, which SetUp
// checks for.
fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "dist-blackbox-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A working directory with a storage folder; the web folder is the program's default
// "cmd/dist/web" inside it.
class DistFixture : public ::testing::Test {
 protected:
  // Neither a manifest nor a web folder is created here. A test that wants one writes it before
  // Start, and the tests for the missing cases simply leave it out.
  void SetUp() override {
    work_ = MakeTempDir();
    ASSERT_FALSE(work_.empty());
    storage_ = work_ / "storage";
    fs::create_directories(storage_);
  }
  void TearDown() override {
    // The process goes before the folder, since it runs with work_ as its working directory and
    // reads its storage below it. GoogleTest also calls TearDown after a fatal failure in SetUp;
    // work_ may then be empty, and remove_all on an empty path removes nothing. The error_code
    // overload keeps a failed removal from throwing.
    dist_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  fs::path web() const { return work_ / "cmd/dist/web"; }

  // The default is the first of the two places dist looks in; "release.json" directly in the
  // storage folder is the second. A file written before Start is read at start-up, while one
  // written later takes effect only after Hangup.
  void WriteManifest(const std::string& rel = "manifest/release.json",
                     const std::string& text = kManifest) {
    WriteFile(storage_ / rel, text);
  }

  // Starts dist with DIST_STORAGE_PATH pointing at the storage folder and waits for the port;
  // with `ops`, also opens the operators' listener on ops_port_.
  void Start(std::vector<std::string> extra_args = {}, bool ops = false) {
    // A new port is picked at each start, so tests do not depend on a fixed one. The flag carries
    // the bare number, and extra_args come after it on the command line.
    port_ = FreePort();
    std::vector<std::string> args = {"-port", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::map<std::string, std::string> env = {{"DIST_STORAGE_PATH", storage_.string()}};
    if (ops) {
      ops_port_ = FreePort();
      env["METRICS_ADDR"] = std::to_string(ops_port_);
    }
    // The working directory matters as much as the arguments, because the default web folder is a
    // relative path and is found below work_ only through it.
    dist_ = std::make_unique<Process>(ProcessOptions{
        .program = BuildPath("cmd/dist/dist"), .args = args, .env = env, .cwd = work_});
    // A failed ASSERT in a helper returns from the helper, not from the test, so the test body
    // still runs on after a failed start. The process log is printed because it is the best clue
    // to why the port never opened.
    ASSERT_TRUE(WaitForPort(port_)) << dist_->Log();
    if (ops) {
      ASSERT_TRUE(WaitForPort(ops_port_)) << dist_->Log();
    }
  }

  // SIGHUP, then waits for the reload's outcome line.
  void Hangup(const std::string& outcome) {
    // WaitForLog may be satisfied by a line from before the signal, so the log length is noted
    // first and the outcome is then searched from that offset. The text passed in must therefore
    // differ from what is already logged: after starting with v2.1.0, waiting for "reloaded
    // release manifest v2.1.0" could return at once and fail the second check.
    const size_t before = dist_->Log().size();
    dist_->Signal(SIGHUP);
    ASSERT_TRUE(dist_->WaitForLog(outcome)) << dist_->Log();
    EXPECT_NE(dist_->Log().find(outcome, before), std::string::npos) << "an earlier line matched";
  }

  // "<status> <body>" of GET /readyz on the operators' listener.
  std::string Readiness() {
    // Needs a Start with ops set, since ops_port_ is 0 otherwise. A missing reply becomes plain
    // text, so the comparison in the test fails with a readable message instead of reading an
    // empty optional.
    auto r = Request(ops_port_, "GET", "/readyz");
    if (!r) return "no answer";
    return std::to_string(r->status) + " " + r->body;
  }

  RawResponse Do(const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // A request without an answer is recorded as a failure, and a default response is returned so
    // that the caller can still read its fields and go on to its other checks.
    auto r = Request(port_, method, target, headers);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(RawResponse{});
  }

  fs::path work_;
  fs::path storage_;
  int port_ = 0;
  int ops_port_ = 0;
  std::unique_ptr<Process> dist_;
};

TEST_F(DistFixture, LogsStartUpLinesInOrder) {
  WriteManifest();
  Start();
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  const std::vector<std::string> lines = {
      "[INFO] Initializing orva-dist service...",
      "[INFO] Storage Path: " + storage_.string(),
      "[INFO] Successfully reloaded release manifest v2.1.0 (Products: 1) from " +
          storage_.string(),
      "[INFO] HTTP server listening on http://" + addr,
      "[INFO] Routes exposed: GET http://" + addr + "/, GET http://" + addr +
          "/api/latest, GET http://" + addr + "/download/windows/latest, GET http://" + addr +
          "/download/macos/latest, GET http://" + addr + "/download/linux/latest",
  };
  // An open port does not prove that every line has been logged yet, so the test waits for the
  // last expected line before taking its copy of the log.
  ASSERT_TRUE(dist_->WaitForLog(lines.back())) << dist_->Log();
  const std::string log = dist_->Log();
  size_t at = 0;
  for (const std::string& line : lines) {
    // Each search starts where the previous match ended, so a line that appears too early is not
    // found. The leading space and the newline pin both ends of the message, while whatever stands
    // before that space, and unrelated lines in between, are allowed.
    size_t found = log.find(" " + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
}

TEST_F(DistFixture, LatestReleaseAnswersGetAndHeadWithCrossOriginHeaderOnly) {
  WriteManifest();
  Start();
  RawResponse get = Do("GET", "/api/latest");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(get.Header("Content-Type"), "application/json");
  EXPECT_EQ(get.body.rfind(R"({"version":"2.1.0","release_date":"2025-03-01","channel":"stable",)"
                           R"("min_player_version":"1.8.0",)"
                           R"("release_notes":"Official Orva Ecosystem Release v2.1.0",)"
                           R"("downloads":{"cli":"/download/cli/latest",)"
                           R"("linux":"/download/linux/latest","macos":"/download/macos/latest",)"
                           R"("orva-player":"/download/orva-player/latest",)"
                           R"("orva-studio":"/download/orva-studio/latest",)"
                           R"("orva-verify":"/download/orva-verify/latest",)"
                           R"("sdk":"/download/sdk/latest","windows":"/download/windows/latest"},)"
                           R"("checksums":{"sha256sums_url":"/downloads/SHA256SUMS",)"
                           R"("signature_url":"/s.sig"},"products":[{"id":"orva-player",)"
                           R"("name":"Orva Player \u003cbeta\u003e \u0026 co",)",
                           0),
            0u)
      << get.body;
  // Neither the key nor its value may appear: the notes URL in the manifest is not passed on, and
  // the generated release_notes text stands in its place.
  EXPECT_EQ(get.body.find("release_notes_url"), std::string::npos);
  EXPECT_EQ(get.body.find("/notes/2.1.0.html"), std::string::npos);
  EXPECT_NE(get.body.find(R"("integrations":[{"id":"vlc",)"), std::string::npos);
  EXPECT_EQ(get.body.back(), '\n');

  RawResponse head = Do("HEAD", "/api/latest");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(head.Header("Content-Type"), "application/json");
  EXPECT_TRUE(head.body.empty());

  // Method names are case-sensitive in HTTP, so "get" is refused just like POST. OPTIONS is
  // refused too, and the cross-origin header is absent from every one of these answers.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    SCOPED_TRACE(method);
    RawResponse r = Do(method, "/api/latest");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "Method not allowed\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
  }
}

TEST_F(DistFixture, CataloguesAndItemsByID) {
  WriteManifest();
  Start();
  RawResponse list = Do("GET", "/api/v2/products");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(list.body.rfind(R"({"count":1,"products":[{"id":"orva-player",)", 0), 0u) << list.body;
  EXPECT_NE(list.body.find(R"(],"status":"active"})"), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/v2/products/").body, list.body);
  EXPECT_EQ(Do("GET", "/api/v2/products//").status, 301);  // unclean paths are cleaned first

  // The id is matched without regard to case and the answer carries the manifest's spelling.
  // Members missing from the manifest are written out as "" or 0, and the artifact keys keep their
  // case, hence "Windows" beside "linux".
  RawResponse item = Do("GET", "/api/v2/products/ORVA-PLAYER");
  EXPECT_EQ(item.status, 200);
  EXPECT_EQ(item.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(
      item.body,
      R"({"id":"orva-player","name":"Orva Player \u003cbeta\u003e \u0026 co","version":"",)"
      R"("category":"","tagline":"","description":"","release_date":"","artifacts":{)"
      R"("Windows":{"platform":"","architecture":"","url":"/never","size_bytes":0,"sha256":""},)"
      R"("linux":{"platform":"","architecture":"","url":"/m/player.AppImage","size_bytes":0,)"
      R"("sha256":""}}})"
      "\n");

  RawResponse missing = Do("GET", "/api/v2/products/Orva-Nothing");
  EXPECT_EQ(missing.status, 404);
  // The message repeats the id as the client spelled it, capitals included, although the lookup
  // itself ignores case.
  EXPECT_EQ(missing.body, "{\"error\":\"product not found: Orva-Nothing\"}\n");
  EXPECT_FALSE(missing.HasHeader("Access-Control-Allow-Origin"));

  RawResponse integrations = Do("GET", "/api/v2/integrations");
  EXPECT_EQ(integrations.status, 200);
  EXPECT_EQ(integrations.body.rfind(R"({"count":1,"integrations":[{"id":"vlc","name":"",)"
                                    R"("version":"","orva_version":"","package_format":"",)"
                                    R"("supported_hosts":["VLC 3"],"supported_os":null,)",
                                    0),
            0u)
      << integrations.body;
  RawResponse vlc = Do("GET", "/api/v2/integrations/VLC/");
  EXPECT_EQ(vlc.status, 200);
  // Everything after the prefix is taken as one id, so "x/y" is looked up whole instead of being
  // cut at the slash. A single trailing slash, as in the VLC request above, is not part of the id.
  EXPECT_EQ(Do("GET", "/api/v2/integrations/x/y").body,
            "{\"error\":\"integration not found: x/y\"}\n");
  EXPECT_EQ(Do("DELETE", "/api/v2/integrations/vlc").status, 405);
  // A percent-encoded slash reaches the root handler, which passes it on.
  EXPECT_EQ(Do("GET", "/api/v2/products%2Forva-player").status, 200);
}

TEST_F(DistFixture, ListsWithoutTheMemberAreNull) {
  // This manifest sits at the second place, so the test also covers the fallback when
  // manifest/release.json does not exist.
  WriteManifest("release.json", R"({"version":"1.0.0"})");
  Start();
  EXPECT_EQ(Do("GET", "/api/v2/products").body,
            "{\"count\":0,\"products\":null,\"status\":\"active\"}\n");
  EXPECT_EQ(Do("GET", "/api/v2/integrations").body,
            "{\"count\":0,\"integrations\":null,\"status\":\"active\"}\n");
  // The two kinds of answer treat an absent list differently: the catalogue writes null with a
  // count of 0, whereas the release summary drops the member.
  RawResponse latest = Do("GET", "/api/latest");
  EXPECT_EQ(latest.body.find("\"products\""), std::string::npos);
}

TEST_F(DistFixture, WithoutManifestCataloguesAre503AndItemsAndDownloads404) {
  // A missing manifest is a warning and not a reason to exit, so Start still finds the port open.
  Start();
  const std::string first = (storage_ / "manifest/release.json").string();
  const std::string second = (storage_ / "release.json").string();
  // The routes line is logged after the outcome of the initial load, so once it is there the
  // warning must be in the log as well.
  ASSERT_TRUE(dist_->WaitForLog("Routes exposed"));
  // The expected text stops after the last colon because the reason that follows is left
  // unchecked.
  EXPECT_NE(dist_->Log().find("[WARN] Failed initial manifest reload from " + storage_.string() +
                              ": failed to read release.json at " + first + " or " + second + ": "),
            std::string::npos)
      << dist_->Log();
  const std::string unavailable = "{\"error\":\"release manifest unavailable\"}\n";
  struct Case {
    const char* target;
    int status;
  };
  // The body is the same for all of these and only the status differs: release and catalogue
  // requests get 503, while a single item or a download gets 404, even for a product the usual
  // manifest would not know either.
  for (Case c : {Case{"/api/latest", 503}, Case{"/api/v2/products", 503},
                 Case{"/api/v2/integrations", 503}, Case{"/api/v2/products/x", 404},
                 Case{"/api/v2/integrations/vlc", 404}, Case{"/download/windows/latest", 404},
                 Case{"/download/integrations/foobar2000/any", 404}}) {
    SCOPED_TRACE(c.target);
    RawResponse r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, unavailable);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
  }
  // No web folder: the root answers the service description.
  RawResponse root = Do("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, kInfo);
  EXPECT_FALSE(root.HasHeader("Access-Control-Allow-Origin"));
  EXPECT_EQ(Do("GET", "/index.html").status, 404);
}

// Not ready until a manifest is loaded; SIGHUP takes one up without a restart.
TEST_F(DistFixture, NotReadyWithoutManifestUntilSighupLoadsOne) {
  Start({}, /*ops=*/true);
  EXPECT_EQ(Readiness(), "503 not ready: release manifest unavailable\n");
  EXPECT_EQ(Do("GET", "/api/latest").status, 503);

  WriteManifest();
  Hangup("[INFO] Successfully reloaded release manifest v2.1.0 (Products: 1) from " +
         storage_.string());
  EXPECT_NE(dist_->Log().find("[INFO] Received hangup signal; reloading the release manifest "
                              "from " +
                              storage_.string()),
            std::string::npos);
  EXPECT_EQ(Readiness(), "200 ok\n");
  RawResponse latest = Do("GET", "/api/latest");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.body.rfind(R"({"version":"2.1.0",)", 0), 0u) << latest.body;
  // The download lookup must see the reloaded manifest too; this address comes from the product's
  // own linux artifact and not from a built-in path.
  EXPECT_EQ(Do("GET", "/download/orva-player/linux").Header("Location"), "/m/player.AppImage");
}

// A file that cannot be parsed is logged and the manifest in use stays, catalogues included;
// a good one after it replaces it.
TEST_F(DistFixture, SighupKeepsTheManifestInUseWhenTheNewFileIsInvalid) {
  WriteManifest();
  Start({}, /*ops=*/true);
  // The version is fine, but products is an object where a list is needed. That one error must
  // reject the whole file, so that no mix of version 3.0.0 and the old catalogues is ever served.
  WriteManifest("manifest/release.json", R"({"version": "3.0.0", "products": {}})");
  Hangup("[ERROR] Release manifest reload from " + storage_.string() +
         " failed, keeping v2.1.0: invalid release.json format: ");
  EXPECT_EQ(Readiness(), "200 ok\n");
  EXPECT_EQ(Do("GET", "/api/latest").body.rfind(R"({"version":"2.1.0",)", 0), 0u);
  EXPECT_EQ(Do("GET", "/api/v2/products/orva-player").status, 200);
  EXPECT_EQ(Do("GET", "/api/v2/integrations/vlc").status, 200);

  WriteManifest("manifest/release.json",
                R"({"version": "3.0.0", "products": [{"id": "orva-studio"}]})");
  // The new manifest replaces the old one instead of being merged into it: orva-player disappears,
  // and integrations, which the new file does not mention, turn to null.
  Hangup("[INFO] Successfully reloaded release manifest v3.0.0 (Products: 1)");
  EXPECT_EQ(Do("GET", "/api/latest").body.rfind(R"({"version":"3.0.0",)", 0), 0u);
  EXPECT_EQ(Do("GET", "/api/v2/products/orva-player").status, 404);
  EXPECT_EQ(Do("GET", "/api/v2/products/orva-studio").status, 200);
  EXPECT_EQ(Do("GET", "/api/v2/integrations").body,
            "{\"count\":0,\"integrations\":null,\"status\":\"active\"}\n");
}

// SIGTERM stops accepting but lets the request in progress finish, then exits with status 0.
TEST_F(DistFixture, InFlightRequestCompletesAcrossSigterm) {
  WriteManifest();
  Start();
  RawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  // Half a request is on the wire when the signal arrives; the rest follows after it.
  ASSERT_TRUE(conn.Send("GET /api/latest HTTP/1.1\r\nHost: x\r\n"));
  // The pause gives dist time to accept the connection and read the first half. Without it the
  // signal could come while the connection is still waiting to be accepted, and the test would no
  // longer be about a request in progress.
  std::this_thread::sleep_for(200ms);
  dist_->Signal(SIGTERM);
  ASSERT_TRUE(
      dist_->WaitForLog("[INFO] Received shutdown signal (terminated). Shutting down orva-dist..."))
      << dist_->Log();
  // The empty line ends the headers and so completes the request. It is sent only once the
  // shutdown line is in the log, which proves that the answer was produced after the signal had
  // been handled.
  ASSERT_TRUE(conn.Send("\r\n"));
  auto r = conn.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind(R"({"version":"2.1.0",)", 0), 0u) << r->body;
  EXPECT_EQ(dist_->Wait(), 0) << dist_->Log();
  EXPECT_NE(dist_->Log().find("[INFO] orva-dist stopped gracefully"), std::string::npos)
      << dist_->Log();
}

TEST_F(DistFixture, SigintStopsGracefully) {
  Start();
  dist_->Signal(SIGINT);
  EXPECT_EQ(dist_->Wait(), 0) << dist_->Log();
  EXPECT_NE(dist_->Log().find("Received shutdown signal (interrupt)"), std::string::npos);
  EXPECT_NE(dist_->Log().find("[INFO] orva-dist stopped gracefully"), std::string::npos);
}

// The cases pin down how a path is split. A lone platform name selects the top-level artifacts,
// and any other first segment is a product, with windows assumed if no platform follows: "win" is
// thus reported as product win on platform windows. The integrations form needs both a name and a
// platform and a lower-case prefix; otherwise "integrations" itself is read as a product and "vlc"
// as its platform.
TEST_F(DistFixture, DownloadGrammarAndRedirects) {
  WriteManifest();
  Start();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // or the body for non-redirects
  };
  // The manifest's "../files/sdk.zip" shows why the trailing segment matters. For
  // /download/sdk/latest the directory is /download/sdk/, giving /download/files/sdk.zip; for
  // /download/sdk it is /download/, giving /files/sdk.zip. A non-ASCII character is
  // percent-encoded as UTF-8, while the space is left alone. For vlc on windows the
  // macos-universal artifact is handed out, being the one the manifest has, whereas a product
  // without a matching artifact gets its built-in path.
  const Case cases[] = {
      {"GET", "/download/windows/latest", 302, "https://mirror.example.net/Orva Setup %C3%BC.exe"},
      {"GET", "/download/WINDOWS", 302, "https://mirror.example.net/Orva Setup %C3%BC.exe"},
      {"GET", "/download/linux/latest", 302, "/downloads/orva-player/linux/OrvaPlayer.AppImage"},
      {"GET", "/download/cli/latest", 302, "/downloads/cli/orva-cli.zip"},
      // A relative manifest URL is resolved against the request's directory.
      {"GET", "/download/sdk/latest", 302, "/download/files/sdk.zip"},
      {"GET", "/download/sdk", 302, "/files/sdk.zip"},
      {"GET", "/download/orva-player/latest", 302,
       "/downloads/orva-player/windows/OrvaPlayerSetup.exe"},
      {"GET", "/download/orva-player/linux", 302, "/m/player.AppImage"},
      {"GET", "/download/orva-player/macos/latest", 302,
       "/downloads/orva-player/macos/OVPlayer-1.0.0-mac.zip"},
      {"GET", "/download/orva-verify/darwin/anything", 302,
       "/downloads/orva-verify/macos/OVVerify-1.0.0-mac.zip"},
      {"GET", "/download/integrations/vlc/windows/latest", 302, "/m/vlc.dylib"},
      {"GET", "/download/integrations/daw/linux", 302,
       "/downloads/integrations/daw/OrvaDAWPlugin.vst3.zip"},
      {"GET", "/download/integrations/daw/au", 302,
       "/downloads/integrations/daw/OrvaDAWPlugin.component.zip"},
      {"HEAD", "/download/linux/latest", 302, "/downloads/orva-player/linux/OrvaPlayer.AppImage"},
      {"GET", "/download/win", 404,
       "{\"error\":\"download URL not found for product win on platform windows\"}\n"},
      {"GET", "/download/integrations/vlc", 404,
       "{\"error\":\"download URL not found for product integrations on platform vlc\"}\n"},
      {"GET", "/download/Integrations/vlc/windows", 404,
       "{\"error\":\"download URL not found for product integrations on platform vlc\"}\n"},
      {"GET", "/download/integrations/nope/bsd", 404,
       "{\"error\":\"download URL not found for integration nope on platform bsd\"}\n"},
      {"GET", "/download/", 400,
       "Download target required (e.g. orva-player/windows/latest, "
       "integrations/vlc/windows/latest)\n"},
      {"GET", "/download///", 301, "/download/"},
      {"GET", "/download", 301, "/download/"},
      {"POST", "/download/windows/latest", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RawResponse r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Origin"));
    if (c.status == 301 || c.status == 302) {
      EXPECT_EQ(r.Header("Location"), c.location);
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      if (std::string_view(c.method) == "HEAD") {
        EXPECT_TRUE(r.body.empty());
      } else if (c.status == 302) {
        // The link text is checked for 302 only; for a 301 the location and content type are
        // enough here, and an answer to HEAD must have no body at all.
        EXPECT_NE(r.body.find(">Found</a>"), std::string::npos) << r.body;
      }
    } else {
      EXPECT_EQ(r.body, c.location);
    }
  }
}

TEST_F(DistFixture, StaticSiteServesFilesWithTheCommonRules) {
  WriteManifest();
  WriteFile(web() / "index.html", kPage);
  // The text is exactly 20 bytes long, newline included, and the length and range checks below
  // count on that: bytes 0-3 are "body", bytes 5-9 are "color", and the last two are "}" and the
  // newline.
  WriteFile(web() / "style.css", "body{color:#3b82f6}\n");
  WriteFile(web() / "downloads/SHA256SUMS", "0123456789abcdef  orva-cli.zip\n");
  WriteFile(web() / "docs/index.html", kPage);
  Start();

  RawResponse page = Do("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kPage);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Accept-Ranges"), "bytes");
  const std::string modified = page.Header("Last-Modified");
  EXPECT_NE(modified.find(" GMT"), std::string::npos);
  EXPECT_FALSE(page.HasHeader("Access-Control-Allow-Origin"));
  EXPECT_EQ(Do("POST", "/").body, kPage);  // the root handler does not look at the method

  RawResponse head = Do("HEAD", "/style.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(head.Header("Content-Length"), "20");
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(Do("GET", "/downloads/SHA256SUMS").Header("Content-Type"),
            "text/plain; charset=utf-8");  // no extension: sniffed
  // This path answers the service description even though a web folder exists, whereas the root
  // now serves the page instead.
  RawResponse info = Do("GET", "/v1/info");
  EXPECT_EQ(info.body, kInfo);

  RawResponse index = Do("GET", "/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.Header("Location"), "./");
  EXPECT_EQ(Do("GET", "/docs/index.html").Header("Location"), "./");
  EXPECT_EQ(Do("GET", "/docs/").body, "404 page not found\n");  // no index, no listing
  EXPECT_EQ(Do("GET", "/docs").status, 404);
  EXPECT_EQ(Do("GET", "/nothing-here").body, "404 page not found\n");
  EXPECT_EQ(Do("GET", "/api/v2").status, 404);

  // Conditional requests against Last-Modified.
  EXPECT_EQ(Do("GET", "/", {{"If-Modified-Since", modified}}).status, 304);
  // The file was written during this test, so a date in 2000 lies before its modification time. It
  // has changed since then, and the full page is sent.
  EXPECT_EQ(Do("GET", "/", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}).status, 200);
  // The same old date with the opposite condition: the file was modified after it, so the
  // precondition fails with 412. The file's own date, in the next check, still counts as
  // unmodified.
  EXPECT_EQ(Do("GET", "/", {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}).status, 412);
  EXPECT_EQ(Do("GET", "/", {{"If-Unmodified-Since", modified}}).status, 200);

  // Byte ranges.
  RawResponse one = Do("GET", "/style.css", {{"Range", "bytes=5-9"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "color");
  EXPECT_EQ(one.Header("Content-Range"), "bytes 5-9/20");
  RawResponse suffix = Do("GET", "/style.css", {{"Range", "bytes=-2"}});
  EXPECT_EQ(suffix.body, "}\n");
  RawResponse multi = Do("GET", "/style.css", {{"Range", "bytes=0-3,5-9"}});
  EXPECT_EQ(multi.status, 206);
  // The boundary may be any string, so only the start of the header is compared. Each part then
  // repeats the file's type and names its own range.
  EXPECT_EQ(multi.Header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-3/20\r\nContent-Type: text/css; "
                            "charset=utf-8\r\n\r\nbody\r\n"),
            std::string::npos)
      << multi.body;
  EXPECT_NE(multi.body.find("Content-Range: bytes 5-9/20"), std::string::npos);
  // The range begins beyond the 20 bytes, so nothing can be sent; the answer gives the full size
  // with an asterisk in place of a range.
  RawResponse bad = Do("GET", "/style.css", {{"Range", "bytes=100-200"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.Header("Content-Range"), "bytes */20");
  // If-Range asks for the part only if the client's copy is still current. The old date shows that
  // it is not, so the Range header is ignored and the whole file comes back with 200.
  RawResponse stale = Do("GET", "/style.css",
                         {{"Range", "bytes=0-3"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "body{color:#3b82f6}\n");
}

TEST_F(DistFixture, NothingOutsideTheWebFolderIsServed) {
  WriteManifest();
  WriteFile(web() / "index.html", kPage);
  WriteFile(work_ / "secret.txt", "top secret\n");
  // One link leads to a file outside the web folder and the next to a whole directory outside it,
  // so the check has to consider where a path really ends up and not just how it is spelled.
  fs::create_symlink(work_ / "secret.txt", web() / "leak.txt");
  fs::create_symlink(work_, web() / "up");
  WriteFile(web() / "real.txt", "inside\n");
  fs::create_symlink("real.txt", web() / "alias.txt");
  Start();
  for (const char* target : {"/leak.txt", "/up/secret.txt", "/..%2fsecret.txt",
                             "/%2e%2e/secret.txt", "/../secret.txt", "/up/"}) {
    SCOPED_TRACE(target);
    RawResponse r = Do("GET", target);
    EXPECT_EQ(r.body.find("top secret"), std::string::npos);
    // Either refusal is accepted, because a path with dot segments may be answered by a redirect
    // to its cleaned form instead of a 404.
    EXPECT_TRUE(r.status == 404 || r.status == 301) << r.status;
  }
  EXPECT_EQ(Do("GET", "/alias.txt").body, "inside\n");  // links inside the root are fine
}

TEST_F(DistFixture, APathHoldingNulNamesNoFile) {
  WriteManifest();
  WriteFile(web() / "index.html", kPage);
  WriteFile(web() / "data.bin", std::string("\x01\x02binary", 8));
  Start();
  // Shows first that the file is served under its plain name, so the 404 answers below come from
  // the NUL and not from a missing file.
  ASSERT_EQ(Do("GET", "/data.bin").status, 200);
  // A C string ends at the first NUL, so "/data.bin%00.html" handed on unchecked to a system call
  // would open data.bin under a name ending in .html. The other targets cover a NUL at the end,
  // one on its own, and one after the index page's name.
  for (const char* target : {"/data.bin%00.html", "/data.bin%00", "/%00", "/index.html%00.css"}) {
    SCOPED_TRACE(target);
    RawResponse r = Do("GET", target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST(DistCommandLineTest, HelpAndBadFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* first_line;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--port"}, 2, "flag needs an argument: -port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Process p({.program = BuildPath("cmd/dist/dist"), .args = c.args, .separate_stdout = true});
    EXPECT_EQ(p.Wait(), c.status);
    // Help is asked for: standard output. A mistake: standard error.
    const std::string log = c.status == 0 ? p.Stdout() : p.Log();
    // The other stream must stay empty, which can be checked only because separate_stdout keeps
    // the two apart.
    EXPECT_EQ((c.status == 0 ? p.Log() : p.Stdout()), "");
    EXPECT_EQ(log.rfind(c.first_line, 0), 0u) << log;
    // The list of flags follows in both situations, after the help heading as well as after the
    // error line. The last check shows that dist stopped before its first start-up message.
    EXPECT_NE(log.find("  -storage-dir string\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Port to listen on (e.g. 8082)"), std::string::npos);
    EXPECT_EQ(log.find("Initializing"), std::string::npos);
  }
}

TEST(DistCommandLineTest, FlagBeatsEnvironmentAndBadAddressIsFatal) {
  Process p({.program = BuildPath("cmd/dist/dist"),
             .args = {"-port", ":9000"},
             .env = {{"DIST_PORT", "9001"}, {"DIST_STORAGE_PATH", "/nonexistent/dist"}}});
  EXPECT_EQ(p.Wait(), 1);
  const std::string log = p.Log();
  EXPECT_NE(log.find("HTTP server listening on http://127.0.0.1::9000"), std::string::npos) << log;
  EXPECT_NE(log.find("[FATAL] Distribution server failure: "), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] Failed initial manifest reload from /nonexistent/dist"),
            std::string::npos);
}

TEST(DistCommandLineTest, EnvironmentPortAndDefaultStorageUnderTheWorkingDirectory) {
  // Whether this folder exists affects which storage folder dist picks by default, so the
  // expectation of ./downloads holds only on a machine without it.
  if (::access("/var/www/orva-downloads", F_OK) == 0) {
    GTEST_SKIP() << "the deployment web root exists on this machine";
  }
  const int port = FreePort();
  const fs::path cwd = MakeTempDir();
  // An empty object is still counted as a product, which is why the log line below says "Products:
  // 1".
  WriteFile(cwd / "downloads/release.json", R"({"version":"9.9.9","products":[{}]})");
  {
    // The inner block ends the process's lifetime before its working directory is removed. No
    // storage path is given, so "./downloads" is resolved against that directory.
    Process p({.program = BuildPath("cmd/dist/dist"),
               .env = {{"DIST_PORT", std::to_string(port)}},
               .cwd = cwd});
    ASSERT_TRUE(WaitForPort(port)) << p.Log();
    ASSERT_TRUE(p.WaitForLog("/download/linux/latest"));
    const std::string log = p.Log();
    EXPECT_NE(log.find("Storage Path: ./downloads\n"), std::string::npos) << log;
    EXPECT_NE(log.find("release manifest v9.9.9 (Products: 1) from ./downloads\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("http://127.0.0.1:" + std::to_string(port) + "/api/latest"),
              std::string::npos);
  }
  fs::remove_all(cwd);
}

TEST(DistCommandLineTest, DefaultPortIs8082) {
  if (::access("/var/www/orva-downloads", F_OK) == 0) {
    GTEST_SKIP() << "the deployment web root exists on this machine";
  }
  // With neither a flag nor DIST_PORT the default applies. The test reads it from the log and
  // makes no connection to the port.
  Process p({.program = BuildPath("cmd/dist/dist")});
  ASSERT_TRUE(p.WaitForLog("/download/linux/latest")) << p.Log();
  EXPECT_NE(p.Log().find("HTTP server listening on http://127.0.0.1:8082\n"), std::string::npos)
      << p.Log();
}

}  // namespace
}  // namespace orva::tests
