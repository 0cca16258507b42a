/*
 * Checks how settings become a Config or ServerLimits: defaults, fallbacks, errors that stop Load,
 * and the exact warning text. A fixture isolates each test by moving to an empty directory,
 * clearing the listed environment variables and collecting log lines. Most tests then set
 * variables, call Load or LoadServerLimits, and compare both the result and the collected lines.
 * Because the environment, the working directory and the log sink belong to the whole process,
 * fixture tests must not run concurrently on threads of one process.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/log/log.h"

namespace orva::config {
namespace {

namespace fs = std::filesystem;

// Cleared before and after each fixture test. A variable that a test sets, or that a .env line may
// introduce, belongs here; otherwise its value leaks into the next test. The entry beginning with
// "export " is a real variable name, since LoadDotEnv keeps that word as part of the key.
constexpr const char* kKeys[] = {
    "DB_CONN_STRING",
    "ADMIN_API_KEY",
    "ISSUER_PRIVATE_KEY_HEX",
    "DEFAULT_TTL_DAYS",
    "SERVER_PORT",
    "CURSOR_SECRET_KEY",
    "TRUSTED_PROXY_HEADERS",
    "TRUSTED_PROXY_CIDRS",
    "RATE_LIMIT_PUBLIC_RPS",
    "RATE_LIMIT_PUBLIC_BURST",
    "RATE_LIMIT_PROTECTED_RPS",
    "RATE_LIMIT_PROTECTED_BURST",
    "READ_TIMEOUT_SEC",
    "WRITE_TIMEOUT_SEC",
    "ORVA_TEST_DOTENV_A",
    "ORVA_TEST_DOTENV_B",
    "ORVA_TEST_DOTENV_C",
    "export ORVA_TEST_DOTENV_D",
    "ORVA_TEST_DOTENV_E",
    "ORVA_TEST_DOTENV_F",
    "DB_MAX_OPEN_CONNS",
    "DB_MAX_IDLE_CONNS",
    "DB_CONN_MAX_LIFETIME",
    "DB_EVENT_LOOP_QUERIES",
    "DB_EVENT_LOOP_CONNS",
    "HTTP_CLIENT_BODY_RATE_MB",
    "CURSOR_SECRET_KEY_PREVIOUS",
    "HTTP_IO_THREADS",
};

// Exactly kMinSecretBytes long, so both values sit on the shortest accepted length.
const std::string kSecret32(32, 's');
const std::string kAdmin32(32, 'a');

// Runs each test in an empty working directory with none of the settings set, and captures the
// log lines (without their date prefix).
class ConfigTest : public testing::Test {
 protected:
  // The directory change has to come before any Load, which reads .env from the working directory;
  // a developer's own file would otherwise supply settings. The process id in the name keeps
  // parallel test processes apart, and the directory is removed first in case an earlier run with
  // the same id left files behind.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("orva-config-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    for (const char* key : kKeys) ::unsetenv(key);
    // Drops the first 20 characters, the date prefix, so expected lines can be compared whole.
    // substr throws on a line shorter than that.
    platform::log::SetSinkForTesting(
        [this](std::string_view line) { lines_.emplace_back(line.substr(20)); });
  }
  // The sink captures this fixture, so it is removed before the fixture is destroyed. Variables
  // are cleared again because LoadDotEnv writes to the real environment, and the old working
  // directory is restored before the temporary one is deleted.
  void TearDown() override {
    platform::log::SetSinkForTesting(nullptr);
    for (const char* key : kKeys) ::unsetenv(key);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  // The temporary stream is flushed and closed at the end of the statement, so the content is on
  // disk before the next call reads it.
  void WriteDotEnv(const std::string& content) { std::ofstream(dir_ / ".env") << content; }
  // Sets just what Load refuses to do without. ADMIN_API_KEY and ISSUER_PRIVATE_KEY_HEX stay
  // unset, so Load logs one warning for each; tests that expect an empty log set those two as
  // well.
  void SetRequired() {
    ::setenv("DB_CONN_STRING", "postgres://localhost/orva", 1);
    ::setenv("CURSOR_SECRET_KEY", kSecret32.c_str(), 1);
  }
  // Tells an unset variable from an empty one, which getenv reports as null and "" respectively.
  static std::string Get(const char* key) {
    const char* v = std::getenv(key);
    return v ? v : "<unset>";
  }

  fs::path old_cwd_, dir_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigTest, DefaultsWithOnlyRequiredSettings) {
  SetRequired();
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->default_ttl_days, 90);
  EXPECT_EQ(cfg->port, ":8080");
  EXPECT_EQ(cfg->read_timeout_sec, 15);
  EXPECT_EQ(cfg->write_timeout_sec, 30);
  EXPECT_EQ(cfg->rate_limit_public_rps, 10);
  EXPECT_EQ(cfg->rate_limit_prot_burst, 100);
  EXPECT_EQ(cfg->db_max_open_conns, 25);
  EXPECT_EQ(cfg->db_max_idle_conns, 5);
  EXPECT_EQ(cfg->db_conn_max_lifetime, std::chrono::minutes(5));
  EXPECT_TRUE(cfg->federation.registries.empty());
  // 32 random bytes written as hexadecimal give 64 characters.
  EXPECT_EQ(cfg->admin_api_key.size(), 64u);
  EXPECT_TRUE(platform::encoding::IsLowerHex(cfg->admin_api_key));
  ASSERT_EQ(cfg->issuer_private_key.size(), 64u);
  EXPECT_EQ(cfg->issuer_private_key_hex, platform::encoding::HexEncode(cfg->issuer_private_key));

  // The order is fixed by Load: the admin key is handled near the start, the issuer key last.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "[WARN] ADMIN_API_KEY environment variable is not set! Generating ephemeral admin "
            "key (horizontal scalability limited).\n");
  // The hex form has 128 characters: 64 for the seed, then 64 for the public key. Only the second
  // half may be logged.
  const std::string public_hex = cfg->issuer_private_key_hex.substr(64);
  EXPECT_EQ(lines_[1],
            "[WARN] ISSUER_PRIVATE_KEY_HEX is not set! Generated ephemeral registry "
            "public key (hex: " +
                public_hex + "). Clients must use matching public key.\n");
  // Neither secret appears in the log.
  for (const auto& line : lines_) {
    EXPECT_EQ(line.find(cfg->admin_api_key), std::string::npos);
    EXPECT_EQ(line.find(cfg->issuer_private_key_hex.substr(0, 64)), std::string::npos);
  }
}

// DB_CONN_STRING is checked before any key is generated, so a start that fails on it logs nothing.
// The second part probes the cursor secret's length limit, which counts bytes: sixteen two-byte
// characters make 32 and pass, while 31 ASCII characters fail.
TEST_F(ConfigTest, RequiredSettingsAreCheckedInOrder) {
  auto cfg = Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "DB_CONN_STRING environment variable is required and cannot be empty");
  EXPECT_TRUE(lines_.empty()) << "no admin-key warning before the first error";

  struct Case {
    std::string secret;
    bool ok;
  } cases[] = {
      {std::string(32, 'x'), true},
      {std::string(31, 'x'), false},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
       "\u00e9\u00e9",
       true},  // sixteen two-byte characters
  };
  ::setenv("DB_CONN_STRING", "x", 1);
  ::setenv("ADMIN_API_KEY", kAdmin32.c_str(), 1);
  ::setenv("ISSUER_PRIVATE_KEY_HEX", std::string(64, 'a').c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    ::setenv("CURSOR_SECRET_KEY", c.secret.c_str(), 1);
    auto r = Load();
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(),
                "CURSOR_SECRET_KEY environment variable is required and must be at least 32 "
                "UTF-8 bytes");
    }
  }
}

// The placeholder test runs before the length test. "REPLACE-WITH-KEY" has 16 bytes yet is
// reported as a placeholder, and the 64-byte placeholder is refused although it is long enough.
// Only a value that begins with the prefix counts, so "x-REPLACE-WITH-..." is accepted.
TEST_F(ConfigTest, WeakOrPlaceholderKeysStopTheStart) {
  struct Case {
    const char* name;
    const char* key;
    std::string value;
    std::string error;  // "": accepted
  };
  // The limit and the command are spelled out rather than built from kMinSecretBytes and
  // kSecretCommand, so changing either constant shows up here.
  const std::string kShort = " must be at least 32 bytes; generate one with `openssl rand -hex 32`";
  const std::string kPlaceholder =
      " holds a settings template's placeholder, not a key; generate one with `openssl rand -hex "
      "32`";
  // A short cursor secret has its own message, because that setting is required and Load reports
  // missing and short alike.
  const Case cases[] = {
      {"admin 32 bytes", "ADMIN_API_KEY", std::string(32, 'a'), ""},
      {"admin 64 hex", "ADMIN_API_KEY",
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", ""},
      {"admin 31 bytes", "ADMIN_API_KEY", std::string(31, 'a'), "ADMIN_API_KEY" + kShort},
      {"admin one byte", "ADMIN_API_KEY", "a", "ADMIN_API_KEY" + kShort},
      {"admin placeholder", "ADMIN_API_KEY", "REPLACE-WITH-64-HEX-CHARACTERS",
       "ADMIN_API_KEY" + kPlaceholder},
      {"admin short placeholder", "ADMIN_API_KEY", "REPLACE-WITH-KEY",
       "ADMIN_API_KEY" + kPlaceholder},
      {"cursor 32 bytes", "CURSOR_SECRET_KEY", std::string(32, 'c'), ""},
      {"cursor 31 bytes", "CURSOR_SECRET_KEY", std::string(31, 'c'),
       "CURSOR_SECRET_KEY environment variable is required and must be at least 32 UTF-8 bytes"},
      {"cursor placeholder of 64 bytes", "CURSOR_SECRET_KEY",
       "REPLACE-WITH-64-HEX-CHARACTERS-SHARED-BY-EVERY-REGISTRY-INSTANCE",
       "CURSOR_SECRET_KEY" + kPlaceholder},
      {"cursor usage placeholder", "CURSOR_SECRET_KEY", "REPLACE-WITH-64-HEX-CHARACTERS",
       "CURSOR_SECRET_KEY" + kPlaceholder},
      {"prefix elsewhere is no placeholder", "CURSOR_SECRET_KEY",
       "x-REPLACE-WITH-64-HEX-CHARACTERS-and-more", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores good values on each pass, undoing the previous case, before the one key under test
    // is overwritten.
    SetRequired();
    ::setenv("ADMIN_API_KEY", kAdmin32.c_str(), 1);
    ::setenv("ISSUER_PRIVATE_KEY_HEX", std::string(64, 'a').c_str(), 1);
    ::setenv(c.key, c.value.c_str(), 1);
    auto cfg = Load();
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message();
      EXPECT_EQ(
          std::string_view(c.key) == "ADMIN_API_KEY" ? cfg->admin_api_key : cfg->cursor_secret_key,
          c.value);
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.error);
      // The refused value is never repeated in the error.
      if (c.value.size() >= 8) {
        // Values under 8 bytes are skipped: the one-letter key "a" occurs in the message's
        // ordinary words.
        EXPECT_EQ(cfg.error().message().find(c.value), std::string::npos);
      }
    }
  }
  // Both generated keys are configured in each case, so neither ephemeral-key warning can appear,
  // and refusals are returned rather than logged.
  EXPECT_TRUE(lines_.empty());
}

// The shipped settings templates leave both keys empty, so a half-filled copy cannot run with a
// publicly known key.
TEST(SettingsTemplatesTest, HoldNoKeys) {
  const char* source = std::getenv("ORVA_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "run through ctest, which sets ORVA_SOURCE_DIR";
  // Counts the matching lines, so the test fails if a template loses one instead of passing with
  // nothing checked.
  int keys = 0;
  for (const char* file : {"deploy/env/registry.env", "deploy/env/usage.env"}) {
    SCOPED_TRACE(file);
    std::ifstream in(fs::path(source) / file);
    ASSERT_TRUE(in.good());
    std::string line;
    while (std::getline(in, line)) {
      // The "=" in the prefix keeps CURSOR_SECRET_KEY_PREVIOUS out of the count.
      if (line.starts_with("ADMIN_API_KEY=") || line.starts_with("CURSOR_SECRET_KEY=")) {
        ++keys;
        EXPECT_TRUE(line.ends_with("=\"\"")) << line;
      }
    }
  }
  EXPECT_EQ(keys, 3);
}

// A non-empty variable wins over the file, while an empty one is filled from it. The same rule
// explains why the first of two equal keys stays: once it is set, the second line finds a
// non-empty value.
TEST_F(ConfigTest, DotEnvMergeRules) {
  ::setenv("ORVA_TEST_DOTENV_B", "from-env", 1);
  ::setenv("ORVA_TEST_DOTENV_C", "", 1);
  // The lines cover CRLF endings, spaces around the key and value, one outer pair of quotes
  // removed with inner quotes kept, and "#" inside a value, which does not start a comment. Lines
  // without "=" or without a key must not disturb their neighbours.
  WriteDotEnv(
      "# comment line\r\n"
      "ORVA_TEST_DOTENV_A = \"quoted value\"  \r\n"
      "ORVA_TEST_DOTENV_B=from-file\n"
      "ORVA_TEST_DOTENV_C='has \"inner\" quotes'\n"
      "line without equals\n"
      "export ORVA_TEST_DOTENV_D=exported\n"
      "ORVA_TEST_DOTENV_E=first\n"
      "ORVA_TEST_DOTENV_E=second\n"
      "ORVA_TEST_DOTENV_F=value # not a comment\n"
      "=no key\n");
  LoadDotEnv();
  EXPECT_EQ(Get("ORVA_TEST_DOTENV_A"), "quoted value");
  EXPECT_EQ(Get("ORVA_TEST_DOTENV_B"), "from-env");
  EXPECT_EQ(Get("ORVA_TEST_DOTENV_C"), "has \"inner\" quotes");
  EXPECT_EQ(Get("export ORVA_TEST_DOTENV_D"), "exported");
  EXPECT_EQ(Get("ORVA_TEST_DOTENV_E"), "first");
  EXPECT_EQ(Get("ORVA_TEST_DOTENV_F"), "value # not a comment");
}

TEST_F(ConfigTest, MissingDotEnvIsSilent) {
  LoadDotEnv();
  EXPECT_TRUE(lines_.empty());
}

// Zero, negatives, fractions, leading spaces and numbers beyond 64 bits all give the default
// without a warning, unlike the pool limits. A single leading plus sign is accepted.
TEST_F(ConfigTest, NumericSettingsFallBackSilently) {
  SetRequired();
  ::setenv("ADMIN_API_KEY", kAdmin32.c_str(), 1);
  ::setenv("ISSUER_PRIVATE_KEY_HEX", std::string(64, 'a').c_str(), 1);
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"0", 90},  {"-5", 90},  {"ten", 90},  {"1.5", 90}, {"+30", 30},
               {"30", 30}, {" 30", 90}, {"++30", 90}, {"+", 90},   {"99999999999999999999", 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("DEFAULT_TTL_DAYS", c.text, 1);
    ::setenv("WRITE_TIMEOUT_SEC", c.text, 1);
    auto cfg = Load();
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->default_ttl_days, c.want);
    // In the table 90 means "fell back"; for the write timeout the fallback is 30.
    EXPECT_EQ(cfg->write_timeout_sec, c.want == 90 ? 30 : c.want);
  }
  EXPECT_TRUE(lines_.empty());
}

// 106751 days are about 9.22329e18 nanoseconds, just below the signed 64-bit maximum of about
// 9.22337e18; one more day passes it. The largest int64 still parses as a positive number, so it
// reaches this limit and gives an error instead of the default.
TEST_F(ConfigTest, TTLBeyondTheRepresentableWindowStopsTheStart) {
  SetRequired();
  ::setenv("ADMIN_API_KEY", kAdmin32.c_str(), 1);
  ::setenv("ISSUER_PRIVATE_KEY_HEX", std::string(64, 'a').c_str(), 1);
  ::setenv("DEFAULT_TTL_DAYS", std::to_string(kMaxTTLDays).c_str(), 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->default_ttl_days, kMaxTTLDays);
  for (const char* text : {"106752", "9223372036854775807"}) {
    SCOPED_TRACE(text);
    ::setenv("DEFAULT_TTL_DAYS", text, 1);
    cfg = Load();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(),
              std::string("invalid DEFAULT_TTL_DAYS: ") + text +
                  " days exceeds the longest validity window of 106751 days");
  }
}

// Each Load starts from a fresh Config, so a bad value falls back to the built-in default, not to
// what an earlier call read: "yes" gives false even though the call before it gave true.
TEST_F(ConfigTest, PoolLimitsAreReadAndBadValuesWarn) {
  SetRequired();
  ::setenv("ADMIN_API_KEY", kAdmin32.c_str(), 1);
  ::setenv("ISSUER_PRIVATE_KEY_HEX", std::string(64, 'a').c_str(), 1);
  ::setenv("DB_MAX_OPEN_CONNS", "64", 1);
  ::setenv("DB_MAX_IDLE_CONNS", "+64", 1);
  ::setenv("DB_CONN_MAX_LIFETIME", "1h", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->db_max_open_conns, 64);
  EXPECT_EQ(cfg->db_max_idle_conns, 64);
  EXPECT_EQ(cfg->db_conn_max_lifetime, std::chrono::hours(1));
  EXPECT_FALSE(cfg->db_event_loop_queries);
  EXPECT_EQ(cfg->db_event_loop_conns, 6);
  EXPECT_TRUE(lines_.empty());

  ::setenv("DB_EVENT_LOOP_QUERIES", "on", 1);
  ::setenv("DB_EVENT_LOOP_CONNS", "3", 1);
  cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->db_event_loop_queries);
  EXPECT_EQ(cfg->db_event_loop_conns, 3);
  ::setenv("DB_EVENT_LOOP_QUERIES", "yes", 1);
  ::setenv("DB_EVENT_LOOP_CONNS", "17", 1);
  cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->db_event_loop_queries);
  EXPECT_EQ(cfg->db_event_loop_conns, 6);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "[WARN] DB_EVENT_LOOP_QUERIES 'yes' is neither on nor off; using off.\n");
  EXPECT_EQ(lines_[1],
            "[WARN] DB_EVENT_LOOP_CONNS '17' is not a whole number from 1 to 16; using 6.\n");
  ::unsetenv("DB_EVENT_LOOP_QUERIES");
  ::unsetenv("DB_EVENT_LOOP_CONNS");
  // Clears the two earlier warnings so the count below covers the next Load alone.
  lines_.clear();

  ::setenv("DB_MAX_OPEN_CONNS", "0", 1);
  ::setenv("DB_MAX_IDLE_CONNS", "many", 1);
  ::setenv("DB_CONN_MAX_LIFETIME", "5 minutes", 1);
  // In "5 minutes" the final "s" is taken as the unit, and the remaining "5 minute" is not a
  // number.
  cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->db_max_open_conns, 25);
  EXPECT_EQ(cfg->db_max_idle_conns, 5);
  EXPECT_EQ(cfg->db_conn_max_lifetime, std::chrono::minutes(5));
  // One warning per setting, in reading order: open limit, idle limit, lifetime.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0],
            "[WARN] DB_MAX_OPEN_CONNS '0' is not a whole number from 1 to 10000; using 25.\n");
  EXPECT_EQ(lines_[2],
            "[WARN] DB_CONN_MAX_LIFETIME '5 minutes' is not a duration such as 300s, 5m or 1h; "
            "using 5m.\n");
}

// The unit letter is removed first, so "m" leaves nothing and fails, while "2h" gives 2 * 3600 =
// 7200. The first character must be a digit, which refuses "+5m" although the integer parser
// itself takes a plus sign.
TEST(ParseDurationSecondsTest, Forms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  } cases[] = {{"300", true, 300}, {"90s", true, 90}, {"5m", true, 300},  {"2h", true, 7200},
               {"0", true, 0},     {"", false, 0},    {"m", false, 0},    {"-5m", false, 0},
               {"+5m", false, 0},  {"5d", false, 0},  {"1.5h", false, 0}, {" 5m", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1 so that the "0" case proves the result was written.
    std::chrono::seconds got{-1};
    EXPECT_EQ(ParseDurationSeconds(c.text, &got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got.count(), c.seconds);
    }
  }
}

// The override is compared as text, not as a number: "010" and " 10" warn although they look like
// ten. The limit in Config stays 10 either way.
TEST_F(ConfigTest, RateLimitOverridesWarnAndAreIgnored) {
  SetRequired();
  ::setenv("ADMIN_API_KEY", kAdmin32.c_str(), 1);
  ::setenv("ISSUER_PRIVATE_KEY_HEX", std::string(64, 'a').c_str(), 1);
  struct Case {
    const char* text;
    bool warns;
  } cases[] = {{"10", false}, {"25", true}, {"010", true}, {" 10", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    lines_.clear();
    ::setenv("RATE_LIMIT_PUBLIC_RPS", c.text, 1);
    auto cfg = Load();
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->rate_limit_public_rps, 10);
    if (c.warns) {
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_EQ(lines_[0], std::string("[WARN] RATE_LIMIT_PUBLIC_RPS override '") + c.text +
                               "' prohibited by canonical contract. Resetting to 10.\n");
    } else {
      EXPECT_TRUE(lines_.empty());
    }
  }
  lines_.clear();
  ::unsetenv("RATE_LIMIT_PUBLIC_RPS");
  ::setenv("RATE_LIMIT_PROTECTED_BURST", "200", 1);
  ASSERT_TRUE(Load().ok());
  // The other three limits are unset and stay quiet, so only this override is reported.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "[WARN] RATE_LIMIT_PROTECTED_BURST override '200' prohibited by canonical "
            "contract. Resetting to 100.\n");
}

// Load expands a bare seed to the 64-byte seed and public key, but keeps the hex setting exactly
// as it was given.
TEST_F(ConfigTest, IssuerKeyForms) {
  SetRequired();
  ::setenv("ADMIN_API_KEY", kAdmin32.c_str(), 1);
  const std::string seed_hex =
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";  // RFC 8032 test 1
  const std::string public_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

  ::setenv("ISSUER_PRIVATE_KEY_HEX", seed_hex.c_str(), 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(platform::encoding::HexEncode(cfg->issuer_private_key), seed_hex + public_hex);
  EXPECT_EQ(cfg->issuer_private_key_hex, seed_hex);

  // Seed and its public key, in any letter case.
  std::string full = seed_hex + public_hex;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : full) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ::setenv("ISSUER_PRIVATE_KEY_HEX", full.c_str(), 1);
  cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(platform::encoding::HexEncode(cfg->issuer_private_key), seed_hex + public_hex);

  // A second half that is not the seed's public key would publish a key under which the
  // registry's own certificates do not verify.
  for (const std::string& mismatched :
       {seed_hex + std::string(64, 'b'), std::string(64, 'a') + public_hex}) {
    ::setenv("ISSUER_PRIVATE_KEY_HEX", mismatched.c_str(), 1);
    cfg = Load();
    ASSERT_FALSE(cfg.ok());
    // rfind with position 0 matches only at the start, making this a prefix test.
    EXPECT_EQ(cfg.error().message().rfind("invalid ISSUER_PRIVATE_KEY_HEX: the last 32 bytes are "
                                          "not the public key of the first 32",
                                          0),
              0u)
        << cfg.error().message();
  }

  ::setenv("ISSUER_PRIVATE_KEY_HEX", std::string(96, 'a').c_str(), 1);
  // 96 hex digits decode cleanly to 48 bytes, so the length check refuses them, not the decoder.
  cfg = Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "invalid length for ISSUER_PRIVATE_KEY_HEX: expected 32 or 64 bytes (64 or 128 hex "
            "chars), got 48 bytes");

  // An odd number of digits, then an even number ending in a non-hex character.
  for (std::string bad : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    ::setenv("ISSUER_PRIVATE_KEY_HEX", bad.c_str(), 1);
    cfg = Load();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message().rfind("invalid ISSUER_PRIVATE_KEY_HEX: ", 0), 0u)
        << cfg.error().message();
    // The added context must keep the decoder's error reachable as the cause.
    EXPECT_TRUE(platform::errors::Is(cfg.error(), platform::encoding::ErrInvalidHex));
  }
  EXPECT_TRUE(lines_.empty()) << "a configured key logs nothing";
}

TEST_F(ConfigTest, ServerPortWithHostIsKept) {
  SetRequired();
  ::setenv("SERVER_PORT", "0.0.0.0:9000", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->port, "0.0.0.0:9000");
}

// An empty previous key counts as unset. The last value is longer than 32 bytes, so only the
// placeholder rule can refuse it.
TEST_F(ConfigTest, PreviousCursorKeyIsOptionalButNeverWeak) {
  SetRequired();
  struct PreviousCase {
    std::string value;
    bool ok;
  };
  const PreviousCase kCases[] = {
      {"", true},
      {std::string(32, 'p'), true},
      {std::string(31, 'p'), false},
      {"REPLACE-WITH-64-HEX-CHARACTERS-REPLACE-WITH-64-HEX", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    ::setenv("CURSOR_SECRET_KEY_PREVIOUS", c.value.c_str(), 1);
    auto cfg = Load();
    EXPECT_EQ(cfg.ok(), c.ok) << (cfg.ok() ? "" : cfg.error().message());
    if (!c.ok) {
      // The error must name the previous key, since the current one is valid here.
      EXPECT_NE(cfg.error().message().find("CURSOR_SECRET_KEY_PREVIOUS"), std::string::npos);
    }
  }
}

// Zero is a real setting here, unlike the other limits, so it must not be mistaken for "unset".
// Negative, non-numeric and empty values keep the default of 4.
TEST_F(ConfigTest, ClientBodyRateTakesZeroToTurnItOff) {
  struct RateCase {
    const char* value;  // nullptr: unset
    int64_t rate;
  };
  const RateCase kCases[] = {
      {nullptr, 4}, {"0", 0}, {"64", 64}, {"-1", 4}, {"fast", 4}, {"", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("HTTP_CLIENT_BODY_RATE_MB");
    } else {
      ::setenv("HTTP_CLIENT_BODY_RATE_MB", c.value, 1);
    }
    EXPECT_EQ(LoadServerLimits().client_body_rate_mb, c.rate);
  }
}

// Zero, negative and non-numeric values all end as 0, the server's default, and 5000 is cut to
// 1024 rather than refused.
TEST_F(ConfigTest, IOThreadsArePositiveAndCapped) {
  struct ThreadsCase {
    const char* value;  // nullptr: unset
    int64_t threads;    // 0: the server's default
  };
  const ThreadsCase kCases[] = {
      {nullptr, 0}, {"4", 4}, {"1", 1}, {"0", 0}, {"-2", 0}, {"many", 0}, {"5000", 1024},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("HTTP_IO_THREADS");
    } else {
      ::setenv("HTTP_IO_THREADS", c.value, 1);
    }
    EXPECT_EQ(LoadServerLimits().io_threads, c.threads);
  }
  ::unsetenv("HTTP_IO_THREADS");
}

}  // namespace
}  // namespace orva::config
