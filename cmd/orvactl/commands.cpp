/*
 * Gives orvactl its command table with the help texts, and implements two subcommands: one
 * canonicalizes a JSON document from standard input, the other prints a fresh Ed25519 key. The
 * main function looks a command up by name in Commands(), prints its usage text when WantsHelp
 * finds a help flag, and otherwise calls its run function, whose result becomes the exit status.
 * For canonicalization, InputBytes takes in the whole input, CanonicalizeJCSText hands the result
 * over in pieces, and WriteAll puts each piece on standard output. Both subcommands return 2 for
 * unexpected arguments and 1 for failures at run time.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "cmd/orvactl/command.h"
#include "internal/platform/jcs/jcs.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"

namespace orva::cmd::orvactl {

namespace encoding = platform::encoding;

namespace {

// The help texts of the commands, as "orvactl NAME --help" prints them.
constexpr std::string_view kJcsUsage =
    "usage: orvactl jcs < DOCUMENT.json\n\n"
    "Reads one JSON document on standard input and writes its canonical form (RFC 8785 JSON\n"
    "Canonicalization Scheme) to standard output, without a trailing newline. Invalid input\n"
    "is reported on standard error with exit status 1.\n";

// The two labels repeat what RunKeygen prints, so text and output must change together. Each value
// is 32 bytes, two hex digits a byte, hence 64 characters. Like the other texts it ends in a
// newline, because main prints it without adding one.
constexpr std::string_view kKeygenUsage =
    "usage: orvactl keygen\n\n"
    "Prints a new Ed25519 key from the cryptographic random source:\n"
    "  seed=<64 hex characters>        the secret; keep it private\n"
    "  public_key=<64 hex characters>  the key others verify with\n";

// A record's signature covers its canonical form, so the spacing and key order of the input file
// do not affect it. "-" stands for standard input, as does leaving the file out.
constexpr std::string_view kUsageSignUsage =
    "usage: orvactl usage-sign --key-file SEED_FILE [RECORDS.json | -]\n\n"
    "Reads usage records as JSON (a file, or standard input when none or \"-\" is given),\n"
    "either a batch body {\"records\": [...]} or a bare array of records:\n"
    "  {\"asset_id\": \"a1\", \"usage_count\": 5, \"period_start\": \"2024-05-01T00:00:00Z\",\n"
    "   \"period_end\": \"2024-05-01T23:59:59Z\", \"publisher_opt_in_proof\": \"...\"}\n"
    "signs each record's canonical form with the Ed25519 key in SEED_FILE (64 hex characters\n"
    "of the seed, or 128 of seed and public key, as `orvactl keygen` prints them) and writes\n"
    "the batch body, ready to POST, to standard output. Existing signatures are replaced;\n"
    "null records are kept. The usage service verifies them with the matching public key\n"
    "in USAGE_VERIFY_PUBLIC_KEY_HEX. The key is read from a file so that it never appears\n"
    "in a process listing. Exit status 1 on unreadable input or key, 2 on wrong usage.\n";

// Here the signature covers the file's exact bytes: reformatting MANIFEST.json gives a different
// signature. That is why the request body carries the manifest as Base64 and not as nested JSON,
// which could be rewritten on the way.
constexpr std::string_view kSignManifestUsage =
    "usage: orvactl sign-manifest (--key SEED_HEX | --key-file FILE) MANIFEST.json\n\n"
    "Signs the exact bytes of MANIFEST.json with the Ed25519 key whose 32-byte seed is\n"
    "SEED_HEX (as printed by orvactl keygen; --key-file reads it from a file, which keeps it\n"
    "out of process listings) and prints the issue request body:\n"
    "  {\"manifest_signature\":HEX,\"creator_public_key\":HEX,\"manifest_bytes\":BASE64}\n";

// The size limit in the text is 2^32 - 1, the largest value of an unsigned 32-bit integer; one
// byte more calls for container version 2.
constexpr std::string_view kPackUsage =
    "usage: orvactl pack (--key SEED_HEX | --key-file FILE) --manifest M.json --payload FILE\n"
    "                    -o OUT.orva\n\n"
    "Writes OUT.orva: header, manifest, payload and the Ed25519 signature of the manifest\n"
    "(container version 1, or 2 for payloads over 4,294,967,295 bytes). When the manifest\n"
    "has no \"asset_hash\" or \"asset_size\", the payload's SHA-256 (hexadecimal) and size\n"
    "are added and the manifest is written compactly; otherwise its bytes are kept as they\n"
    "are. Prints the body for POST /v1/certificates for the signed manifest.\n";

constexpr std::string_view kAttachContainerUsage =
    "usage: orvactl attach-container CERT_ID FILE\n\n"
    "Stores the signed container FILE with the certificate CERT_ID in the registry's\n"
    "database, replacing any container stored before. The database is DB_CONN_STRING from\n"
    "the environment or ./.env, as for the registry. The certificate must exist.\n";

// Status 1 covers an asset that fails a check, while 2 is kept for a wrong command line, so a
// script can tell the two apart.
constexpr std::string_view kVerifyUsage =
    "usage: orvactl verify FILE [--registry URL] [--registry-key HEX] [--creator-key HEX]\n\n"
    "Checks the container FILE and prints a report: the creator signature over the manifest,\n"
    "the payload hash against the manifest's asset_hash, the certificate identifier, and,\n"
    "with --registry, the certificate's status there and (with --registry-key) the\n"
    "registry's signature over it. Every negative line comes with its reason.\n\n"
    "  --registry URL       registry base address, e.g. http://127.0.0.1:8080\n"
    "  --registry-key HEX   the registry's Ed25519 public key (64 hex characters)\n"
    "  --creator-key HEX    the creator's Ed25519 public key (64 hex characters); without it\n"
    "                       the key stated by the registry's certificate is used\n\n"
    "Exit status 0 only when the asset is intact and, if --registry was given, the registry\n"
    "holds an active certificate for it with a valid registry signature; 1 otherwise; 2 on\n"
    "a usage error.\n";

constexpr std::string_view kPublisherKeyUsage =
    "usage: orvactl publisher-key set ISSUER PUBLIC_KEY_HEX\n\n"
    "Stores (or replaces) the Ed25519 public key of the publisher whose certificates name\n"
    "ISSUER as their issuer. GET /v1/verify checks stored containers against this key; a\n"
    "certificate whose issuer has no key is answered with 422. PUBLIC_KEY_HEX is 64\n"
    "hexadecimal characters and is stored in lower case. The database is DB_CONN_STRING\n"
    "from the environment or ./.env, as for the registry, which must have created its\n"
    "tables once. Exit status 1 on a database error, 2 on wrong usage.\n";

// The text promises that only ACTIVE admits tokens, yet other words are valid to store: RunOrg
// asks only that STATUS is not empty.
constexpr std::string_view kOrgUsage =
    "usage: orvactl org create SUBJECT_URN [--status ACTIVE]\n"
    "       orvactl org set-status SUBJECT_URN STATUS\n"
    "       orvactl org list\n\n"
    "Organizations are named by subject identifiers (urn:orva:id: and 64 hexadecimal\n"
    "digits; stored in lower case). Only the status ACTIVE admits an organization's tokens.\n"
    "list prints one JSON object per organization. The database is DB_CONN_STRING from the\n"
    "environment or ./.env. Exit status 1 on a database error, 2 on wrong usage.\n";

// The 32 bytes named here are kRawTokenBytes in org_tools.cpp; change both together. TOKEN_HASH,
// not the token itself, is what revoke expects.
constexpr std::string_view kTokenUsage =
    "usage: orvactl token issue SUBJECT_URN [--expires RFC3339]\n"
    "       orvactl token revoke TOKEN_HASH\n"
    "       orvactl token list [--subject SUBJECT_URN]\n\n"
    "issue draws a token from the cryptographic random source (32 bytes, URL-safe Base64)\n"
    "and prints token=TOKEN and token_hash=HASH. The token is shown only this once: the\n"
    "database keeps only its SHA-256 (HASH), by which it is revoked and listed. The\n"
    "organization must exist. The database is DB_CONN_STRING from the environment or\n"
    "./.env. Exit status 1 on a database error, 2 on wrong usage.\n";

// The three scopes are spelled out again in RunGrant's error message, and model::IsKnownScope
// decides which are accepted. A new scope has to reach all three places.
constexpr std::string_view kGrantUsage =
    "usage: orvactl grant add SUBJECT_URN SCOPE [--expires RFC3339]\n"
    "       orvactl grant revoke GRANT_ID\n"
    "       orvactl grant list [--subject SUBJECT_URN]\n\n"
    "SCOPE is SCOPE_API_REGISTRY_READ (GET /v1/registry/nodes), SCOPE_API_ANALYTICS_WRITE\n"
    "(POST /v1/analytics/sync) or SCOPE_API_ANALYTICS_READ (GET /v1/analytics/stats). add\n"
    "prints grant_id=ID. The database is DB_CONN_STRING from the environment or ./.env.\n"
    "Exit status 1 on a database error, 2 on wrong usage.\n";

constexpr std::string_view kAuditUsage =
    "usage: orvactl audit checkpoint\n"
    "       orvactl audit verify [--checkpoint FILE] [--registry URL]\n\n"
    "checkpoint prints the newest signed checkpoint of the audit log, as\n"
    "GET /v1/audit/checkpoint answers it; save it to check the log against later.\n\n"
    "verify reads every audit record, rebuilds its leaf and the Merkle tree, and checks:\n"
    "each record against its stored leaf; that no leaf is missing and every record is in\n"
    "the tree (or queued for it); the newest checkpoint's signature under the key stored\n"
    "with it, and its root against the rebuilt tree. With\n"
    "--checkpoint FILE it also checks that the saved checkpoint is signed and that today's\n"
    "tree extends it - from the database, or with --registry through the registry's\n"
    "consistency proof; --registry URL also checks that the checkpoints are signed by the\n"
    "key /v1/identity publishes. Only DB_CONN_STRING (environment or ./.env) is needed.\n\n"
    "Exit status 0 with a one-line summary when everything holds; 1 naming the first\n"
    "fault (row altered, row deleted, rows reordered, leaf missing, tree truncated or\n"
    "rolled back, bad signature) or on an error; 2 on wrong usage.\n";

}  // namespace

// The table is built on the first call and shared by later ones, so references into it stay valid
// until the program ends. Its order is the order of the command list in the general help. A new
// subcommand needs an entry here, a usage text above and a declaration in command.h; main finds it
// by name without further changes.
const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"jcs", "write the canonical (RFC 8785) form of a JSON document", kJcsUsage, RunJCS},
      {"keygen", "print a fresh Ed25519 seed and public key in hexadecimal", kKeygenUsage,
       RunKeygen},
      {"usage-sign", "sign usage records into a batch body for POST /v1/usage/sync",
       kUsageSignUsage, RunUsageSign},
      {"sign-manifest", "sign a manifest into a body for POST /v1/certificates", kSignManifestUsage,
       RunSignManifest},
      {"pack", "write a signed container (.orva) and print its issue request body", kPackUsage,
       RunPack},
      {"attach-container", "store a signed container with its certificate (operators)",
       kAttachContainerUsage, RunAttachContainer},
      {"verify", "check a signed container and, optionally, its registry certificate", kVerifyUsage,
       RunVerify},
      {"publisher-key", "store a publisher's Ed25519 key for asset verification (operators)",
       kPublisherKeyUsage, RunPublisherKey},
      {"org", "create, suspend and list organizations of the ecosystem API (operators)", kOrgUsage,
       RunOrg},
      {"token", "issue, revoke and list bearer tokens of organizations (operators)", kTokenUsage,
       RunToken},
      {"grant", "add, revoke and list API scope grants of organizations (operators)", kGrantUsage,
       RunGrant},
      {"audit", "check the audit log's Merkle tree and print its checkpoint (operators)",
       kAuditUsage, RunAudit},
  };
  return commands;
}

namespace {

// The whole of an input stream: a regular file is mapped (no copy), anything else is read into a
// buffer that doubles when full.
class InputBytes {
 public:
  // Copying is ruled out because two objects holding the same pointer would both release it.
  InputBytes() = default;
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  // Memory must go back the way it came: a mapping through munmap, a heap buffer through free. An
  // object that never read anything holds a null pointer, which free accepts.
  ~InputBytes() {
    if (mapped_) munmap(data_, size_);
    if (!mapped_) std::free(data_);
  }

  // Reads `fd` to its end; false (errno set) on a read error.
  bool ReadAll(int fd) {
    struct stat st {};
    // The size must be above zero because mmap refuses a length of 0, and because some files, such
    // as those under /proc, report size 0 and still have content. These go through the read loop,
    // as pipes and terminals do.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // MAP_POPULATE asks for the pages to be read in up front, which suits an input that is about
      // to be scanned from start to end.
      void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                     MAP_PRIVATE | MAP_POPULATE, fd, 0);
      // A failed mapping is not an error; control falls through to the read loop with data_ still
      // null.
      if (p != MAP_FAILED) {
        data_ = static_cast<char*>(p);
        size_ = static_cast<size_t>(st.st_size);
        mapped_ = true;
        return true;
      }
    }
    size_t capacity = 0;
    for (;;) {
      // Growing before the read keeps the requested count above zero, so a read result of 0 can
      // only mean the end of input. The capacity starts at 65536 bytes and doubles: an input of
      // 100000 bytes fills the first buffer, moves to 131072 and ends there.
      if (size_ == capacity) {
        capacity = capacity == 0 ? size_t{1} << 16 : 2 * capacity;
        void* p = std::realloc(data_, capacity);  // large blocks grow by remapping, not copying
        // When realloc fails the old block is still valid and still in data_, so the destructor
        // frees it.
        if (p == nullptr) return false;
        data_ = static_cast<char*>(p);
      }
      ssize_t n = read(fd, data_ + size_, capacity - size_);
      // A signal that interrupts the read before data arrives is no failure; the same read is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      size_ += static_cast<size_t>(n);
    }
  }

  // The view points into this object's memory, so it must not be used after the object is gone. It
  // is empty when nothing was read.
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Writes the whole of `data`, since one write may take only part of it, as with a pipe. If 10
// bytes are due and 4 go out, the prefix is dropped and the next round sends the other 6. Empty
// data succeeds without a system call.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Scans from left to right, so whichever comes first decides: {"FILE", "-h"} asks for help, {"--",
// "-h"} does not. The main function calls this before it runs a command, which is why the Run
// functions have no help handling of their own.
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
  // Must live until canonicalization is done, because the canonicalizer reads straight from its
  // memory.
  InputBytes input;
  if (!input.ReadAll(STDIN_FILENO)) {
    std::cerr << "orvactl jcs: reading standard input: " << std::strerror(errno) << "\n";
    return 1;
  }
  // Latches the first write failure. The callback cannot stop the canonicalizer, but once this is
  // false the && skips further writes, so no later piece lands after a gap.
  bool written = true;
  auto st = platform::jcs::CanonicalizeJCSText(input.view(), [&](std::string_view piece) {
    written = written && WriteAll(STDOUT_FILENO, piece);
  });
  // Bad input is reported ahead of a failed write, so when both happen the user sees the JSON
  // error.
  if (!st.ok()) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  if (!written) {
    std::cerr << "orvactl jcs: writing standard output: " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}

int RunKeygen(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::cerr << "orvactl keygen: unexpected argument " << args.front() << "\n";
    return 2;
  }
  // The key comes as a result that may hold an error, for instance when no random bytes can be
  // had; nothing goes to standard output in that case.
  auto key = platform::crypto::GenerateEd25519Key();
  if (!key.ok()) {
    std::cerr << "orvactl keygen: " << key.error().message() << "\n";
    return 1;
  }
  // Standard output gets just these two name=value lines, easy for a script to pick apart. The
  // first is the secret.
  std::cout << "seed=" << encoding::HexEncode(key->seed) << "\n"
            << "public_key=" << encoding::HexEncode(key->public_key) << "\n";
  return 0;
}

}  // namespace orva::cmd::orvactl
