// Config: the settings of the registry and the usage service, loaded once at start.
//
// Load() tops up the process environment from a ".env" file in the working directory
// (LoadDotEnv), reads the settings, checks them and fills a Config. It is called exactly once per
// process, on the starting thread, before any other thread exists; afterwards the record is
// shared read-only by every request thread without a lock.
//
// The trusted-proxy settings and the cursor secret are also read again from the environment by
// the components that use them, so they see ".env" values too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/result.h"

namespace orva::config {

// One federated registry.
struct RegistryTarget {
  std::string registry_id;  // "registry_id"
  std::string url;          // "url": the registry's base address
  std::string public_key;   // "public_key", left out of written JSON when empty
};

// Federation settings; empty (no registries, zero durations, all flags false) unless configured.
struct FederationConfig {
  std::vector<RegistryTarget> registries;            // "registries"
  std::chrono::nanoseconds per_registry_timeout{0};  // "per_registry_timeout"
  std::chrono::nanoseconds federation_deadline{0};   // "federation_deadline"
  bool require_all_consensus = false;                // "require_all_consensus"
  bool local_override_enabled = false;               // "local_override_enabled"
  bool allow_unpinned_registries = false;            // "allow_unpinned_registries"
};

struct Config {
  std::string db_url;         // DB_CONN_STRING (required)
  std::string admin_api_key;  // ADMIN_API_KEY (at least 32 bytes), or an ephemeral random key
  std::string
      issuer_private_key_hex;         // ISSUER_PRIVATE_KEY_HEX as given, or the ephemeral key's hex
  std::string issuer_private_key;     // 64 bytes: Ed25519 seed followed by the public key
  int64_t default_ttl_days = 90;      // DEFAULT_TTL_DAYS
  std::string port = ":8080";         // SERVER_PORT: "host:port" or ":port"
  std::string cursor_secret_key;      // CURSOR_SECRET_KEY (at least 32 bytes)
  std::string trusted_proxy_headers;  // TRUSTED_PROXY_HEADERS, unparsed
  std::string trusted_proxy_cidrs;    // TRUSTED_PROXY_CIDRS, unparsed
  int64_t rate_limit_public_rps = 10;
  int64_t rate_limit_public_burst = 20;
  int64_t rate_limit_prot_rps = 50;
  int64_t rate_limit_prot_burst = 100;
  // Database pool limits (DB_MAX_OPEN_CONNS, DB_MAX_IDLE_CONNS, DB_CONN_MAX_LIFETIME): the
  // defaults suit light use; under many concurrent requests set the idle limit to the open one.
  int64_t db_max_open_conns = 25;
  int64_t db_max_idle_conns = 5;
  std::chrono::seconds db_conn_max_lifetime{5 * 60};  // zero: no limit
  // DB_EVENT_LOOP_QUERIES ("on" or "off", the default): certificate queries and revocations
  // (GET /v1/certificates/{id}, POST /v1/certificates/{id}/revoke) run their statements on
  // pipelined connections of each HTTP I/O thread, answered from that thread's event loop,
  // instead of on a worker thread and the pool.
  bool db_event_loop_queries = false;
  // DB_EVENT_LOOP_CONNS: those connections per I/O thread (1 to 16, default 6: 24 at the 4
  // I/O threads a server runs by default).
  int64_t db_event_loop_conns = 6;
  int64_t read_timeout_sec = 15;   // READ_TIMEOUT_SEC (no server uses it)
  int64_t write_timeout_sec = 30;  // WRITE_TIMEOUT_SEC (no server uses it)
  FederationConfig federation;
};

// ADMIN_API_KEY (when set) and CURSOR_SECRET_KEY must hold at least this many bytes and must not
// be a placeholder: a value beginning with kPlaceholderPrefix, the form every placeholder the
// project's settings templates ever shipped takes ("REPLACE-WITH-64-HEX-CHARACTERS", ...).
// Either stops Load with a configuration error that names kSecretCommand.
inline constexpr size_t kMinSecretBytes = 32;
inline constexpr std::string_view kPlaceholderPrefix = "REPLACE-WITH-";
inline constexpr std::string_view kSecretCommand = "openssl rand -hex 32";
[[nodiscard]] bool IsPlaceholderSecret(std::string_view value);

// The longest DEFAULT_TTL_DAYS accepted: a validity window in nanoseconds must fit 64 bits
// (about 292 years). A larger positive value stops Load with a configuration error.
inline constexpr int64_t kMaxTTLDays = 106751;

// The limits of a program's HTTP server, shared by the registry and the usage service.
struct ServerLimits {
  int64_t body_budget_mb = 256;     // HTTP_BODY_BUDGET_MB: request bodies buffered at once, in MiB
  int64_t max_connections = 10000;  // HTTP_MAX_CONNECTIONS: open connections at once
  // HTTP_CLIENT_BODY_RATE_MB: request-body MiB one client address may send per second, in
  // bursts of four times that; 0 turns the limit off (behind a proxy that limits clients).
  int64_t client_body_rate_mb = 4;
  // HTTP_IO_THREADS: threads that run the connections' I/O (and, in the registry, the
  // event-loop database connections); 0 means the server's default (one per hardware thread,
  // at most 4). At most 1024.
  int64_t io_threads = 0;
};

// Reads ServerLimits from the environment; a value that is not a positive integer keeps its
// default (HTTP_CLIENT_BODY_RATE_MB also takes 0).
[[nodiscard]] ServerLimits LoadServerLimits();

// Loads the configuration as described above. Warnings go to the process log; errors are
// returned (the entry points make them fatal) and nothing is logged for them.
[[nodiscard]] platform::errors::Result<Config> Load();

// Merges "KEY=VALUE" lines of ./.env into the environment, never overriding a non-empty value.
// Silent: a missing or unreadable file, malformed lines and failures to set are ignored.
void LoadDotEnv();

// Parses a duration: a whole number followed by "s", "m" or "h" ("90s", "5m", "1h"), or a bare
// whole number of seconds. Returns false for anything else, negative values included.
[[nodiscard]] bool ParseDurationSeconds(std::string_view text, std::chrono::seconds* out);

// platform::strings::ParseDecimalInt64, under the name the settings code has always used.
[[nodiscard]] bool ParseDecimalInt64(std::string_view text, int64_t* out);

}  // namespace orva::config
