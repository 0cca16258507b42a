#include <iostream>
#include <iterator>
#include <string>

#include "cmd/orvactl/command.h"
#include "internal/engine/crypto/jcs/jcs.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"

namespace orva::cmd::orvactl {

namespace encoding = platform::encoding;

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"jcs", "write the canonical (RFC 8785) form of a JSON document",
       "usage: orvactl jcs < DOCUMENT.json\n\n"
       "Reads one JSON document on standard input and writes its canonical form (RFC 8785 JSON\n"
       "Canonicalization Scheme) to standard output, without a trailing newline. Invalid input\n"
       "is reported on standard error with exit status 1.\n",
       RunJCS},
      {"keygen", "print a fresh Ed25519 seed and public key in hexadecimal",
       "usage: orvactl keygen\n\n"
       "Prints a new Ed25519 key from the cryptographic random source:\n"
       "  seed=<64 hex characters>        the secret; keep it private\n"
       "  public_key=<64 hex characters>  the key others verify with\n",
       RunKeygen},
  };
  return commands;
}

bool WantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--help" || a == "-help") return true;
  }
  return false;
}

int RunJCS(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << "orvactl jcs: unexpected argument " << args.front() << "\n";
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto canonical = engine::crypto::jcs::CanonicalizeJCSText(input);
  if (!canonical.ok()) {
    std::cerr << canonical.error().message() << "\n";
    return 1;
  }
  std::cout << *canonical << std::flush;
  return 0;
}

int RunKeygen(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << "orvactl keygen: unexpected argument " << args.front() << "\n";
    return 2;
  }
  auto key = platform::crypto::GenerateEd25519Key();
  if (!key.ok()) {
    std::cerr << "orvactl keygen: " << key.error().message() << "\n";
    return 1;
  }
  std::cout << "seed=" << encoding::HexEncode(key->seed) << "\n"
            << "public_key=" << encoding::HexEncode(key->public_key) << "\n";
  return 0;
}

}  // namespace orva::cmd::orvactl
