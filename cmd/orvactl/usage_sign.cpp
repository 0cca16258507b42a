// orvactl usage-sign: signs usage records for "POST /v1/usage/sync" the way the usage service
// verifies them (canonical form of UsageRecord::MarshalJCS, Ed25519, hexadecimal signature).

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "cmd/orvactl/command.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/service/usage_record.h"

namespace orva::cmd::orvactl {
namespace {

namespace json = platform::json;

// Fills out with the whole input, "-" meaning standard input. Returns false when a file cannot be
// opened or its stream goes bad. An empty file is no failure: inserting an empty buffer sets
// failbit on text, not badbit on in, and out becomes an empty string.
bool ReadAll(const std::string& path, std::string* out) {
  if (path == "-") {
    out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return !in.bad();
}

// The key file holds the 32-byte seed as 64 hexadecimal characters, or seed and public key as
// 128 (the form `orvactl keygen` and ISSUER_PRIVATE_KEY_HEX use); white space around it is
// ignored.
platform::errors::Result<std::string> ReadPrivateKey(const std::string& path) {
  std::string text;
  if (!ReadAll(path, &text)) return platform::errors::Error::New("cannot read " + path);
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  // Text that is all white space has no first position, and substr must not be called with npos.
  // Otherwise both ends count: "ab\n" gives first 0, last 1 and a length of 2.
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  ORVA_ASSIGN_OR_RETURN(std::string bytes, platform::encoding::HexDecode(text));
  // The seed comes first in the longer form, so cutting to 32 bytes leaves just the seed. The key
  // pair is derived from it, and the public half in the file plays no part.
  if (bytes.size() == platform::crypto::kEd25519PrivateKeySize) bytes.resize(32);
  ORVA_ASSIGN_OR_RETURN(auto key, platform::crypto::Ed25519KeyFromSeed(bytes));
  return key.private_key;
}

}  // namespace

int RunUsageSign(const std::vector<std::string>& args) {
  std::string key_file;
  std::string records_file = "-";
  bool records_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // A --key-file at the very end has no value, fails the i + 1 test and ends up as an unexpected
    // argument. When the flag is repeated, the last one wins.
    if (args[i] == "--key-file" && i + 1 < args.size()) {
      key_file = args[++i];
    } else if (args[i].rfind("--key-file=", 0) == 0) {
      // 11 is the length of "--key-file=".
      key_file = args[i].substr(11);
    } else if (!records_given && (args[i] == "-" || args[i].rfind("-", 0) != 0)) {
      records_file = args[i];
      records_given = true;
    } else {
      std::cerr << "orvactl usage-sign: unexpected argument " << args[i] << "\n";
      return 2;
    }
  }
  if (key_file.empty()) {
    std::cerr << "orvactl usage-sign: --key-file is required\n";
    return 2;
  }
  // The key is read before the records, so only one of the two can be "-": the first read takes
  // standard input to its end.
  auto key = ReadPrivateKey(key_file);
  if (!key.ok()) {
    std::cerr << "orvactl usage-sign: signing key: " << key.error().message() << "\n";
    return 1;
  }
  std::string input;
  if (!ReadAll(records_file, &input)) {
    std::cerr << "orvactl usage-sign: cannot read " << records_file << "\n";
    return 1;
  }
  auto doc = json::Parse(input);
  if (!doc.ok()) {
    std::cerr << "orvactl usage-sign: " << doc.error().message() << "\n";
    return 1;
  }
  // A batch body {"records": [...]} or a bare array of records.
  const json::Value* list = doc->is_array() ? &*doc : doc->Find("records");
  // list points into doc and is no copy, so doc has to stay alive through the loop below.
  if (list == nullptr || !list->is_array()) {
    std::cerr << "orvactl usage-sign: expected an array of records or {\"records\": [...]}\n";
    return 1;
  }
  json::Writer w;
  w.BeginObject().Key("records").BeginArray();
  for (size_t i = 0; i < list->elements().size(); ++i) {
    const json::Value& element = list->elements()[i];
    // A null element is written back as null, which keeps the number and order of the elements.
    if (element.is_null()) {
      w.Null();
      continue;
    }
    service::UsageRecord record;
    if (auto s = service::DecodeUsageRecord(element, &record); !s.ok()) {
      std::cerr << "orvactl usage-sign: record " << i << ": " << s.error().message() << "\n";
      return 1;
    }
    auto canonical = record.MarshalJCS();
    if (!canonical.ok()) {
      std::cerr << "orvactl usage-sign: record " << i << ": " << canonical.error().message()
                << "\n";
      return 1;
    }
    auto signature = platform::crypto::Ed25519Sign(*key, *canonical);
    if (!signature.ok()) {
      std::cerr << "orvactl usage-sign: " << signature.error().message() << "\n";
      return 1;
    }
    // Set only after the canonical form was taken and signed, replacing any signature the record
    // came with.
    record.signature = platform::encoding::HexEncode(*signature);
    service::WriteUsageRecord(w, record);
  }
  w.EndArray().EndObject();
  // Nothing has been printed up to here, so a record that fails leaves standard output empty
  // instead of holding part of a batch.
  auto body = w.FinishDocument();
  if (!body.ok()) {
    std::cerr << "orvactl usage-sign: " << body.error().message() << "\n";
    return 1;
  }
  std::cout << *body << std::flush;
  return 0;
}

}  // namespace orva::cmd::orvactl
