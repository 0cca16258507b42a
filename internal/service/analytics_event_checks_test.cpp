/*
 * Table-driven tests for the two event checks. Each table starts from an event that passes,
 * changes what the case names, and compares both the error kind and the full message. Cases with
 * more than one possible refusal pin down which check comes first. The opt-in table signs with a
 * freshly generated key, so its accepted cases go through real signature verification.
 */
#include "internal/service/analytics_event_checks.h"

#include <gtest/gtest.h>

#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/encoding/base64.h"

namespace orva::service {
namespace {

namespace crypto = platform::crypto;
namespace encoding = platform::encoding;
namespace errors = platform::errors;
using engine::verification::PublisherKeyProblem;

// 64 lower-case characters, the form the identifier check accepts; the cases below shorten it,
// change its case or replace its last character.
const std::string kAsset(64, 'a');

// The proof given here only has to pass the length limit of CheckEventFields; the opt-in test
// replaces it in each case.
AnalyticsEventInput Valid() {
  return {kAsset, "nonce-1", "2025-03-01T12:00:00Z", "PLAYBACK_START", "cHJvb2Y="};
}

TEST(CheckEventFieldsTest, EachFieldInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(AnalyticsEventInput&);
    const errors::Error* kind;  // null: accepted
    std::string message;
  };
  const errors::Error* const kMalformed = &ErrAnalyticsMalformed;
  // The limits are probed from both sides where it matters: a nonce of 128 bytes passes and one of
  // 129 fails. The accepted fraction case shows that timestamps need not be whole seconds.
  const Case cases[] = {
      {"valid", [](AnalyticsEventInput&) {}, nullptr, ""},
      {"nonce of 128 bytes", [](AnalyticsEventInput& e) { e.client_nonce.assign(128, 'n'); }, nullptr, ""},
      {"timestamp with fraction", [](AnalyticsEventInput& e) { e.timestamp = "2025-03-01T12:00:00.5Z"; },
       nullptr, ""},
      {"asset id of 63 characters", [](AnalyticsEventInput& e) { e.asset_id.pop_back(); }, kMalformed, "Event[7]: invalid asset_id format"},
      {"asset id in upper case", [](AnalyticsEventInput& e) { e.asset_id.assign(64, 'A'); }, kMalformed, "Event[7]: invalid asset_id format"},
      {"asset id with a line feed", [](AnalyticsEventInput& e) { e.asset_id.back() = '\n'; }, kMalformed, "Event[7]: invalid asset_id format"},
      {"empty nonce", [](AnalyticsEventInput& e) { e.client_nonce.clear(); }, kMalformed,
       "Event[7]: client_nonce must be 1..128 UTF-8 bytes"},
      {"nonce of 129 bytes", [](AnalyticsEventInput& e) { e.client_nonce.assign(129, 'n'); }, kMalformed, "Event[7]: client_nonce must be 1..128 UTF-8 bytes"},
      {"event type in lower case", [](AnalyticsEventInput& e) { e.event_type = "playback_start"; }, kMalformed, "Event[7]: event_type must be PLAYBACK_START"},
      {"proof of 4097 bytes, checked before the timestamp",
       [](AnalyticsEventInput& e) {
         // Two faults at once: 4097 bytes is one over the limit, and "yesterday" does not end in
         // Z. Getting the size error proves that the size is checked first.
         e.publisher_opt_in_proof.assign(4097, 'A');
         e.timestamp = "yesterday";
       },
       &ErrPublisherProofTooLarge,
       "Event[7]: publisher_opt_in_proof exceeds 4096 bytes limit"},
      {"offset instead of Z", [](AnalyticsEventInput& e) { e.timestamp = "2025-03-01T12:00:00+00:00"; },
       kMalformed, "Event[7]: timestamp must be formatted in UTC terminating with Z"},
      {"month 13", [](AnalyticsEventInput& e) { e.timestamp = "2025-13-01T12:00:00Z"; }, kMalformed,
       "Event[7]: invalid RFC3339 timestamp string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh valid event, so changes do not carry over to the next one.
    AnalyticsEventInput e = Valid();
    c.change(e);
    auto got = CheckEventFields(7, e);
    if (c.kind == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      // The kind and the text are checked separately because the message does not contain the
      // kind's own text.
      EXPECT_TRUE(errors::Is(got.error(), *c.kind)) << got.error().message();
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(CheckEventOptInTest, EachFactAndTheProofInOrder) {
  // The key differs on each run, so the signatures have to be computed here and cannot be written
  // into the table.
  const crypto::Ed25519KeyPair publisher = crypto::GenerateEd25519Key().value();
  const AnalyticsEventInput base = Valid();
  // The signed text must be put together exactly as CheckEventOptIn does it: asset id, timestamp
  // and event type joined by colons.
  const std::string signature =
      crypto::Ed25519Sign(publisher.private_key,
                          base.asset_id + ":" + base.timestamp + ":" + base.event_type)
          .value();
  // A genuine signature of full length by the same key, but over other text. It passes every
  // earlier check, so only the verification itself can refuse it.
  const std::string other_signature =
      crypto::Ed25519Sign(publisher.private_key, "something else").value();
  const errors::Error* const required = &ErrAnalyticsOptInRequired;
  const errors::Error* const invalid = &ErrAnalyticsOptInInvalid;
  // The defaults describe an accepted event with every fact in place, so a case giving only a name
  // and a proof expects success.
  struct Case {
    const char* name;
    std::string proof;
    bool certificate_read = true;
    bool opted_in = true;
    PublisherKeyProblem problem = PublisherKeyProblem::kNone;
    const errors::Error* kind = nullptr;  // null: accepted
    std::string message;
  };
  // Refusal cases change one fact and keep the rest good, so the expected message can come from
  // one check only. The proof of 63 bytes is one short of a signature and fails before the key is
  // looked at.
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
    AnalyticsEventInput e = base;
    e.publisher_opt_in_proof = c.proof;
    // The real public key is passed even when a problem is set. Such a case would verify if the
    // problem were ignored, so its refusal must come from the problem.
    EventOptInFacts facts{c.certificate_read, c.opted_in, {publisher.public_key, c.problem}};
    auto got = CheckEventOptIn(2, e, facts);
    if (c.kind == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(errors::Is(got.error(), *c.kind)) << got.error().message();
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace orva::service
