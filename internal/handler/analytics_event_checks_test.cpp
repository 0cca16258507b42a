/*
 * Pins the answers of both event checks, wording included, with one table of cases per check.
 * Every case works on a fresh copy of a valid event, and most change a single thing, so the
 * expected message shows which check refused it. The opt-in test signs with a real key pair
 * generated at run time, so its accepted cases go through the actual signature verification.
 */
#include "internal/handler/analytics_event_checks.h"

#include <gtest/gtest.h>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/base64.h"

namespace orva::handler {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
using engine::verification::PublisherKeyProblem;

// All lower case and 64 characters long, which the asset check accepts; the cases shorten it to
// 63, switch it to upper case or end it with a line feed.
const std::string kAsset(64, 'a');

// The values follow the declaration order of syncEventItem. The proof only has to stay within the
// size limit here, since CheckEventFields doesn't decode it, and the opt-in test replaces it in
// each case.
syncEventItem Valid() {
  return {kAsset, "nonce-1", "2025-03-01T12:00:00Z", "PLAYBACK_START", "cHJvb2Y="};
}

TEST(CheckEventFieldsTest, EachFieldInOrder) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to a plain function pointer.
    void (*change)(syncEventItem&);
    int status;  // 0: accepted
    std::string_view code;
    std::string message;
  };
  constexpr std::string_view kMalformed = "ERR_API_MALFORMED_REQUEST";
  const Case cases[] = {
      {"valid", [](syncEventItem&) {}, 0, "", ""},
      {"nonce of 128 bytes", [](syncEventItem& e) { e.ClientNonce.assign(128, 'n'); }, 0, "", ""},
      {"timestamp with fraction", [](syncEventItem& e) { e.Timestamp = "2025-03-01T12:00:00.5Z"; },
       0, "", ""},
      {"asset id of 63 characters", [](syncEventItem& e) { e.AssetID.pop_back(); }, 400,
       kMalformed, "Event[7]: invalid asset_id format"},
      {"asset id in upper case", [](syncEventItem& e) { e.AssetID.assign(64, 'A'); }, 400,
       kMalformed, "Event[7]: invalid asset_id format"},
      {"asset id with a line feed", [](syncEventItem& e) { e.AssetID.back() = '\n'; }, 400,
       kMalformed, "Event[7]: invalid asset_id format"},
      {"empty nonce", [](syncEventItem& e) { e.ClientNonce.clear(); }, 400, kMalformed,
       "Event[7]: client_nonce must be 1..128 UTF-8 bytes"},
      {"nonce of 129 bytes", [](syncEventItem& e) { e.ClientNonce.assign(129, 'n'); }, 400,
       kMalformed, "Event[7]: client_nonce must be 1..128 UTF-8 bytes"},
      {"event type in lower case", [](syncEventItem& e) { e.EventType = "playback_start"; }, 400,
       kMalformed, "Event[7]: event_type must be PLAYBACK_START"},
      {"proof of 4097 bytes, checked before the timestamp",
       [](syncEventItem& e) {
         // Either change alone would be refused, so the code in the answer reveals which check ran
         // first. 4097 is one byte over the limit.
         e.PublisherOptInProof.assign(4097, 'A');
         e.Timestamp = "yesterday";
       },
       400, "ERR_API_PUBLISHER_PROOF_TOO_LARGE",
       "Event[7]: publisher_opt_in_proof exceeds 4096 bytes limit"},
      {"offset instead of Z", [](syncEventItem& e) { e.Timestamp = "2025-03-01T12:00:00+00:00"; },
       400, kMalformed, "Event[7]: timestamp must be formatted in UTC terminating with Z"},
      {"month 13", [](syncEventItem& e) { e.Timestamp = "2025-13-01T12:00:00Z"; }, 400, kMalformed,
       "Event[7]: invalid RFC3339 timestamp string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy per case keeps one case's change from leaking into the next.
    syncEventItem e = Valid();
    c.change(e);
    // The index 7 has no meaning beyond appearing in the expected "Event[7]" texts.
    auto got = CheckEventFields(7, e);
    if (c.status == 0) {
      // The streamed message is evaluated only if the expectation fails, which is exactly when got
      // holds a refusal, so the dereference is valid.
      EXPECT_FALSE(got.has_value()) << got->message;
    } else {
      // Must be an ASSERT: it leaves the test before the next line would dereference an empty
      // optional. The remaining cases then don't run.
      ASSERT_TRUE(got.has_value());
      // Compares status, code and message at once through the defaulted operator==. The extra
      // parentheses keep the commas inside the braces from splitting the macro's arguments.
      EXPECT_EQ(*got, (EventRefusal{c.status, c.code, c.message}));
    }
  }
}

TEST(CheckEventOptInTest, EachFactAndTheProofInOrder) {
  const crypto::Ed25519KeyPair publisher = crypto::GenerateEd25519Key().value();
  const syncEventItem base = Valid();
  // Signs the same asset:timestamp:type text that CheckEventOptIn rebuilds. The cases change only
  // the proof and the facts, never these three fields, so one signature serves them all.
  const std::string signature =
      crypto::Ed25519Sign(publisher.private_key,
                          base.AssetID + ":" + base.Timestamp + ":" + base.EventType)
          .value();
  // Made with the right key and of full length, so it passes the decoding and size checks and
  // fails only at the verification.
  const std::string other_signature =
      crypto::Ed25519Sign(publisher.private_key, "something else").value();
  const std::string required = "ERR_API_ANALYTICS_OPT_IN_REQUIRED";
  const std::string invalid = "ERR_API_ANALYTICS_OPT_IN_INVALID";
  // The defaults describe the accepted situation, so an accepted case needs just a name and a
  // proof.
  struct Case {
    const char* name;
    std::string proof;
    bool certificate_read = true;
    bool opted_in = true;
    PublisherKeyProblem problem = PublisherKeyProblem::kNone;
    std::string code;  // empty: accepted
    std::string message;
  };
  // Each refused row satisfies every check that comes before the one it targets. The three rows
  // with a key problem carry a valid signature, so only the key's state can refuse them.
  const Case cases[] = {
      {"standard Base64 with padding", encoding::Base64StdEncode(signature)},
      {"URL-safe Base64 without padding", encoding::Base64RawUrlEncode(signature)},
      {"standard Base64 without padding", encoding::Base64RawStdEncode(signature)},
      {"65 bytes: the 64 after the signature are ignored",
       encoding::Base64StdEncode(signature + "x")},
      {"certificate unreadable", encoding::Base64StdEncode(signature), false, true,
       PublisherKeyProblem::kNone, required,
       "Event[2]: publisher opt-in required for asset " + kAsset},
      {"not opted in", encoding::Base64StdEncode(signature), true, false,
       PublisherKeyProblem::kNone, required,
       "Event[2]: publisher opt-in required for asset " + kAsset},
      {"no proof", "", true, true, PublisherKeyProblem::kNone, required,
       "Event[2]: publisher opt-in proof missing"},
      {"proof not Base64", "!!!!", true, true, PublisherKeyProblem::kNone, invalid,
       "Event[2]: cryptographically invalid publisher opt-in proof"},
      {"proof of 63 bytes", encoding::Base64StdEncode(signature.substr(0, 63)), true, true,
       PublisherKeyProblem::kNone, invalid,
       "Event[2]: cryptographically invalid publisher opt-in proof"},
      {"no key store or issuer", encoding::Base64StdEncode(signature), true, true,
       PublisherKeyProblem::kNoRepositoryOrIssuer, invalid,
       "Event[2]: authoritative publisher key repository not configured or missing issuer"},
      {"key lookup failed", encoding::Base64StdEncode(signature), true, true,
       PublisherKeyProblem::kResolutionFailed, invalid,
       "Event[2]: authoritative publisher key resolution failed for issuer"},
      {"malformed key", encoding::Base64StdEncode(signature), true, true,
       PublisherKeyProblem::kInvalidFormat, invalid,
       "Event[2]: invalid publisher public key format"},
      {"signature over other text", encoding::Base64StdEncode(other_signature), true, true,
       PublisherKeyProblem::kNone, invalid,
       "Event[2]: cryptographically invalid publisher opt-in proof signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    syncEventItem e = base;
    e.PublisherOptInProof = c.proof;
    // The real public key is passed even when a problem is set. If the check ignored the problem,
    // the signature would verify and the case would fail by being accepted.
    EventOptInFacts facts{c.certificate_read, c.opted_in, {publisher.public_key, c.problem}};
    auto got = CheckEventOptIn(2, e, facts);
    if (c.code.empty()) {
      EXPECT_FALSE(got.has_value()) << got->message;
    } else {
      ASSERT_TRUE(got.has_value());
      // The table has no status column because each refusal of CheckEventOptIn is a 422.
      EXPECT_EQ(got->status, 422);
      EXPECT_EQ(got->code, c.code);
      EXPECT_EQ(got->message, c.message);
    }
  }
}

}  // namespace
}  // namespace orva::handler
