#include "internal/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/encoding/random.h"
#include "internal/platform/log/log.h"
#include "internal/platform/strings/decimal.h"

namespace orva::config {
namespace {

using platform::errors::Error;
using platform::errors::Result;
namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace log = platform::log;

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v == nullptr ? std::string() : std::string(v);
}

// A positive decimal integer from `key`, or `fallback` when unset or not such a number.
int64_t PositiveIntOr(const char* key, int64_t fallback) {
  int64_t v = 0;
  std::string text = Env(key);
  if (!text.empty() && ParseDecimalInt64(text, &v) && v > 0) return v;
  return fallback;
}

// A pool limit from `key`: a positive integer, or `fallback` with a warning when set otherwise.
int64_t PoolLimitOr(const char* key, int64_t fallback) {
  std::string text = Env(key);
  if (text.empty()) return fallback;
  int64_t v = 0;
  if (ParseDecimalInt64(text, &v) && v > 0 && v <= 10000) return v;
  log::Printf("[WARN] {} '{}' is not a whole number from 1 to 10000; using {}.", key, text,
              fallback);
  return fallback;
}

// Rate limits are fixed; an override is reported and ignored.
void WarnRateLimitOverride(const char* key, std::string_view accepted) {
  std::string text = Env(key);
  if (!text.empty() && text != accepted) {
    log::Printf("[WARN] {} override '{}' prohibited by canonical contract. Resetting to {}.", key,
                text, accepted);
  }
}

Error PlaceholderError(std::string_view key) {
  return Error::New(
      fmt::format("{} holds a settings template's placeholder, not a key; generate one with `{}`",
                  key, kSecretCommand));
}

// A set secret that is a shipped placeholder or shorter than kMinSecretBytes; an empty one passes
// (each caller decides what "unset" means).
platform::errors::Status CheckSecret(std::string_view key, std::string_view value) {
  if (value.empty()) return platform::errors::Ok();
  if (IsPlaceholderSecret(value)) return PlaceholderError(key);
  if (value.size() < kMinSecretBytes) {
    return Error::New(fmt::format("{} must be at least {} bytes; generate one with `{}`", key,
                                  kMinSecretBytes, kSecretCommand));
  }
  return platform::errors::Ok();
}

// The rate limits are fixed; these settings are read only to warn about an override.
constexpr std::pair<const char*, std::string_view> kFixedRateLimits[] = {
    {"RATE_LIMIT_PUBLIC_RPS", "10"},
    {"RATE_LIMIT_PUBLIC_BURST", "20"},
    {"RATE_LIMIT_PROTECTED_RPS", "50"},
    {"RATE_LIMIT_PROTECTED_BURST", "100"},
};

// ADMIN_API_KEY, or an ephemeral key (with a warning) when unset.
platform::errors::Status LoadAdminKey(Config* cfg) {
  cfg->admin_api_key = Env("ADMIN_API_KEY");
  ORVA_RETURN_IF_ERROR(CheckSecret("ADMIN_API_KEY", cfg->admin_api_key));
  if (cfg->admin_api_key.empty()) {
    auto key = encoding::RandomHex(32);
    if (!key.ok()) return key.error().Wrap("failed to generate ephemeral admin API key");
    cfg->admin_api_key = std::move(key).value();
    log::Print(
        "[WARN] ADMIN_API_KEY environment variable is not set! Generating ephemeral admin key "
        "(horizontal scalability limited).");
  }
  return platform::errors::Ok();
}

// CURSOR_SECRET_KEY (required) and CURSOR_SECRET_KEY_PREVIOUS, the key being rotated out, which
// still opens the cursors it signed (optional).
platform::errors::Status LoadCursorSecrets(Config* cfg) {
  cfg->cursor_secret_key = Env("CURSOR_SECRET_KEY");
  if (IsPlaceholderSecret(cfg->cursor_secret_key)) return PlaceholderError("CURSOR_SECRET_KEY");
  if (cfg->cursor_secret_key.size() < kMinSecretBytes) {
    return Error::New(
        "CURSOR_SECRET_KEY environment variable is required and must be at least 32 UTF-8 bytes");
  }
  return CheckSecret("CURSOR_SECRET_KEY_PREVIOUS", Env("CURSOR_SECRET_KEY_PREVIOUS"));
}

// The database pool's limits; a setting that does not read keeps its default with a warning.
void LoadPoolSettings(Config* cfg) {
  cfg->db_max_open_conns = PoolLimitOr("DB_MAX_OPEN_CONNS", cfg->db_max_open_conns);
  cfg->db_max_idle_conns = PoolLimitOr("DB_MAX_IDLE_CONNS", cfg->db_max_idle_conns);
  if (std::string text = Env("DB_EVENT_LOOP_QUERIES"); !text.empty()) {
    if (text == "on" || text == "off") {
      cfg->db_event_loop_queries = text == "on";
    } else {
      log::Printf("[WARN] DB_EVENT_LOOP_QUERIES '{}' is neither on nor off; using off.", text);
    }
  }
  if (std::string text = Env("DB_EVENT_LOOP_CONNS"); !text.empty()) {
    int64_t v = 0;
    if (ParseDecimalInt64(text, &v) && v >= 1 && v <= 16) {
      cfg->db_event_loop_conns = v;
    } else {
      log::Printf("[WARN] DB_EVENT_LOOP_CONNS '{}' is not a whole number from 1 to 16; using {}.",
                  text, cfg->db_event_loop_conns);
    }
  }
  if (std::string text = Env("DB_CONN_MAX_LIFETIME"); !text.empty()) {
    if (!ParseDurationSeconds(text, &cfg->db_conn_max_lifetime)) {
      log::Printf(
          "[WARN] DB_CONN_MAX_LIFETIME '{}' is not a duration such as 300s, 5m or 1h; using "
          "5m.",
          text);
    }
  }
}

// The registry's signing key from ISSUER_PRIVATE_KEY_HEX: a 32-byte seed, or seed and its
// public key (64 bytes), in hexadecimal.
Result<std::string> ParseIssuerKey(const std::string& hex) {
  auto raw = encoding::HexDecode(hex);
  if (!raw.ok()) return raw.error().Wrap("invalid ISSUER_PRIVATE_KEY_HEX");
  if (raw->size() == crypto::kEd25519SeedSize) {
    auto pair = crypto::Ed25519KeyFromSeed(*raw);
    if (!pair.ok()) return pair.error().Wrap("invalid ISSUER_PRIVATE_KEY_HEX");
    return std::move(pair->private_key);
  }
  if (raw->size() == crypto::kEd25519PrivateKeySize) {
    // The second half must be the seed's public key: the registry publishes that half, and
    // certificates signed with the seed would not verify under any other.
    auto pair =
        crypto::Ed25519KeyFromSeed(std::string_view(*raw).substr(0, crypto::kEd25519SeedSize));
    if (!pair.ok()) return pair.error().Wrap("invalid ISSUER_PRIVATE_KEY_HEX");
    if (pair->private_key != *raw) {
      return Error::New(
          "invalid ISSUER_PRIVATE_KEY_HEX: the last 32 bytes are not the public key of the "
          "first 32 (the seed); give the 64-character seed alone or seed and matching public "
          "key");
    }
    return raw;
  }
  return Error::New(fmt::format(
      "invalid length for ISSUER_PRIVATE_KEY_HEX: expected 32 or 64 bytes (64 or 128 hex "
      "chars), got {} bytes",
      raw->size()));
}

// The registry's signing key, or an ephemeral one (with a warning) when unset.
platform::errors::Status LoadIssuerKey(Config* cfg) {
  cfg->issuer_private_key_hex = Env("ISSUER_PRIVATE_KEY_HEX");
  if (!cfg->issuer_private_key_hex.empty()) {
    ORVA_ASSIGN_OR_RETURN(cfg->issuer_private_key, ParseIssuerKey(cfg->issuer_private_key_hex));
    return platform::errors::Ok();
  }
  auto pair = crypto::GenerateEd25519Key();
  if (!pair.ok()) return pair.error().Wrap("failed to generate ephemeral registry private key");
  cfg->issuer_private_key = pair->private_key;
  cfg->issuer_private_key_hex = encoding::HexEncode(pair->private_key);
  log::Printf(
      "[WARN] ISSUER_PRIVATE_KEY_HEX is not set! Generated ephemeral registry public key "
      "(hex: {}). Clients must use matching public key.",
      encoding::HexEncode(pair->public_key));
  return platform::errors::Ok();
}

}  // namespace

bool IsPlaceholderSecret(std::string_view value) { return value.starts_with(kPlaceholderPrefix); }

ServerLimits LoadServerLimits() {
  ServerLimits limits;
  limits.body_budget_mb = PositiveIntOr("HTTP_BODY_BUDGET_MB", limits.body_budget_mb);
  limits.max_connections = PositiveIntOr("HTTP_MAX_CONNECTIONS", limits.max_connections);
  if (int64_t v = 0; ParseDecimalInt64(Env("HTTP_CLIENT_BODY_RATE_MB"), &v) && v >= 0) {
    limits.client_body_rate_mb = std::min<int64_t>(v, 1 << 20);
  }
  limits.io_threads = std::min<int64_t>(PositiveIntOr("HTTP_IO_THREADS", 0), 1024);
  return limits;
}

bool ParseDecimalInt64(std::string_view text, int64_t* out) {
  return platform::strings::ParseDecimalInt64(text, out);
}

bool ParseDurationSeconds(std::string_view text, std::chrono::seconds* out) {
  int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        text.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        text.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  int64_t v = 0;
  if (!ParseDecimalInt64(text, &v) || v > INT64_MAX / 3600) return false;
  *out = std::chrono::seconds(v * unit);
  return true;
}

Result<Config> Load() {
  LoadDotEnv();
  Config cfg;

  cfg.db_url = Env("DB_CONN_STRING");
  if (cfg.db_url.empty()) {
    return Error::New("DB_CONN_STRING environment variable is required and cannot be empty");
  }
  ORVA_RETURN_IF_ERROR(LoadAdminKey(&cfg));

  cfg.default_ttl_days = PositiveIntOr("DEFAULT_TTL_DAYS", 90);
  if (cfg.default_ttl_days > kMaxTTLDays) {
    // A longer window overflows the time arithmetic of every validity end.
    return Error::New(fmt::format(
        "invalid DEFAULT_TTL_DAYS: {} days exceeds the longest validity window of {} days",
        cfg.default_ttl_days, kMaxTTLDays));
  }

  cfg.port = Env("SERVER_PORT");
  if (cfg.port.empty()) cfg.port = ":8080";

  ORVA_RETURN_IF_ERROR(LoadCursorSecrets(&cfg));

  cfg.trusted_proxy_headers = Env("TRUSTED_PROXY_HEADERS");
  cfg.trusted_proxy_cidrs = Env("TRUSTED_PROXY_CIDRS");

  cfg.rate_limit_public_rps = 10;
  cfg.rate_limit_public_burst = 20;
  cfg.rate_limit_prot_rps = 50;
  cfg.rate_limit_prot_burst = 100;
  for (const auto& [key, accepted] : kFixedRateLimits) WarnRateLimitOverride(key, accepted);

  LoadPoolSettings(&cfg);

  cfg.read_timeout_sec = PositiveIntOr("READ_TIMEOUT_SEC", 15);
  cfg.write_timeout_sec = PositiveIntOr("WRITE_TIMEOUT_SEC", 30);

  ORVA_RETURN_IF_ERROR(LoadIssuerKey(&cfg));
  return cfg;
}

}  // namespace orva::config
