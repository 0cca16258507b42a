// orvactl publisher-key: the operator's provisioning of the publisher keys that GET /v1/verify
// checks stored containers against. The key is stored in lowercase hexadecimal under the issuer
// text that the publisher's certificates carry.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/orvactl/command.h"
#include "cmd/orvactl/database.h"
#include "internal/config/config.h"
#include "internal/engine/verification/publisher_key_repository.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/pg/pool.h"
#include "internal/repository/publisher_key_repository.h"

namespace orva::cmd::orvactl {

namespace {

constexpr std::string_view kUsage = "usage: orvactl publisher-key set ISSUER PUBLIC_KEY_HEX\n";

// Returns the exit status: 2 for arguments rejected before the database is opened, 1 when saving
// fails, 0 once the key is stored. If no connection can be had, the status is the one OpenDatabase
// wrote.
int RunSet(const std::string& issuer, const std::string& key_hex) {
  if (issuer.empty()) {
    std::cerr << "orvactl publisher-key: ISSUER must not be empty\n";
    return 2;
  }
  auto key = platform::encoding::HexDecode(key_hex);
  // The length is tested on the decoded bytes: 64 digits give 32 bytes and pass, 62 give 31 and
  // fail. ok() comes first because a failed decode has no value to measure.
  if (!key.ok() || key->size() != 32) {
    std::cerr << "orvactl publisher-key: PUBLIC_KEY_HEX must be 64 hexadecimal characters "
                 "(a 32-byte Ed25519 public key)\n";
    return 2;
  }
  int status = 0;
  auto pool = OpenDatabase("publisher-key", &status);
  if (!pool) return status;
  auto store = std::make_shared<repository::PgPublisherKeyRepository>(pool);
  // Encoding the decoded bytes again gives a key one spelling however it was typed; the same text
  // is stored and printed.
  const std::string normalized = platform::encoding::HexEncode(*key);
  auto saved = store->SetPublisherPublicKey(platform::context::Context{}, issuer, normalized);
  // saved already holds the outcome, so one Close here serves both the error and the success path.
  pool->Close();
  if (!saved.ok()) {
    std::cerr << "orvactl publisher-key: " << saved.error().message() << "\n";
    return 1;
  }
  std::cout << "publisher key of issuer \"" << issuer << "\" set to " << normalized << "\n";
  return 0;
}

}  // namespace

int RunPublisherKey(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "set") return RunSet(args[1], args[2]);
  std::cerr << kUsage;
  return 2;
}

}  // namespace orva::cmd::orvactl
