/*
 * Checks the federation settings from the inside out: whole JSON texts, refused texts, single
 * durations, and last the loader with a real temporary file. The first three work on literals
 * alone. The loader test changes the process environment and the file step by step, so its steps
 * depend on their order.
 */
#include "internal/config/federation_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orva::config {
namespace {

using namespace std::chrono_literals;

// The second registry spells its member "Registry_ID" to show that names match in any case, and
// "other" and "unknown" show that extra members are ignored. Both duration forms appear: "1.5s" is
// 1.5 * 1e9 ns = 1500 ms, and the plain number is 5 s.
TEST(FederationConfigTest, ParsesFullForm) {
  auto fc = ParseFederationConfig(R"({
    "registries": [{"registry_id": "b-eu", "url": "https://eu.example", "public_key": "ab"},
                   {"Registry_ID": "c-us", "url": "https://us.example", "other": 1}],
    "per_registry_timeout": "1.5s", "federation_deadline": 5000000000,
    "require_all_consensus": true, "allow_unpinned_registries": true, "unknown": null})");
  ASSERT_TRUE(fc.ok()) << fc.error().message();
  ASSERT_EQ(fc->registries.size(), 2u);
  EXPECT_EQ(fc->registries[0].public_key, "ab");
  EXPECT_EQ(fc->registries[1].registry_id, "c-us");
  EXPECT_EQ(fc->per_registry_timeout, 1500ms);
  EXPECT_EQ(fc->federation_deadline, 5s);
  EXPECT_TRUE(fc->require_all_consensus);
  EXPECT_FALSE(fc->local_override_enabled);
  EXPECT_TRUE(fc->allow_unpinned_registries);
}

TEST(FederationConfigTest, RefusesInvalidFiles) {
  // Each text breaks one rule. The two registries named "a" differ in their url, so the identifier
  // alone makes them duplicates.
  const char* cases[] = {
      "",
      "[]",
      R"({"registries": {}})",
      R"({"registries": [{"url": "https://x"}]})",
      R"({"registries": [{"registry_id": "a"}]})",
      R"({"registries": [{"registry_id": "a", "url": "u"}, {"registry_id": "a", "url": "v"}]})",
      R"({"per_registry_timeout": "5 seconds"})",
      R"({"federation_deadline": 1.5})",
      R"({"require_all_consensus": "yes"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseFederationConfig(text).ok());
  }
}

TEST(FederationConfigTest, Durations) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  const Case ok[] = {{"0", 0ns}, {"300ms", 300ms},  {"1m30s", 90s},
                     {"2h", 2h}, {"1.5us", 1500ns}, {"-1s", -1s}};
  for (const auto& c : ok) {
    SCOPED_TRACE(c.text);
    auto d = ParseFederationDuration(c.text);
    // An assertion, not an expectation, because the next line reads the value, which an error
    // result does not have.
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
  // In order: nothing, no number, no unit, two dots, an unknown unit, and an exponent, where the
  // number ends at "e" and "e" is taken as the unit.
  for (const char* bad : {"", "s", "5", "1.2.3s", "5d", "1e3s"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseFederationDuration(bad).ok());
  }
}

TEST(FederationConfigTest, SettingNamesTheFile) {
  unsetenv("FEDERATION_CONFIG_FILE");
  auto none = LoadFederationConfig();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->registries.empty());

  // The process id keeps test processes running at the same time apart. The file does not exist
  // yet, which the first load below relies on.
  const auto path = std::filesystem::temp_directory_path() /
                    ("federation-" + std::to_string(::getpid()) + ".json");
  setenv("FEDERATION_CONFIG_FILE", path.c_str(), 1);
  auto missing = LoadFederationConfig();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("FEDERATION_CONFIG_FILE"), std::string::npos);

  // The unnamed stream closes at the end of the statement, so the text is on disk before the load.
  // The later write truncates the file, leaving just "{".
  std::ofstream(path) << R"({"registries":[{"registry_id":"z","url":"https://z"}]})";
  auto loaded = LoadFederationConfig();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->registries.size(), 1u);

  std::ofstream(path) << "{";
  EXPECT_FALSE(LoadFederationConfig().ok());
  std::filesystem::remove(path);
  unsetenv("FEDERATION_CONFIG_FILE");
}

}  // namespace
}  // namespace orva::config
