/*
 * Pins down the exact text a Registry renders, its counting under concurrent use, the labels the
 * HTTP layer chooses and the parsing of the operators' listen address. The tests build their own
 * Registry instead of using the default one, so counts from one cannot leak into another. Results
 * are checked either through the rendered text or by asking the registry for a family by name
 * again.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "internal/platform/buildinfo/build_info.h"
#include "internal/platform/http/router.h"
#include "internal/platform/metrics/build_info.h"
#include "internal/platform/metrics/http_metrics.h"
#include "internal/platform/metrics/ops_server.h"
#include "internal/platform/metrics/registry.h"

namespace orva::platform::metrics {
namespace {

// Families are registered out of order, b_total before a_total, to show that rendering sorts them
// by name. a_total is never incremented, yet an unlabelled counter still appears with 0.
TEST(RegistryTest, RendersEveryKindSortedWithEscapedLabels) {
  Registry r;
  r.NewCounter("b_total", "Counted \\ things.\nTwo lines.", {"kind"}).Inc({"a\"b\\c\nd"}, 2);
  r.NewCounter("a_total", "Never counted.");
  Histogram& h = r.NewHistogram("c_seconds", "Latency.", {"route"}, {0.1, 1});
  // Buckets are cumulative: 0.05 falls under 0.1, 0.5 adds to the bucket for 1, and 7 is above
  // both bounds and shows up in +Inf alone. That gives 1, 2, 3 and a sum of 7.55.
  h.Observe({"/x"}, 0.05);
  h.Observe({"/x"}, 0.5);
  h.Observe({"/x"}, 7);
  r.SetGauge("d_up", "Callback.", [] { return 0.25; });
  // Registering again returns the same family.
  r.NewCounter("b_total", "ignored", {"kind"}).Inc({"a\"b\\c\nd"});

  EXPECT_EQ(r.Render(),
            "# HELP a_total Never counted.\n# TYPE a_total counter\na_total 0\n"
            "# HELP b_total Counted \\\\ things.\\nTwo lines.\n# TYPE b_total counter\n"
            "b_total{kind=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP c_seconds Latency.\n# TYPE c_seconds histogram\n"
            "c_seconds_bucket{route=\"/x\",le=\"0.1\"} 1\n"
            "c_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
            "c_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "c_seconds_sum{route=\"/x\"} 7.55\n"
            "c_seconds_count{route=\"/x\"} 3\n"
            "# HELP d_up Callback.\n# TYPE d_up gauge\nd_up 0.25\n");
}

TEST(RegistryTest, BuildInfoIsOneConstantSampleWithTheBuildsLabels) {
  Registry r;
  RegisterBuildInfo(r, "dist");
  // Labels are given as b then a, and are expected back in that order: families are sorted by
  // name, but the labels of a constant gauge are not.
  r.SetConstGauge("z_info", "Escaped.", {{"b", "x\"y"}, {"a", "1"}}, 2);
  EXPECT_EQ(r.Render(),
            "# HELP orva_build_info Always 1; the labels name the program, its version and "
            "source revision.\n# TYPE orva_build_info gauge\n"
            "orva_build_info{program=\"dist\",version=\"" +
                std::string(buildinfo::Version()) + "\",revision=\"" +
                std::string(buildinfo::Revision()) +
                "\"} 1\n"
                "# HELP z_info Escaped.\n# TYPE z_info gauge\nz_info{b=\"x\\\"y\",a=\"1\"} 2\n");
  // The version is the project's "major.minor.patch" from CMake, never empty.
  EXPECT_TRUE(std::regex_match(std::string(buildinfo::Version()), std::regex(R"(\d+\.\d+\.\d+)")))
      << buildinfo::Version();
}

// Counting from many threads while scrapes run loses no count (and is clean under
// ThreadSanitizer, which the test command runs this under too).
TEST(RegistryTest, ConcurrentCountsAndScrapes) {
  Registry r;
  Counter& c = r.NewCounter("c_total", "C.", {"t"});
  Histogram& h = r.NewHistogram("h_seconds", "H.", {}, {1});
  constexpr int kThreads = 4;
  constexpr int kCounts = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Two threads count as "even" and two as "odd", so both label sets are contended. Each thread
    // also renders at i = 0, 500, 1000 and 1500, which puts 16 scrapes among the updates.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCounts; ++i) {
        c.Inc({t % 2 == 0 ? "even" : "odd"});
        h.Observe({}, 0.5);
        if (i % 500 == 0) (void)r.Render();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 2000 counts each make 8000, the same number the histogram must report.
  EXPECT_EQ(c.Value({"even"}) + c.Value({"odd"}), kThreads * kCounts);
  EXPECT_NE(r.Render().find("h_seconds_count 8000\n"), std::string::npos) << r.Render();
}

TEST(RequestMetricsTest, LabelsByRoutePatternNotByPath) {
  Registry reg;
  http::Router router;
  router.Use(RequestMetrics(reg));
  router.Handle("POST /items/{id}", [](http::Request&, http::Response& w) {
    w.set_status(201);
    w.set_body("created");
  });
  auto serve = [&](std::string method, std::string target, std::string body) {
    http::Request req;
    req.set_method(std::move(method));
    EXPECT_TRUE(req.SetTarget(target).ok());
    // The request's body is never set, only its declared length, so the byte counts checked below
    // come from the header.
    req.headers().Set("Content-Length", std::to_string(body.size()));
    http::Response resp;
    router.Serve(req, resp);
    return resp.status();
  };
  EXPECT_EQ(serve("POST", "/items/1", "abcd"), 201);
  EXPECT_EQ(serve("POST", "/items/2", "ef"), 201);
  // The path exists for POST only, which gives 405. Like the 404 after it, the answer comes from
  // the router itself and is labelled "unmatched".
  EXPECT_EQ(serve("GET", "/items/2", ""), 405);
  EXPECT_EQ(serve("BREW", "/nowhere", ""), 404);

  // Asking for a registered name returns the existing family, so the empty help text and label
  // list here change nothing.
  Counter& requests = reg.NewCounter("orva_http_requests_total", "", {});
  EXPECT_EQ(requests.Value({"/items/{id}", "POST", "201"}), 2);
  EXPECT_EQ(requests.Value({"unmatched", "GET", "405"}), 1);
  EXPECT_EQ(requests.Value({"unmatched", "other", "404"}), 1);
  // Request bodies of 4 and 2 bytes make 6; two answers of "created", 7 bytes each, make 14.
  EXPECT_EQ(reg.NewCounter("orva_http_request_bytes_total", "").Value({"/items/{id}"}), 6);
  EXPECT_EQ(reg.NewCounter("orva_http_response_bytes_total", "").Value({"/items/{id}"}), 14);
  EXPECT_NE(reg.Render().find("orva_http_request_duration_seconds_count{route=\"/items/{id}\"} 2"),
            std::string::npos);
}

// A bare port, with or without its colon, gets the loopback host. A value with a host, including a
// bracketed IPv6 one, must come back unchanged.
TEST(OpsListenAddressTest, LoopbackUnlessAnAddressIsNamed) {
  EXPECT_EQ(OpsListenAddress(""), std::nullopt);
  EXPECT_EQ(OpsListenAddress(":9180"), "127.0.0.1:9180");
  EXPECT_EQ(OpsListenAddress("9180"), "127.0.0.1:9180");
  EXPECT_EQ(OpsListenAddress("0.0.0.0:9180"), "0.0.0.0:9180");
  EXPECT_EQ(OpsListenAddress("[::1]:9180"), "[::1]:9180");
}

}  // namespace
}  // namespace orva::platform::metrics
