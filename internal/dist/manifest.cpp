/*
 * Turns the text of a release manifest into plain records and writes the catalogue records back as
 * JSON. Parsing goes top down: a decoder for the root object binds member names to fields, and
 * nested records, lists and artifact tables are bound to callbacks that run a smaller decode
 * function on their own value. Failures travel back as statuses, so the caller of the parser gets
 * a manifest or an error. The writers each emit one complete JSON value at the writer's current
 * position, which lets them nest inside a larger document.
 */
#include "internal/dist/manifest.h"

#include <functional>

#include "internal/platform/json/decoder.h"
#include "internal/platform/json/reader.h"

namespace orva::dist {

namespace json = platform::json;
using platform::errors::Ok;
using platform::errors::Result;
using platform::errors::Status;

namespace {

// A nested record: the member must be an object (null was filtered out by the decoder).
template <typename T>
json::ObjectDecoder::Callback Nested(std::string_view name, T* out,
                                     Status (*decode)(const json::Value&, T*)) {
  // The callback owns its copy of the name but borrows `out`, so the record behind that pointer
  // must outlive the decoder the callback is given to.
  return [name = std::string(name), out, decode](const json::Value& v) -> Status {
    if (!v.is_object()) return json::ObjectDecoder::TypeError(name, "object", v);
    // Decoding into a fresh record leaves *out as it was when decoding fails, and on success
    // replaces it whole instead of merging into earlier values.
    T local;
    if (Status s = decode(v, &local); !s.ok()) return s;
    *out = std::move(local);
    return Ok();
  };
}

// A list of records kept apart from "absent": a present list, even empty, is engaged.
template <typename T>
json::ObjectDecoder::Callback List(std::string_view name, std::optional<std::vector<T>>* out,
                                   Status (*decode)(const json::Value&, T*)) {
  return [name = std::string(name), out, decode](const json::Value& v) -> Status {
    if (!v.is_array()) return json::ObjectDecoder::TypeError(name, "array", v);
    // One default record per element is created up front, so positions match the file. For [null,
    // {"id": "a"}] the list has two entries: the null one is skipped below and keeps its empty id,
    // the second gets "a".
    std::vector<T> items(v.elements().size());
    for (size_t i = 0; i < items.size(); ++i) {
      const json::Value& e = v.elements()[i];
      if (e.is_null()) continue;
      // The error names the list and not the position of the offending element.
      if (!e.is_object()) return json::ObjectDecoder::TypeError(name, "object", e);
      if (Status s = decode(e, &items[i]); !s.ok()) return s;
    }
    *out = std::move(items);
    return Ok();
  };
}

json::ObjectDecoder::Callback TextList(std::string_view name,
                                       std::optional<std::vector<std::string>>* out) {
  return [name = std::string(name), out](const json::Value& v) -> Status {
    if (!v.is_array()) return json::ObjectDecoder::TypeError(name, "array", v);
    std::vector<std::string> items;
    items.reserve(v.elements().size());
    for (const json::Value& e : v.elements()) {
      // A null element passes this check and still takes a slot, so the list is as long as the
      // array: ["a", null] gives two entries.
      if (!e.is_null() && !e.is_string()) return json::ObjectDecoder::TypeError(name, "string", e);
      items.push_back(e.string_value());
    }
    *out = std::move(items);
    return Ok();
  };
}

// Fills the caller's record in place through pointers to its fields. Artifacts, its caller, passes
// a local record and drops it when an error comes back.
Status DecodeProductArtifact(const json::Value& v, ProductArtifact* a) {
  json::ObjectDecoder d(v);
  d.Field("platform", &a->platform)
      .Field("architecture", &a->architecture)
      .Field("url", &a->url)
      .Field("size_bytes", &a->size_bytes)
      .Field("sha256", &a->sha256);
  return d.Finish();
}

// Platform key -> artifact; a repeated key keeps its last value, a null value an empty artifact.
json::ObjectDecoder::Callback Artifacts(std::string_view name, std::optional<ArtifactTable>* out) {
  return [name = std::string(name), out](const json::Value& v) -> Status {
    if (!v.is_object()) return json::ObjectDecoder::TypeError(name, "object", v);
    ArtifactTable table;
    // The members are walked directly, without an ObjectDecoder, because the keys here are data
    // and not a fixed set of names. They are compared exactly, so "Windows" and "windows" become
    // two entries.
    for (const json::Member& m : v.members()) {
      ProductArtifact a;
      if (!m.value.is_null()) {
        // Here the error names the platform key, which tells more than the name of the table
        // around it.
        if (!m.value.is_object()) return json::ObjectDecoder::TypeError(m.name, "object", m.value);
        if (Status s = DecodeProductArtifact(m.value, &a); !s.ok()) return s;
      }
      table.insert_or_assign(m.name, std::move(a));
    }
    *out = std::move(table);
    return Ok();
  };
}

Status DecodeProduct(const json::Value& v, ProductInfo* p) {
  json::ObjectDecoder d(v);
  d.Field("id", &p->id)
      .Field("name", &p->name)
      .Field("version", &p->version)
      .Field("category", &p->category)
      .Field("tagline", &p->tagline)
      .Field("description", &p->description)
      .Field("release_date", &p->release_date)
      .Field("artifacts", Artifacts("artifacts", &p->artifacts));
  return d.Finish();
}

// The two text lists and the artifact table go through callbacks that engage an optional. That
// keeps a missing "supported_os" distinct from an empty one until WriteIntegration writes null or
// [].
Status DecodeIntegration(const json::Value& v, IntegrationInfo* i) {
  json::ObjectDecoder d(v);
  d.Field("id", &i->id)
      .Field("name", &i->name)
      .Field("version", &i->version)
      .Field("orva_version", &i->orva_version)
      .Field("package_format", &i->package_format)
      .Field("supported_hosts", TextList("supported_hosts", &i->supported_hosts))
      .Field("supported_os", TextList("supported_os", &i->supported_os))
      .Field("validation_status", &i->validation_status)
      .Field("tagline", &i->tagline)
      .Field("description", &i->description)
      .Field("release_date", &i->release_date)
      .Field("artifacts", Artifacts("artifacts", &i->artifacts));
  return d.Finish();
}

Status DecodeCompatibility(const json::Value& v, CompatibilityInfo* c) {
  json::ObjectDecoder d(v);
  d.Field("min_player_version", &c->min_player_version)
      .Field("registry_api_version", &c->registry_api_version)
      .Field("usage_api_version", &c->usage_api_version)
      .Field("sdk_version", &c->sdk_version);
  return d.Finish();
}

Status DecodeArtifactInfo(const json::Value& v, ArtifactInfo* a) {
  json::ObjectDecoder d(v);
  d.Field("name", &a->name)
      .Field("version", &a->version)
      .Field("url", &a->url)
      .Field("size_bytes", &a->size_bytes)
      .Field("sha256", &a->sha256);
  return d.Finish();
}

// Unlike the keyed artifact tables, this object has a fixed set of names. A new one needs a field
// in ArtifactsMap, a line here and a row in the service's top-level table before it can be
// resolved as a download. The entries are not optional: a missing "cli" and an empty object both
// leave an empty url.
Status DecodeArtifactsMap(const json::Value& v, ArtifactsMap* m) {
  json::ObjectDecoder d(v);
  d.Field("windows", Nested("windows", &m->windows, DecodeArtifactInfo))
      .Field("macos", Nested("macos", &m->macos, DecodeArtifactInfo))
      .Field("linux", Nested("linux", &m->linux, DecodeArtifactInfo))
      .Field("sdk", Nested("sdk", &m->sdk, DecodeArtifactInfo))
      .Field("cli", Nested("cli", &m->cli, DecodeArtifactInfo));
  return d.Finish();
}

Status DecodeChecksums(const json::Value& v, ChecksumsInfo* c) {
  json::ObjectDecoder d(v);
  d.Field("sha256sums_url", &c->sha256sums_url).Field("signature_url", &c->signature_url);
  return d.Finish();
}

// Writes exactly one value, so the caller must have written the key just before the call.
void WriteTextList(json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

// The table is a std::map, so the output order depends on the keys and not on their order in the
// file.
void WriteArtifacts(json::Writer& w, const std::optional<ArtifactTable>& table) {
  if (!table) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [key, artifact] : *table) {
    w.Key(key);
    WriteProductArtifact(w, artifact);
  }
  w.EndObject();
}

}  // namespace

Result<ReleaseManifest> ParseReleaseManifest(std::string_view text) {
  Result<json::Value> root = json::Parse(text);
  if (!root.ok()) return root.error();
  ReleaseManifest m;
  // A document that is just null decodes to an empty manifest, like an empty object.
  if (root->is_null()) return m;
  // The decoder is built on the parsed value and holds pointers into `m`, so both must stay in
  // place until Finish has returned.
  json::ObjectDecoder d(*root);
  d.Field("version", &m.version)
      .Field("release_date", &m.release_date)
      .Field("channel", &m.channel)
      .Field("release_notes_url", &m.release_notes_url)
      .Field("compatibility", Nested("compatibility", &m.compatibility, DecodeCompatibility))
      .Field("products", List("products", &m.products, DecodeProduct))
      .Field("integrations", List("integrations", &m.integrations, DecodeIntegration))
      .Field("artifacts", Nested("artifacts", &m.artifacts, DecodeArtifactsMap))
      .Field("checksums", Nested("checksums", &m.checksums, DecodeChecksums));
  // A failure here discards `m`, whatever fields were already set.
  if (Status s = d.Finish(); !s.ok()) return s.error();
  return m;
}

// The order of the calls is the order of the members in the answer.
void WriteProductArtifact(json::Writer& w, const ProductArtifact& a) {
  w.BeginObject()
      .Member("platform", a.platform)
      .Member("architecture", a.architecture)
      .Member("url", a.url)
      .Member("size_bytes", a.size_bytes)
      .Member("sha256", a.sha256);
  w.EndObject();
}

void WriteProduct(json::Writer& w, const ProductInfo& p) {
  w.BeginObject()
      .Member("id", p.id)
      .Member("name", p.name)
      .Member("version", p.version)
      .Member("category", p.category)
      .Member("tagline", p.tagline)
      .Member("description", p.description)
      .Member("release_date", p.release_date)
      .Key("artifacts");
  // The chain above ends with a bare key because this value comes from a helper. Nothing may be
  // written between the two.
  WriteArtifacts(w, p.artifacts);
  w.EndObject();
}

void WriteIntegration(json::Writer& w, const IntegrationInfo& i) {
  w.BeginObject()
      .Member("id", i.id)
      .Member("name", i.name)
      .Member("version", i.version)
      .Member("orva_version", i.orva_version)
      .Member("package_format", i.package_format)
      .Key("supported_hosts");
  // Each key is followed at once by its one value, and the object stays open across the helper
  // calls until EndObject.
  WriteTextList(w, i.supported_hosts);
  w.Key("supported_os");
  WriteTextList(w, i.supported_os);
  w.Member("validation_status", i.validation_status)
      .Member("tagline", i.tagline)
      .Member("description", i.description)
      .Member("release_date", i.release_date)
      .Key("artifacts");
  WriteArtifacts(w, i.artifacts);
  w.EndObject();
}

// Both members are written even when the manifest has no checksums, so the answer then carries two
// empty texts.
void WriteChecksums(json::Writer& w, const ChecksumsInfo& c) {
  w.BeginObject()
      .Member("sha256sums_url", c.sha256sums_url)
      .Member("signature_url", c.signature_url);
  w.EndObject();
}

}  // namespace orva::dist
