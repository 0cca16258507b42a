// orvactl org, token and grant: provisioning of the protected ecosystem API (organizations,
// their bearer tokens and scope grants) straight in the registry's database.
//
// A raw bearer token is drawn from the cryptographic random source (32 bytes, URL-safe Base64
// without padding), printed once and never stored: the database keeps only its SHA-256.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/orvactl/command.h"
#include "cmd/orvactl/database.h"
#include "internal/config/config.h"
#include "internal/engine/identity/subject_id.h"
#include "internal/model/credentials.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/encoding/base64.h"
#include "internal/platform/encoding/random.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/pg/pool.h"
#include "internal/platform/timefmt/clock.h"
#include "internal/platform/timefmt/rfc3339.h"
#include "internal/repository/api_grant_repository.h"
#include "internal/repository/bearer_token_repository.h"
#include "internal/repository/organization_repository.h"

namespace orva::cmd::orvactl {

namespace {

namespace pg = platform::pg;
namespace timefmt = platform::timefmt;
using platform::errors::Error;

// Unpadded Base64 turns these 32 bytes into 43 characters: 256 bits at 6 bits a character, rounded
// up.
constexpr size_t kRawTokenBytes = 32;

// Options of the form "--name VALUE" (or "--name=VALUE") among `args`; the rest are positional.
struct Parsed {
  // The verb comes first, then its operands, so "create SUBJECT_URN" makes two entries.
  std::vector<std::string> positional;
  // Optional rather than a plain string, so that an option left out differs from one given as
  // empty: "--status=" holds an empty string, which RunOrg refuses.
  std::optional<std::string> status;
  std::optional<std::string> expires;
  std::optional<std::string> subject;
  // Also carries an option whose value is missing. Callers must check it before they look at the
  // positional arguments.
  std::string unknown;  // the first unknown option, if any
};

// Goes through the arguments once and sorts them into options and positionals without judging
// whether an option suits the verb; the Run functions do that. An option given twice keeps its
// last value. Words with a single dash count as positional.
Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::optional<std::string> value;
    // Splits at the first '=' only, so "--status=A=B" yields the name "--status" and the value
    // "A=B".
    if (a.starts_with("--") && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
    }
    std::optional<std::string>* target = nullptr;
    if (a == "--status")
      target = &p.status;
    else if (a == "--expires")
      target = &p.expires;
    else if (a == "--subject")
      target = &p.subject;
    if (target == nullptr) {
      if (a.starts_with("--") && p.unknown.empty())
        p.unknown = a;
      else
        p.positional.push_back(args[i]);
      continue;
    }
    // With no "=VALUE" part the next argument is consumed as the value, and the ++i keeps it out
    // of the positionals.
    if (!value) {
      if (i + 1 >= args.size()) {
        p.unknown = a + " (missing value)";
        break;
      }
      value = args[++i];
    }
    *target = *value;
  }
  return p;
}

// The 30 seconds start when this is called, so it is built anew for each repository call and time
// spent on parsing or connecting does not count. The steady clock keeps the deadline unaffected by
// changes to the system time.
platform::context::Context Ctx() {
  return {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)};
}

// For failures at run time, such as a database error; returns 1, where Usage returns 2 for a wrong
// command line.
int Fail(const std::string& who, const Error& err) {
  std::cerr << "orvactl " << who << ": " << err.message() << "\n";
  return 1;
}

// Only the first word of `who` goes into the hint: "token issue" would point to "orvactl token
// --help". Without a space, find gives npos and the whole word is used.
int Usage(const std::string& who, const std::string& problem) {
  std::cerr << "orvactl " << who << ": " << problem << " (see orvactl "
            << who.substr(0, who.find(' ')) << " --help)\n";
  return 2;
}

// Parses a subject URN and prints the reason when it is invalid. Callers go on with the returned
// form, not the text as typed, so that what is stored and what is searched for agree.
std::optional<std::string> Subject(const std::string& who, const std::string& text) {
  auto s = engine::identity::ParseSubjectIDURN(text);
  if (!s.ok()) {
    std::cerr << "orvactl " << who << ": " << s.error().message() << "\n";
    return std::nullopt;
  }
  return *s;
}

// --expires: an RFC 3339 time after now.
bool ParseExpiry(const std::string& who, const std::optional<std::string>& text,
                 const timefmt::Time& now, std::optional<timefmt::Time>* out) {
  // Without --expires this succeeds and leaves *out as it was, which is empty for a new
  // credential.
  if (!text) return true;
  auto t = timefmt::ParseRFC3339(*text);
  if (!t.ok()) {
    std::cerr << "orvactl " << who << ": --expires: " << t.error().message() << "\n";
    return false;
  }
  // An expiry equal to the current second is refused too: at 12:00:00 the earliest whole second
  // accepted is 12:00:01.
  if (*t <= now) {
    std::cerr << "orvactl " << who << ": --expires " << *text << " is not in the future\n";
    return false;
  }
  *out = *t;
  return true;
}

// The overload of model::WriteJSON is chosen by record type, so any type listed through here needs
// one. A new writer per record makes each a JSON document of its own instead of an element of an
// array.
template <typename T>
void PrintJSONLines(const std::vector<T>& records) {
  for (const auto& r : records) {
    platform::json::Writer w;
    model::WriteJSON(w, r);
    auto line = w.FinishDocument();
    if (line.ok()) std::cout << *line;
  }
}

// What "token issue" and "grant add" establish before making their record: the holder, the
// current second and the optional --expires after it. Prints the problem when there is one.
struct NewCredential {
  std::string subject;
  timefmt::Time now;
  std::optional<timefmt::Time> expires;
};

// An empty result means the command line was at fault and the reason is already printed; callers
// just return 2.
std::optional<NewCredential> StartCredential(const std::string& who, const std::string& urn,
                                             const Parsed& p) {
  auto subject = Subject(who, urn);
  if (!subject) return std::nullopt;
  // The clock is read once. The same value is checked against --expires and later stored as
  // issued_at, so a record's expiry is later than its issue time.
  NewCredential c{.subject = *subject, .now = timefmt::NowUTCSeconds(timefmt::DefaultClock())};
  if (!ParseExpiry(who, p.expires, c.now, &c.expires)) return std::nullopt;
  return c;
}

// "token revoke ID" and "grant revoke ID": `revoke(store, id, now)` on the store that `open`
// makes over the database.
template <typename Open, typename Revoke>
int RevokeVerb(const std::string& who, std::string_view noun, const std::string& id, Open open,
               Revoke revoke) {
  // No exit_status is passed, so a missing DB_CONN_STRING and a failed connection both end in
  // status 1.
  auto db = OpenDatabase(who);
  if (!db) return 1;
  // The store made by open(db) is a temporary that lives to the end of this statement, long enough
  // for the call but no longer.
  auto s = revoke(*open(db), id, timefmt::NowUTCSeconds(timefmt::DefaultClock()));
  if (!s.ok()) return Fail(who, s.error());
  std::cout << "revoked " << noun << " " << id << "\n";
  return 0;
}

// "token list" and "grant list", optionally of one --subject: `list(store, subject)` ("" for
// all) printed one JSON record per line.
template <typename Open, typename List>
int ListVerb(const std::string& who, const Parsed& p, Open open, List list) {
  std::string subject;
  // The filter is parsed before the database is opened, so a malformed URN ends with status 2 and
  // no connection.
  if (p.subject) {
    auto s = Subject(who, *p.subject);
    if (!s) return 2;
    subject = *s;
  }
  auto db = OpenDatabase(who);
  if (!db) return 1;
  auto records = list(*open(db), subject);
  if (!records.ok()) return Fail(who, records.error());
  PrintJSONLines(*records);
  return 0;
}

}  // namespace

// Each verb is matched together with its exact number of positionals and the absence of options it
// does not take. "org list extra" or "org list --status ACTIVE" therefore matches no branch and
// falls through to the usage error at the end, before any database access.
int RunOrg(const std::vector<std::string>& args) {
  Parsed p = ParseArgs(args);
  const std::string verb = p.positional.empty() ? "" : p.positional[0];
  const std::string who = "org " + verb;
  if (!p.unknown.empty()) return Usage("org", "unknown option " + p.unknown);
  if (verb == "create" && p.positional.size() == 2 && !p.expires && !p.subject) {
    auto subject = Subject(who, p.positional[1]);
    if (!subject) return 2;
    // A new organization is active unless --status says otherwise. value_or replaces only an
    // absent option, so an empty value still needs the check that follows.
    const std::string status = p.status.value_or(std::string(model::kStatusActive));
    if (status.empty()) return Usage("org", "--status must not be empty");
    auto db = OpenDatabase(who);
    if (!db) return 1;
    auto s = std::make_shared<repository::PgOrganizationRepository>(db)->CreateOrganization(
        Ctx(), *subject, status);
    if (!s.ok()) return Fail(who, s.error());
    std::cout << "created organization " << *subject << " with status " << status << "\n";
    return 0;
  }
  if (verb == "set-status" && p.positional.size() == 3 && !p.status && !p.expires && !p.subject) {
    auto subject = Subject(who, p.positional[1]);
    if (!subject) return 2;
    if (p.positional[2].empty()) return Usage("org", "STATUS must not be empty");
    auto db = OpenDatabase(who);
    if (!db) return 1;
    auto s = std::make_shared<repository::PgOrganizationRepository>(db)->SetOrganizationStatus(
        Ctx(), *subject, p.positional[2]);
    if (!s.ok()) return Fail(who, s.error());
    std::cout << "organization " << *subject << " now has status " << p.positional[2] << "\n";
    return 0;
  }
  if (verb == "list" && p.positional.size() == 1 && !p.status && !p.expires && !p.subject) {
    auto db = OpenDatabase(who);
    if (!db) return 1;
    auto list =
        std::make_shared<repository::PgOrganizationRepository>(db)->ListOrganizations(Ctx());
    if (!list.ok()) return Fail(who, list.error());
    PrintJSONLines(*list);
    return 0;
  }
  return Usage("org", "expected create SUBJECT_URN, set-status SUBJECT_URN STATUS or list");
}

// Follows the pattern of RunOrg, but revoke and list go through RevokeVerb and ListVerb, which
// RunGrant shares.
int RunToken(const std::vector<std::string>& args) {
  Parsed p = ParseArgs(args);
  const std::string verb = p.positional.empty() ? "" : p.positional[0];
  const std::string who = "token " + verb;
  if (!p.unknown.empty()) return Usage("token", "unknown option " + p.unknown);
  // Passed on as a factory rather than a finished store, because the pool exists only once the
  // arguments have been checked.
  const auto open = [](std::shared_ptr<pg::Pool> db) {
    return std::make_shared<repository::PgBearerTokenRepository>(std::move(db));
  };
  if (verb == "issue" && p.positional.size() == 2 && !p.status && !p.subject) {
    auto c = StartCredential(who, p.positional[1], p);
    if (!c) return 2;
    auto random = platform::encoding::RandomBytes(kRawTokenBytes);
    if (!random.ok()) return Fail(who, random.error());
    const std::string raw = platform::encoding::Base64RawUrlEncode(*random);
    // The hash is taken over the Base64 text, not over the 32 random bytes, so a presented token
    // has to be hashed as the string it arrives as.
    model::OpaqueBearerToken token{.token_hash = platform::crypto::Sha256Hex(raw),
                                   .subject_id = c->subject,
                                   .status = std::string(model::kStatusActive),
                                   .issued_at = c->now,
                                   .expires_at = c->expires};
    auto db = OpenDatabase(who);
    if (!db) return 1;
    auto s = open(db)->SaveBearerToken(Ctx(), token);
    if (!s.ok()) return Fail(who, s.error());
    // Printed only after the save succeeded, so a token the user sees has its hash in the
    // database.
    std::cout << "token=" << raw << "\n"
              << "token_hash=" << token.token_hash << "\n";
    // Goes to standard error so that a script capturing standard output gets only the two
    // name=value lines.
    std::cerr << "orvactl token issue: the token is shown only this once; the registry keeps "
                 "only its hash\n";
    return 0;
  }
  if (verb == "revoke" && p.positional.size() == 2 && !p.status && !p.expires && !p.subject) {
    return RevokeVerb(who, "token", p.positional[1], open,
                      [](auto& r, const std::string& id, const timefmt::Time& now) {
                        return r.RevokeBearerToken(Ctx(), id, now);
                      });
  }
  // Unlike the other token verbs, list accepts --subject; ListVerb parses it.
  if (verb == "list" && p.positional.size() == 1 && !p.status && !p.expires) {
    return ListVerb(who, p, open, [](auto& r, const std::string& subject) {
      return r.ListBearerTokens(Ctx(), subject);
    });
  }
  return Usage("token", "expected issue SUBJECT_URN, revoke TOKEN_HASH or list");
}

int RunGrant(const std::vector<std::string>& args) {
  Parsed p = ParseArgs(args);
  const std::string verb = p.positional.empty() ? "" : p.positional[0];
  const std::string who = "grant " + verb;
  if (!p.unknown.empty()) return Usage("grant", "unknown option " + p.unknown);
  const auto open = [](std::shared_ptr<pg::Pool> db) {
    return std::make_shared<repository::PgAPIGrantRepository>(std::move(db));
  };
  if (verb == "add" && p.positional.size() == 3 && !p.status && !p.subject) {
    const std::string& scope = p.positional[2];
    auto c = StartCredential(who, p.positional[1], p);
    if (!c) return 2;
    // An unknown scope is a usage error with status 2, found before an identifier is drawn or the
    // database opened.
    if (!model::IsKnownScope(scope)) {
      return Usage("grant", "unknown scope " + scope +
                                " (SCOPE_API_REGISTRY_READ, SCOPE_API_ANALYTICS_WRITE or "
                                "SCOPE_API_ANALYTICS_READ)");
    }
    auto id = platform::encoding::RandomHex(16);
    if (!id.ok()) return Fail(who, id.error());
    // The prefixed identifier is the full grant_id: it is printed below as stored, and "grant
    // revoke" takes it with the prefix.
    model::APIScopeGrant grant{.grant_id = "grant_" + *id,
                               .grantee_subject_id = c->subject,
                               .scope = scope,
                               .status = std::string(model::kStatusActive),
                               .issued_at = c->now,
                               .expires_at = c->expires};
    auto db = OpenDatabase(who);
    if (!db) return 1;
    auto s = open(db)->SaveAPIScopeGrant(Ctx(), grant);
    if (!s.ok()) return Fail(who, s.error());
    std::cout << "grant_id=" << grant.grant_id << "\n";
    return 0;
  }
  if (verb == "revoke" && p.positional.size() == 2 && !p.status && !p.expires && !p.subject) {
    return RevokeVerb(who, "grant", p.positional[1], open,
                      [](auto& r, const std::string& id, const timefmt::Time& now) {
                        return r.RevokeAPIScopeGrant(Ctx(), id, now);
                      });
  }
  if (verb == "list" && p.positional.size() == 1 && !p.status && !p.expires) {
    return ListVerb(who, p, open, [](auto& r, const std::string& subject) {
      return r.ListAPIScopeGrants(Ctx(), subject);
    });
  }
  // Reached for an unknown or missing verb, a wrong number of arguments, or an option the verb
  // does not take.
  return Usage("grant", "expected add SUBJECT_URN SCOPE, revoke GRANT_ID or list");
}

}  // namespace orva::cmd::orvactl
