// orvactl sign-manifest, pack and attach-container: the creator's side of certification (sign a
// manifest, write a signed container) and the operator's step that stores a container with its
// certificate.
//
// pack streams the payload from its file into the container (engine/container describes the
// layout; version 2 is used only when the payload exceeds 4,294,967,295 bytes), so payloads far
// larger than memory can be packed.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/orvactl/command.h"
#include "cmd/orvactl/database.h"
#include "internal/config/config.h"
#include "internal/engine/container/container.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/pg/pool.h"
#include "internal/repository/pg_certificate_repository.h"

namespace orva::cmd::orvactl {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace json = platform::json;
namespace fs = std::filesystem;
namespace container = engine::container;

constexpr size_t kChunk = 1 << 20;

// Parses "--name VALUE" / "--name=VALUE" flags (and -o) into `flags`, the rest into
// `positional`. False (with a message) on an unknown flag or a flag without a value.
bool ParseFlags(std::string_view command, const std::vector<std::string>& args,
                const std::vector<std::string>& known, std::map<std::string, std::string>* flags,
                std::vector<std::string>* positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-o") a = "--output";
    if (!a.starts_with("--") || a.size() == 2) {
      positional->push_back(args[i]);
      continue;
    }
    std::string name = a.substr(2), value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::cerr << "orvactl " << command << ": unknown flag --" << name << "\n";
      return false;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        std::cerr << "orvactl " << command << ": flag --" << name << " needs a value\n";
        return false;
      }
      value = args[++i];
    }
    (*flags)[name] = value;
  }
  return true;
}

std::optional<std::string> ReadFile(std::string_view command, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "orvactl " << command << ": cannot open " << path << "\n";
    return std::nullopt;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::cerr << "orvactl " << command << ": cannot read " << path << "\n";
    return std::nullopt;
  }
  return data;
}

// The signing key from --key SEED_HEX or --key-file FILE (the file holds the seed's 64
// hexadecimal characters, or 128 of seed and public key; surrounding white space is ignored).
// The file form keeps the secret out of process listings and shell history.
std::optional<crypto::Ed25519KeyPair> SigningKey(std::string_view command,
                                                 const std::map<std::string, std::string>& flags) {
  std::string seed_hex;
  if (auto it = flags.find("key-file"); it != flags.end()) {
    auto text = ReadFile(command, it->second);
    if (!text) return std::nullopt;
    const size_t b = text->find_first_not_of(" \t\r\n");
    const size_t e = text->find_last_not_of(" \t\r\n");
    seed_hex = b == std::string::npos ? "" : text->substr(b, e - b + 1);
    if (seed_hex.size() == 128) seed_hex.resize(64);
  } else if (auto key = flags.find("key"); key != flags.end()) {
    seed_hex = key->second;
  } else {
    std::cerr << "orvactl " << command << ": --key SEED_HEX or --key-file FILE is required\n";
    return std::nullopt;
  }
  auto seed = encoding::HexDecode(seed_hex);
  if (!seed.ok() || seed->size() != crypto::kEd25519SeedSize) {
    std::cerr << "orvactl " << command << ": the key must be a 32-byte seed in hexadecimal "
              << "(64 characters, as printed by orvactl keygen)\n";
    return std::nullopt;
  }
  auto key = crypto::Ed25519KeyFromSeed(*seed);
  if (!key.ok()) {
    std::cerr << "orvactl " << command << ": " << key.error().message() << "\n";
    return std::nullopt;
  }
  return std::move(key).value();
}

// The body of POST /v1/certificates for `manifest` signed under `key`.
std::string IssueRequestBody(const crypto::Ed25519KeyPair& key, const std::string& manifest,
                             const std::string& signature) {
  json::Writer w;
  w.BeginObject()
      .Member("manifest_signature", encoding::HexEncode(signature))
      .Member("creator_public_key", encoding::HexEncode(key.public_key))
      .Member("manifest_bytes", encoding::Base64StdEncode(manifest))
      .EndObject();
  return w.FinishDocument().value();
}

// The SHA-256 of the file at `path`, read in chunks so that payloads larger than memory pass.
std::optional<std::string> HashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  crypto::Sha256Hasher hasher;
  std::string buf(kChunk, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) {
    std::cerr << "orvactl pack: cannot read " << path << "\n";
    return std::nullopt;
  }
  return hasher.Finish();
}

// Fills in the manifest's asset_hash and asset_size from the payload when they are absent. The
// manifest is signed exactly as given unless a member has to be filled in; then it is written
// back compactly with the added members at the end. False (with a message) on failure.
bool CompleteManifest(const std::string& payload_path, uint64_t payload_len,
                      std::string* manifest) {
  auto doc = json::Parse(*manifest);
  if (!doc.ok() || !doc->is_object()) {
    std::cerr << "orvactl pack: the manifest must be one JSON object"
              << (doc.ok() ? "" : ": " + doc.error().message()) << "\n";
    return false;
  }
  auto absent = [&](std::string_view name) {
    const json::Value* v = doc->Find(name);
    return v == nullptr || v->is_null() || (v->is_string() && v->string_value().empty());
  };
  if (!absent("asset_hash") && !absent("asset_size")) return true;
  auto digest = HashFile(payload_path);
  if (!digest) return false;
  if (absent("asset_hash")) {
    doc->Set("asset_hash", json::Value::String(encoding::HexEncode(*digest)));
  }
  if (absent("asset_size")) doc->Set("asset_size", json::Value::Uint(payload_len));
  auto text = json::Serialize(*doc, {.escape_html = false});
  if (!text.ok()) {
    std::cerr << "orvactl pack: " << text.error().message() << "\n";
    return false;
  }
  *manifest = std::move(text).value();
  return true;
}

// Streams header, manifest, payload (from `in`) and signature into `out`. False (with a
// message) on failure.
bool StreamContainer(std::ofstream& out, std::ifstream& in, const std::string& out_path,
                     uint64_t payload_len, const std::string& manifest,
                     const std::string& signature) {
  auto header = container::EncodeHeader(manifest.size(), payload_len);
  if (!header.ok()) {
    std::cerr << "orvactl pack: " << header.error().message() << "\n";
    return false;
  }
  out << *header << manifest;
  std::string buf(kChunk, '\0');
  uint64_t copied = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out.write(buf.data(), in.gcount());
    copied += static_cast<uint64_t>(in.gcount());
  }
  out << signature;
  out.flush();
  if (!out || in.bad() || copied != payload_len) {
    std::cerr << "orvactl pack: writing " << out_path << " failed\n";
    return false;
  }
  return true;
}

// Writes the container next to the target and renames it into place, so a failed run leaves no
// half file. False (with a message) on failure.
bool WriteContainer(const std::string& out_path, const std::string& payload_path,
                    uint64_t payload_len, const std::string& manifest,
                    const std::string& signature) {
  const std::string tmp_path = out_path + ".tmp";
  std::error_code ec;
  {
    std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
    std::ifstream in(payload_path, std::ios::binary);
    if (!out || !in) {
      std::cerr << "orvactl pack: cannot write " << out_path << "\n";
      return false;
    }
    if (!StreamContainer(out, in, out_path, payload_len, manifest, signature)) {
      out.close();
      fs::remove(tmp_path, ec);
      return false;
    }
  }
  fs::rename(tmp_path, out_path, ec);
  if (ec) {
    std::cerr << "orvactl pack: cannot write " << out_path << ": " << ec.message() << "\n";
    fs::remove(tmp_path, ec);
    return false;
  }
  return true;
}

}  // namespace

int RunSignManifest(const std::vector<std::string>& args) {
  std::map<std::string, std::string> flags;
  std::vector<std::string> files;
  if (!ParseFlags("sign-manifest", args, {"key", "key-file"}, &flags, &files)) return 2;
  if (files.size() != 1) {
    std::cerr << "usage: orvactl sign-manifest (--key SEED_HEX | --key-file FILE) MANIFEST.json\n";
    return 2;
  }
  auto key = SigningKey("sign-manifest", flags);
  if (!key) return 2;
  auto manifest = ReadFile("sign-manifest", files[0]);
  if (!manifest) return 1;
  auto signature = crypto::Ed25519Sign(key->private_key, *manifest);
  if (!signature.ok()) {
    std::cerr << "orvactl sign-manifest: " << signature.error().message() << "\n";
    return 1;
  }
  std::cout << IssueRequestBody(*key, *manifest, *signature) << std::flush;
  return 0;
}

int RunPack(const std::vector<std::string>& args) {
  std::map<std::string, std::string> flags;
  std::vector<std::string> rest;
  if (!ParseFlags("pack", args, {"key", "key-file", "manifest", "payload", "output"}, &flags,
                  &rest)) {
    return 2;
  }
  if (!rest.empty() || !flags.count("manifest") || !flags.count("payload") ||
      !flags.count("output")) {
    std::cerr << "usage: orvactl pack (--key SEED_HEX | --key-file FILE) --manifest M.json "
                 "--payload FILE -o OUT.orva\n";
    return 2;
  }
  auto key = SigningKey("pack", flags);
  if (!key) return 2;
  auto manifest = ReadFile("pack", flags["manifest"]);
  if (!manifest) return 1;

  std::error_code ec;
  const uint64_t payload_len = fs::file_size(flags["payload"], ec);
  if (ec) {
    std::cerr << "orvactl pack: cannot read " << flags["payload"] << ": " << ec.message() << "\n";
    return 1;
  }
  if (payload_len > container::kMaxPayloadLen) {
    std::cerr << "orvactl pack: payload larger than 50 GiB\n";
    return 1;
  }
  if (!CompleteManifest(flags["payload"], payload_len, &*manifest)) return 1;
  if (manifest->size() > container::kMaxManifestLen) {
    std::cerr << "orvactl pack: manifest larger than 100 MiB\n";
    return 1;
  }
  auto signature = crypto::Ed25519Sign(key->private_key, *manifest);
  if (!signature.ok()) {
    std::cerr << "orvactl pack: " << signature.error().message() << "\n";
    return 1;
  }
  if (!WriteContainer(flags["output"], flags["payload"], payload_len, *manifest, *signature)) {
    return 1;
  }
  std::cout << IssueRequestBody(*key, *manifest, *signature) << std::flush;
  return 0;
}

int RunAttachContainer(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::cerr << "usage: orvactl attach-container CERT_ID FILE\n";
    return 2;
  }
  const std::string& id = args[0];
  if (id.size() != 64 || !encoding::IsLowerHex(id)) {
    std::cerr << "orvactl attach-container: CERT_ID must be 64 lower-case hexadecimal "
                 "characters\n";
    return 2;
  }
  auto data = ReadFile("attach-container", args[1]);
  if (!data) return 1;
  if (auto sections = container::Unpack(*data); !sections.ok()) {
    std::cerr << "orvactl attach-container: " << args[1]
              << " is not a signed container: " << sections.error().message() << "\n";
    return 1;
  }
  int status = 0;
  auto pool = OpenDatabase("attach-container", &status);
  if (!pool) return status;
  auto store = std::make_shared<repository::PgCertificateRepository>(pool);
  auto saved = store->SaveContainerMediaBytes(platform::context::Context{}, id, *data);
  pool->Close();
  if (!saved.ok()) {
    std::cerr << "orvactl attach-container: " << saved.error().message() << "\n";
    return 1;
  }
  std::cout << "attached " << data->size() << " bytes to certificate " << id << "\n";
  return 0;
}

}  // namespace orva::cmd::orvactl
