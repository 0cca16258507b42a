// orvactl verify: runs the verification engine over a container file and explains the answer —
// creator signature, payload hash, certificate and registry signature — with the reason for
// every negative line. Exit status 0 only when the asset is intact and, if a registry was
// named, the registry vouches for it with a valid signature and an active certificate.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/orvactl/command.h"
#include "internal/engine/container/container.h"
#include "internal/engine/evidence/evidence.h"
#include "internal/engine/verification/checks.h"
#include "internal/engine/verification/verifier.h"
#include "internal/platform/crypto/public_key.h"
#include "internal/platform/encoding/hex.h"
#include "internal/platform/errors/result.h"
#include "internal/platform/file/file.h"
#include "internal/platform/timefmt/rfc3339.h"

namespace orva::cmd::orvactl {

namespace {

namespace encoding = platform::encoding;
namespace verification = engine::verification;
using platform::errors::Error;
using platform::errors::Result;

// A file mapped read-only for the life of the verification: the engine works on views, so the
// payload is hashed straight from the page cache without a second copy.
class MappedFile {
 public:
  // The mapping outlives the descriptor: POSIX keeps mapped pages valid after the file is closed,
  // so fd need not be stored and may go when Open returns.
  static Result<std::unique_ptr<MappedFile>> Open(const std::string& path) {
    ORVA_ASSIGN_OR_RETURN(platform::file::FileDescriptor fd, platform::file::Open(path, O_RDONLY));
    ORVA_ASSIGN_OR_RETURN(int64_t size, platform::file::Size(fd, path));
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    // Holding the object from here on lets every early return below clean up by itself.
    auto f = std::unique_ptr<MappedFile>(new MappedFile());
    f->size_ = static_cast<size_t>(size);
    // mmap refuses a length of zero, so an empty file is not mapped: data_ stays null, bytes()
    // gives an empty view and the engine gets to judge the empty input.
    if (f->size_ > 0) {
      void* p = ::mmap(nullptr, f->size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (p == MAP_FAILED) return Error::New("mmap " + path + ": " + std::strerror(errno));
      // Set only after mmap succeeded. On failure data_ is still null, so the destructor never
      // hands MAP_FAILED to munmap.
      f->data_ = p;
    }
    return f;
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // A copy would unmap the same range a second time, so the object is passed around by unique_ptr
  // only.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The view points into the mapping and is valid only while this object lives.
  [[nodiscard]] std::string_view bytes() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<char*>(data_), size_);
  }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// An empty string means "not given" in every field. After ParseArgs succeeds, each key is either
// empty or exactly 32 raw bytes.
struct VerifyArgs {
  std::string file;
  std::string registry;
  std::string registry_key;  // raw 32 bytes
  std::string creator_key;   // raw 32 bytes
};

constexpr std::string_view kUsage =
    "usage: orvactl verify FILE [--registry URL] [--registry-key HEX] [--creator-key HEX]\n";

// Parses "--name value" and "--name=value" (one or two dashes). Returns the error text.
std::optional<std::string> ParseArgs(const std::vector<std::string>& args, VerifyArgs* out) {
  std::string registry_key_hex;
  std::string creator_key_hex;
  // These flags tell a key that was never given from one given as empty: "--creator-key=" must
  // fail the length check below, not pass as an absent key.
  bool registry_key_given = false;
  bool creator_key_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // A lone "-" is too short to be a flag and is taken as FILE. A bare "--" leaves an empty name
    // and ends as an unknown flag.
    if (a.size() > 1 && a[0] == '-') {
      std::string name = a.substr(a[1] == '-' ? 2 : 1);
      std::optional<std::string> value;
      // Splits at the first '=' only, so a value that itself contains '=' stays whole:
      // "--registry=u?a=b" gives the name "registry" and the value "u?a=b".
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      std::string* target = nullptr;
      if (name == "registry") {
        target = &out->registry;
      } else if (name == "registry-key") {
        target = &registry_key_hex;
        registry_key_given = true;
      } else if (name == "creator-key") {
        target = &creator_key_hex;
        creator_key_given = true;
      } else {
        return "unknown flag " + a;
      }
      // An absent value differs from an empty one: "--registry=" sets an empty string, while
      // "--registry" consumes the next argument, whatever it looks like. When a flag is repeated,
      // the last value wins.
      if (!value) {
        if (i + 1 >= args.size()) return "flag needs an argument: " + a;
        value = args[++i];
      }
      *target = *value;
      continue;
    }
    if (!out->file.empty()) return "unexpected argument " + a;
    out->file = a;
  }
  if (out->file.empty()) return "missing FILE";
  // Decoding comes first and the length is judged on the raw bytes: 64 hexadecimal digits give 32
  // bytes, while 62 digits decode to 31 and are refused with the same message as non-hexadecimal
  // text.
  auto key32 = [](const std::string& hex, const char* flag) -> Result<std::string> {
    auto raw = encoding::HexDecode(hex);
    if (!raw.ok() || raw->size() != 32) {
      return Error::New(std::string(flag) + " must be 64 hexadecimal characters (a 32-byte " +
                        "Ed25519 public key)");
    }
    return raw;
  };
  if (registry_key_given) {
    auto k = key32(registry_key_hex, "--registry-key");
    if (!k.ok()) return k.error().message();
    out->registry_key = *k;
  }
  if (creator_key_given) {
    auto k = key32(creator_key_hex, "--creator-key");
    if (!k.ok()) return k.error().message();
    out->creator_key = *k;
  }
  // A registry key has nothing to verify without a registry to ask, so the pair is refused here as
  // a usage error. The reverse, --registry alone, is accepted.
  if (!out->registry_key.empty() && out->registry.empty()) {
    return "--registry-key needs --registry";
  }
  return std::nullopt;
}

// The creator key a registry certificate states: hexadecimal or a PEM SubjectPublicKeyInfo.
Result<std::string> ParseCertifiedKey(const std::string& text) {
  // The PEM begin line decides the format. Text without it is read as hexadecimal and must decode
  // to 32 bytes.
  if (text.find(platform::crypto::kPemPublicKeyBeginLine) != std::string::npos) {
    return platform::crypto::ParseEd25519PublicKeyPem(text);
  }
  auto raw = encoding::HexDecode(text);
  if (!raw.ok()) return raw.error();
  if (raw->size() != 32) return Error::New("not a 32-byte key");
  return raw;
}

// A time the registry sent, or the zero time when it sent none that reads.
platform::timefmt::Time RegistryTime(const std::string& text) {
  // An unreadable time is not an error here; the check built from it simply receives the zero
  // time.
  auto t = platform::timefmt::ParseRFC3339(text);
  return t.ok() ? *t : platform::timefmt::Time();
}

// The checks behind the verdict in the words the registry's file check uses (checks.h): the
// creator signature and the payload hash always; with a registry that answered, whether it
// holds the certificate, its state and, given the registry's key, the registry's signature. The
// publisher keys are the registry's own, so that check is the registry's alone.
std::vector<verification::Check> Checks(const verification::VerificationResult& r,
                                        bool creator_key_known, bool registry_given,
                                        bool registry_key_given) {
  std::vector<verification::Check> checks;
  checks.push_back(verification::CreatorSignatureCheck(creator_key_known, r.signature_valid));
  checks.push_back(verification::PayloadHashCheck(r.hash_valid));
  // Status "none" together with an error text is read as the registry's answer that it holds no
  // certificate. It earns a failed certificate check, whereas other cases without a certificate
  // stop after the two local checks.
  const bool not_registered = r.certificate_status == "none" && !r.registry_error.empty();
  if (!registry_given || (!r.certificate && !not_registered)) return checks;
  checks.push_back(verification::CertificateFoundCheck(r.certificate.has_value()));
  if (!r.certificate) return checks;
  const verification::RegistryCert& cert = *r.certificate;
  checks.push_back(verification::CertificateStateCheck(cert.status, cert.reason_code,
                                                       RegistryTime(cert.updated_at),
                                                       RegistryTime(cert.valid_until)));
  // Without the registry's key its signature was never judged, so the check is left out instead of
  // being shown as failed.
  if (registry_key_given)
    checks.push_back(verification::RegistrySignatureCheck(r.registry_verified));
  return checks;
}

// Pads the label to 20 columns so the values line up: "verdict" has 7 characters and gets 13
// spaces. A label of 20 or more still gets one space.
void Line(std::string_view label, std::string_view text) {
  std::cout << label << std::string(label.size() < 20 ? 20 - label.size() : 1, ' ') << text << "\n";
}

// The key that judges the creator signature and where it came from: --creator-key, else the
// key the registry's certificate states. With the certified key the signature is checked again
// here, since the engine had no key to check it with.
struct CreatorKey {
  std::string key;  // raw 32 bytes; empty when no key is known
  std::string source;
};

// Changes r as well as returning the key: signature_valid is overwritten when the certified key is
// used. It must therefore run before ReportCreatorSignature and Checks read that field.
CreatorKey ResolveCreatorKey(const VerifyArgs& va, std::string_view data,
                             verification::VerificationResult& r) {
  CreatorKey ck{va.creator_key, "--creator-key"};
  // A key from the command line always wins; the certificate's key is looked at only when none was
  // given.
  if (ck.key.empty() && !r.creator_public_key.empty()) {
    auto certified = ParseCertifiedKey(r.creator_public_key);
    if (certified.ok()) {
      ck.key = *certified;
      // The certified key is used in both cases. The source text is what tells the reader whether
      // the registry's own signature backs it.
      ck.source = r.registry_verified
                      ? "the registry's certificate, signed by the registry"
                      : "the registry's certificate, whose registry signature is NOT verified";
      // Unpacks the same container again to get the manifest bytes and the signature to validate.
      // If that fails, the && stops before sections is dereferenced and the signature counts as
      // invalid.
      auto sections = engine::container::Unpack(data);
      r.signature_valid =
          sections.ok() && engine::evidence::Evidence{.manifest = r.manifest,
                                                      .manifest_bytes = sections->manifest,
                                                      .signature = sections->signature,
                                                      .public_key = ck.key}
                               .Validate();
    } else {
      // ck.key stays empty here, so the signature is reported as NOT CHECKED, with this text
      // explaining why.
      ck.source = "none: the registry's certificate names an unreadable key (" +
                  certified.error().message() + ")";
    }
  } else if (ck.key.empty()) {
    ck.source = "none";
  }
  return ck;
}

void ReportCreatorSignature(const CreatorKey& ck, const verification::VerificationResult& r,
                            bool registry_given, std::vector<std::string>& reasons) {
  if (ck.key.empty()) {
    Line("creator key", ck.source);
    Line("creator signature", "NOT CHECKED");
    // Having no key is a reason against the verdict, just like a bad signature: any entry in
    // reasons makes the exit status 1.
    reasons.push_back(registry_given
                          ? "no creator key: give --creator-key, or a registry certificate must "
                            "state one"
                          : "no creator key: give --creator-key (or --registry to use the key "
                            "the registry certified)");
    return;
  }
  Line("creator key", encoding::HexEncode(ck.key) + " (from " + ck.source + ")");
  if (r.signature_valid) {
    Line("creator signature", "valid");
  } else {
    Line("creator signature", "INVALID");
    reasons.push_back(
        "the creator signature does not verify over the manifest bytes under this key: the "
        "manifest was changed after signing, or another key signed it");
  }
}

void ReportPayloadHash(const verification::VerificationResult& r,
                       std::vector<std::string>& reasons) {
  if (r.hash_valid) {
    Line("payload hash", "valid (sha256 " + r.sha256_hash + ")");
    return;
  }
  Line("payload hash", "MISMATCH");
  const auto& m = r.manifest;
  std::string why = "the payload's SHA-256 is " + r.sha256_hash +
                    " but the manifest's asset_hash is \"" + m.asset_hash + "\"";
  // Lowering the case only picks the explanation; the hash has already failed. If the manifest
  // says "AB12" and the computed digest is "ab12", the two are the same digest in different
  // spelling.
  std::string lower = m.asset_hash;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and the manifest text may hold any byte.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == r.sha256_hash) {
    why += " (the same digest in upper case: asset_hash must be lowercase hexadecimal)";
  } else {
    why += ": the payload was changed or replaced after the manifest was written";
  }
  reasons.push_back(why);
}

void ReportRegistry(const VerifyArgs& va, const verification::VerificationResult& r,
                    std::vector<std::string>& reasons) {
  Line("certificate id", r.certificate_id);
  if (va.registry.empty()) {
    Line("certificate status", "not asked (no --registry given)");
    Line("registry signature", "not checked (no --registry given)");
    return;
  }
  Line("registry", va.registry);
  Line("certificate status", r.registry_error.empty()
                                 ? r.certificate_status
                                 : r.certificate_status + ": " + r.registry_error);
  // An error takes precedence over the status, so a failed lookup adds one reason and not a second
  // one about the certificate not being active.
  if (!r.registry_error.empty()) {
    reasons.push_back("registry: " + r.registry_error);
  } else if (r.certificate_status != "active") {
    reasons.push_back("the registry reports the certificate as \"" + r.certificate_status +
                      "\", not active");
  }
  if (r.registry_verified) {
    Line("registry signature", "valid");
  } else if (va.registry_key.empty()) {
    Line("registry signature", "NOT CHECKED");
    // With a registry error there is already a reason on the list, and asking for a key would not
    // help, so this one is added only when the registry answered.
    if (r.registry_error.empty()) {
      reasons.push_back(
          "the registry's signature was not checked: give --registry-key with the registry's "
          "public key");
    }
  } else {
    Line("registry signature", "NOT VERIFIED");
  }
}

void ReportChecks(const std::vector<verification::Check>& checks) {
  std::cout << "checks\n";
  for (const auto& check : checks) {
    std::string code(check.code);
    // Pads the code to 28 columns, or to its length plus one when longer: 10 characters become 28,
    // while 30 become 31, so the message never touches the code.
    code.resize(std::max<size_t>(code.size() + 1, 28), ' ');
    std::cout << "  " << (check.passed ? "pass  " : "FAIL  ") << code << check.message << "\n";
  }
}

}  // namespace

// Exit status 2 means bad arguments, 1 a file that cannot be opened, an unreadable container or a
// negative verdict, and 0 a positive one.
int RunVerify(const std::vector<std::string>& args) {
  VerifyArgs va;
  if (auto err = ParseArgs(args, &va)) {
    std::cerr << "orvactl verify: " << *err << "\n" << kUsage;
    return 2;
  }
  auto file = MappedFile::Open(va.file);
  if (!file.ok()) {
    std::cerr << "orvactl verify: " << file.error().message() << "\n";
    return 1;
  }
  // data borrows from the mapping and is unpacked again in ResolveCreatorKey, so file must stay
  // alive until the report is done.
  const std::string_view data = (*file)->bytes();

  auto result =
      verification::VerifyWithRegistry(data, va.creator_key, va.registry, va.registry_key);
  // A container that cannot be parsed is still an answer about the asset, so it goes to standard
  // output as a verdict, while argument and file errors go to standard error.
  if (!result.ok()) {
    Line("container", va.file);
    Line("verdict", "UNTRUSTED");
    std::cout << "  - the container cannot be read: " << result.error().message() << "\n";
    return 1;
  }
  verification::VerificationResult& r = *result;

  Line("container", va.file + " (" + std::to_string(data.size()) + " bytes; manifest " +
                        std::to_string(r.manifest_bytes.size()) + " bytes, payload " +
                        std::to_string(r.payload.size()) + " bytes)");
  const auto& m = r.manifest;
  Line("asset", "\"" + m.asset_name + "\" by \"" + m.creator + "\", issuer \"" + m.issuer +
                    "\", format \"" + m.payload_format + "\", created " +
                    platform::timefmt::FormatRFC3339Nano(m.created_at));

  const bool registry_given = !va.registry.empty();
  // Comes before the reports because it may settle signature_valid with the certified key.
  const CreatorKey creator_key = ResolveCreatorKey(va, data, r);
  std::vector<std::string> reasons;
  ReportCreatorSignature(creator_key, r, registry_given, reasons);
  ReportPayloadHash(r, reasons);
  ReportRegistry(va, r, reasons);

  // The verdict rests on reasons alone, so all three reports must have run by now. Each problem
  // they append is also printed below the verdict.
  const bool trusted = reasons.empty();
  Line("verdict", !trusted         ? "UNTRUSTED"
                  : registry_given ? "TRUSTED"
                                   : "INTACT (no registry consulted)");
  for (const auto& reason : reasons) std::cout << "  - " << reason << "\n";
  // A key counts as known if it came from the command line or from the certificate, so the
  // resolved key is passed and not va.creator_key.
  ReportChecks(Checks(r, !creator_key.key.empty(), registry_given, !va.registry_key.empty()));
  return trusted ? 0 : 1;
}

}  // namespace orva::cmd::orvactl
