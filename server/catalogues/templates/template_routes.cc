/*
 * Answers the HTTP calls that list, show, create, change, test-render, delete, export and import
 * stored output templates, and the one that returns the field tree. TemplateHandlers puts one
 * const TemplateRoutes object behind all of them, so a handler keeps its working state in locals
 * and reads the database, configuration, clock and logger through the options. Create and Update
 * parse non-blank content with the real engine and function set before they store it. Create,
 * Update and Delete notify only after the store has succeeded. How often a template is used is not
 * read from the store but counted from the configuration groups on each call, for the list and to
 * refuse a deletion.
 */
#include "server/catalogues/templates/template_routes.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "document/document.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/catalogues/templateengine/template.h"
#include "server/catalogues/templates/field_tree.h"
#include "server/catalogues/templates/template_funcs.h"
#include "server/catalogues/templates/template_store.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/member_handlers.h"
#include "server/core/http/router/upload.h"
#include "server/core/platform/config/config.h"

namespace kestova::server {
namespace {

// The body of POST and PUT "/templates".
struct TemplateRequest {
  std::string Name;
  // Create turns an empty value into "json"; Update stores it as it was sent.
  std::string Format;
  std::string Description;
  std::string Content;
  // Read by Create alone, as a source of content when the request brings none.
  std::string BaseTemplateID;
  static const lib::RecordInfo& Describe() {
    using Self = TemplateRequest;
    // Built once, on the first call; the language makes this initialization thread-safe, so
    // requests running in parallel may share the record.
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("TemplateRequest")
                                            .KESTOVA_FIELD(Name, "name", kAlways)
                                            .KESTOVA_FIELD(Format, "format", kAlways)
                                            .KESTOVA_FIELD(Description, "description", kAlways)
                                            .KESTOVA_FIELD(Content, "content", kAlways)
                                            .KESTOVA_FIELD(BaseTemplateID, "baseTemplateId", kAlways)
                                            .Build();
    return info;
  }
};

// Export writes this value and Import accepts no other, so changing it makes Import refuse the
// files exported before the change.
constexpr std::string_view kFileVersion = "1.0";
// Must stay lower case: Import lowers the uploaded name before comparing, so "Invoice.KSTTEMPLATE"
// is accepted.
constexpr std::string_view kFileExtension = ".ksttemplate";

// True for whitespace as well as for nothing. Create uses the stricter empty() to decide whether
// content was sent, and this test to decide whether there is anything to parse.
bool Blank(std::string_view s) { return lib::TrimSpace(s).empty(); }
std::string Trimmed(std::string_view s) { return std::string(lib::TrimSpace(s)); }

void ReplyError(Response& res, int status, std::string_view error) { respondErrorObject(res, status, error); }

// {"status"?, "error", "message"} in this order.
void ReplyErrorMessage(Response& res, int status, std::string_view statusText, std::string_view error,
                       std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // An empty text leaves the key out. Update passes "error" here because it reports template
  // errors with HTTP 200, where the code alone would not tell a client of the failure; Create and
  // Delete answer with 400 and 409 and pass nothing.
  if (!statusText.empty()) {
    w.Key("status");
    w.String(statusText);
  }
  w.Key("error");
  w.String(error);
  w.Key("message");
  w.String(message);
  w.EndObject();
  res.JSONText(status, std::move(out));
}

// {"status": "success"?, key: record}.
template <class R>
void ReplyRecord(Response& res, int status, bool withStatus, std::string_view key, const R& record) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // Create is the one caller that passes false; the replies of Detail, Update and Import carry the
  // status.
  if (withStatus) {
    w.Key("status");
    w.String("success");
  }
  w.Key(key);
  lib::WriteJSON(record, w);
  w.EndObject();
  res.JSONText(status, std::move(out));
}

// The body as the request record; false when it does not bind.
bool BindTemplateRequest(Request& req, TemplateRequest& body) {
  // Three steps can fail: reading the body, parsing it to a JSON object, and filling the record
  // from it. The cause is dropped, so callers give the same 400 for each.
  auto text = req.Body();
  if (!text.ok()) return false;
  auto v = json::Parse(*text);
  // Valid JSON that is no object, such as a list or null, is refused as well.
  if (!v.ok() || !v->is_object()) return false;
  return lib::FromValue(*v, body).ok();
}

// The data of a test render: the 28 flat texts of the sample person, and
// beside them the same person in the shape of the transaction record that
// exports render over, so that the field tree's paths
// (.Document.PersonalData.Surname) render too. `value` borrows `record`.
struct TestSample {
  // Held by pointer so that the record keeps its address when the sample is moved; `value` refers
  // into it and would dangle if the record were a plain member.
  std::unique_ptr<document::Transaction> record;
  templateengine::Value value;
};

// Fills the record with the same person as the flat texts in MakeTestSample. The two are written
// out separately, so a change to one needs the same change in the other.
std::unique_ptr<document::Transaction> SampleTransaction(const lib::Time& now) {
  auto tx = std::make_unique<document::Transaction>();
  document::PersonalData& p = tx->Document.PersonalData;
  p.Surname = "Novak";
  p.GivenNames = "Jan";
  p.DateOfBirth = "1990-01-01";
  p.PlaceOfBirth = "Prague";
  p.Sex = "M";
  p.Nationality = "CZE";
  p.PersonalNumber = "123456/7890";
  p.Title = "Ing.";
  p.MaritalStatus = "single";
  p.Address = {.Raw = "Main 123, Prague 1, 110 00",
               .Street = "Main",
               .HouseNumber = "123",
               .City = "Prague 1",
               .PostalCode = "110 00",
               .Country = "CZE"};
  document::DocumentDetails& d = tx->Document.DocumentDetails;
  d.DocumentType = "ID";
  d.DocumentNumber = "123456789";
  d.IssuingCountry = "CZE";
  d.IssuingAuthority = "Prague City Hall";
  d.DateOfIssue = "2020-01-01";
  d.DateOfExpiry = "2030-01-01";
  tx->Document.BiometricData.PortraitPhoto = "base64_encoded_image_data";
  tx->Document.BiometricData.Signature = "base64_encoded_signature_data";
  document::PostProcessing& age = tx->Document.PostProcessing;
  age.AgeOver15 = age.AgeOver18 = age.AgeOver21 = true;
  // Filled through the local pointer first and moved into the document once complete; after that
  // move `checks` must not be used.
  auto checks = std::make_shared<document::ValidationResults>();
  checks->DataSourceType = "MRZ";
  checks->TrustScore.Score = checks->TrustScore.InitialScore = 80;
  checks->OverallStatus = "PASS";
  checks->CanAutoProcess = true;
  // Every check ran and found nothing, so that their paths render too.
  auto sanctions = std::make_shared<document::SanctionsCheckResult>();
  sanctions->ValidationResult = {.CheckType = "SANCTIONS", .Status = "PASS", .CheckedAt = now,
                                 .ServiceName = "EU sanctions"};
  checks->SanctionsCheck = std::move(sanctions);
  auto address = std::make_shared<document::AddressValidationResult>();
  address->ValidationResult = {.CheckType = "ADDRESS", .Status = "PASS", .CheckedAt = now};
  // Copies the address set above, so p.Address has to be filled before this point.
  address->OriginalAddress = address->ValidatedAddress = p.Address;
  checks->AddressValidation = std::move(address);
  tx->Document.ValidationResults = std::move(checks);
  tx->Document.EnsureRawData();
  document::TransactionInfo& info = tx->TransactionInfo;
  info.ID = "00000000-0000-4000-8000-000000000000";
  info.DataSourceType = "MRZ";
  info.DeviceHostname = "WORKSTATION";
  info.DeviceType = "DESKTOP";
  info.Status = "COMPLETED";
  info.CreatedAt = now;
  info.CompletedAt = now;
  return tx;
}

// Joins both shapes of the sample in one map: a template can write .FamilyName or
// .Document.PersonalData.Surname and gets "Novak" either way.
TestSample MakeTestSample(const lib::Clock& clock) {
  using V = templateengine::Value;
  // The clock is read once, so Timestamp and the times inside the record agree. Local time is
  // taken because Timestamp is printed without a zone.
  const lib::Time now = clock.Now().Local();
  TestSample sample{SampleTransaction(now), {}};
  V::Map m;
  auto put = [&m](const char* key, const char* value) { m.emplace(key, V::String(value)); };
  put("DocumentName", "Identity Card");
  put("Portrait", "base64_encoded_image_data");
  put("FamilyName", "Novak");
  put("GivenName", "Jan");
  put("ResidentAddress", "Main 123, Prague 1, 110 00");
  put("PersonalNumber", "123456/7890");
  // The flat dates are written day first, while the record holds the same day as 1990-01-01, so
  // the text a template prints depends on which of the two paths it uses.
  put("BirthDate", "01.01.1990");
  put("BirthPlace", "Prague");
  put("Nationality", "CZE");
  put("Sex", "M");
  put("Signature", "base64_encoded_signature_data");
  put("DocumentNumber", "123456789");
  put("IssueDate", "01.01.2020");
  put("ExpiryDate", "01.01.2030");
  put("IssuingAuthority", "Prague City Hall");
  // Present but empty, so a template that uses the name prints nothing instead of meeting a
  // missing key.
  put("ChangeOfData", "");
  put("OfficialRecords", "");
  put("MaritalStatus", "single");
  put("Title", "Ing.");
  put("AgeOver15", "true");
  put("AgeOver18", "true");
  put("AgeOver21", "true");
  put("AgeOver60", "false");
  put("AgeOver65", "false");
  put("ResidentAddressLine1", "Main 123");
  put("ResidentAddressLine2", "Prague 1");
  put("ResidentAddressLine3", "110 00");
  m.emplace("Timestamp", V::String(lib::FormatLayout(now, "2006-01-02 15:04:05")));
  // The record's own members (Document, Output, TransactionInfo) beside
  // the flat texts; none of their names is one of the 28.
  const V record = V::Of(*sample.record);
  // The names come from the record's own description, so a member added there shows up here
  // without a change. emplace never overwrites: a member that shared its name with a flat text
  // would be left out.
  for (const lib::FieldInfo& f : document::Transaction::Describe().fields) m.emplace(f.name, record.Member(f.name));
  sample.value = V::OwnMap(std::move(m));
  return sample;
}

class TemplateRoutes {
 public:
  explicit TemplateRoutes(TemplateRoutesOptions o) : o_(std::move(o)) {}

  // Every time this class needs comes through here, so a test can set it by passing a clock;
  // without one the system clock is used.
  const lib::Clock& clock() const { return o_.clock != nullptr ? *o_.clock : lib::SystemClock(); }
  // May be null, which is why each use below tests it first.
  logging::Logger* log() const { return o_.logger; }

  templateengine::Template NewTemplate(std::string name,
                                       templateengine::MissingKey missing = templateengine::MissingKey::kDefault) const {
    // Each template gets a new function map over *o_.db, so the database has to be set and has to
    // outlive the template. The functions and the handlers share one clock.
    return templateengine::Template(std::move(name), getTemplateFuncMap(*o_.db, o_.logger, clock()), missing);
  }

  // The callback is optional. Handlers call it after the store has accepted the change and before
  // they reply.
  void Notify() const {
    if (o_.notify) o_.notify("badge_refresh");
  }

  // The first stored template whose name equals `name` ignoring case.
  static const tTemplateMetadata* FindByName(const std::vector<tTemplateMetadata>& list, std::string_view name) {
    for (const tTemplateMetadata& m : list) {
      if (lib::EqualFoldUnicode(m.Name, name)) return &m;
    }
    return nullptr;
  }

  void List(Request&, Response& res) const {
    auto list = TemplateList(*o_.db);
    if (!list.ok()) {
      if (log() != nullptr) log()->Error("Failed to load template index", "error", list.error().message());
      return ReplyError(res, 500, "Failed to load templates");
    }
    // Counted once for the whole list, so the configuration is locked and walked a single time
    // however many templates there are.
    const auto usage = buildTemplateUsageMap(*o_.config);
    for (tTemplateMetadata& m : *list) {
      auto it = usage.find(m.ID);
      // A template that no group refers to keeps the usage fields it was loaded with.
      if (it == usage.end()) continue;
      m.UsageCount = it->second.Count;
      m.UsageDetails = it->second.Details;
    }
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("status");
    w.String("success");
    w.Key("templates");
    w.BeginArray();
    for (const tTemplateMetadata& m : *list) lib::WriteJSON(m, w);
    w.EndArray();
    w.EndObject();
    res.JSONText(200, std::move(out));
  }

  void Detail(Request& req, Response& res) const {
    std::string id;
    // On false the handler returns without replying, so the answer to a malformed id is left to
    // the check itself. The other handlers that take an id rely on the same rule.
    if (!validateUUIDParam(req, res, "id", id)) return;
    auto t = TemplateGet(*o_.db, id);
    if (!t.ok()) return ReplyError(res, 404, "Template not found");
    ReplyRecord(res, 200, true, "template", *t);
  }

  // Creates or replaces by name: posting "invoice" while "Invoice" is stored updates that template
  // and answers 200, and only a new name gives 201.
  void Create(Request& req, Response& res) const {
    TemplateRequest body;
    if (!BindTemplateRequest(req, body)) return ReplyError(res, 400, "Invalid request");
    // Trimmed before the lookup and before storing, so " Invoice " cannot become a second template
    // beside "Invoice".
    const std::string name = Trimmed(body.Name);
    if (name.empty()) return ReplyError(res, 400, "Name is required");
    if (body.Format.empty()) body.Format = "json";
    auto list = TemplateList(*o_.db);
    if (!list.ok()) {
      if (log() != nullptr) log()->Error("Failed to load template index for POST", "error", list.error().message());
      return ReplyError(res, 500, "Failed to load templates");
    }
    std::optional<tTemplate> existing;
    if (const tTemplateMetadata* m = FindByName(*list, name)) {
      // The list holds metadata only; the full record is read because its content may serve as the
      // fallback below and its ID and creation time must survive.
      auto t = TemplateGet(*o_.db, m->ID);
      if (!t.ok()) return ReplyError(res, 500, "Failed to load existing template");
      existing = std::move(*t);
    }
    std::string content = body.Content;
    // Content is taken from the first source that applies: the request, then the base template,
    // then the stored template of the same name. Content of spaces alone counts as sent and does
    // not fall back.
    if (content.empty()) {
      std::optional<tTemplate> base;
      if (!body.BaseTemplateID.empty()) {
        // An unreadable base is no error; the next source is used instead. A base that was read
        // wins even when its own content is empty.
        if (auto b = TemplateGet(*o_.db, body.BaseTemplateID); b.ok()) base = std::move(*b);
      }
      if (base) {
        content = base->Content;
      } else if (existing) {
        content = existing->Content;
      }
    }
    // The check runs on the content finally chosen, including content copied from another
    // template. Blank content is not parsed and may be stored.
    if (!Blank(content)) {
      templateengine::Template check = NewTemplate("validation");
      if (auto st = check.Parse(content); !st.ok()) {
        return ReplyErrorMessage(res, 400, "", "Template syntax error", st.error().message());
      }
    }
    int status = 200;
    tTemplate t;
    if (existing) {
      // Starting from the stored record keeps its ID and creation time. `content` was copied out
      // of `existing` earlier, so emptying it here loses nothing.
      t = std::move(*existing);
      t.Name = name;
      t.Format = body.Format;
      t.Description = Trimmed(body.Description);
      t.Content = std::move(content);
      if (auto st = saveTemplate(*o_.db, t, clock()); !st.ok()) {
        if (log() != nullptr) log()->Error("Failed to update template", "error", st.error().message(), "id", t.ID);
        return ReplyError(res, 500, "Failed to save template");
      }
    } else {
      auto id = lib::generateUUID();
      if (!id.ok()) {
        if (log() != nullptr) log()->Error("Failed to create template", "error", id.error().message(), "name", name);
        return ReplyError(res, 500, "Failed to save template");
      }
      // Read once, so that a new template starts with equal creation and update times.
      const lib::Time now = clock().Now();
      t = {.ID = std::move(*id),
           .Name = name,
           .Format = body.Format,
           .Description = Trimmed(body.Description),
           .Content = std::move(content),
           .CreatedAt = now,
           .UpdatedAt = now};
      if (auto st = saveTemplate(*o_.db, t, clock()); !st.ok()) {
        if (log() != nullptr) log()->Error("Failed to create template", "error", st.error().message(), "name", name);
        return ReplyError(res, 500, "Failed to save template");
      }
      status = 201;
    }
    Notify();
    ReplyRecord(res, status, false, "template", t);
  }

  void Update(Request& req, Response& res) const {
    std::string id;
    if (!validateUUIDParam(req, res, "id", id)) return;
    // Only the exact value "false" turns storing off; a missing parameter or another value, such
    // as "0", stores the template.
    const bool save = req.Query("save") != std::optional<std::string>("false");
    TemplateRequest body;
    if (!BindTemplateRequest(req, body)) return ReplyError(res, 400, "Invalid request");
    if (!Blank(body.Content)) {
      templateengine::Template test = NewTemplate("test");
      if (auto st = test.Parse(body.Content); !st.ok()) {
        // The parser's text goes into "error" and the fixed phrase into "message", the reverse of
        // Create's reply; clients of the two calls read different keys.
        return ReplyErrorMessage(res, 200, "error", st.error().message(), "Template syntax error");
      }
      if (!save) {
        std::string out;
        // Must live until Execute returns, since the value handed to the engine refers to the
        // record inside the sample.
        const TestSample sample = MakeTestSample(clock());
        // The template parsed above is executed as it is, so what is tested is exactly the content
        // that passed the syntax check.
        if (auto st = test.Execute(sample.value, out); !st.ok()) {
          return ReplyErrorMessage(res, 200, "error", st.error().message(), "Error rendering template");
        }
        return ReplyTestResult(res, out);
      }
    } else if (!save) {
      return ReplyTestResult(res, "");  // nothing to render; nothing stored
    }
    // Reached only when storing. A test render returns before this, so it needs a well-formed id
    // but no stored template behind it.
    auto t = TemplateGet(*o_.db, id);
    if (!t.ok()) return ReplyError(res, 404, "Template not found");
    // These four fields are replaced as a whole by the body's, while the ID and creation time stay
    // as they were read.
    t->Name = Trimmed(body.Name);
    t->Format = body.Format;
    t->Description = Trimmed(body.Description);
    t->Content = body.Content;
    if (auto st = saveTemplate(*o_.db, *t, clock()); !st.ok()) {
      if (log() != nullptr) log()->Error("Failed to update template via PUT", "error", st.error().message(), "uuid", id);
      return ReplyError(res, 500, "Failed to save template");
    }
    Notify();
    ReplyRecord(res, 200, true, "template", *t);
  }

  // Shared by a finished test render and by a test of blank content, whose result is an empty
  // text.
  static void ReplyTestResult(Response& res, std::string_view result) {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("status");
    w.String("success");
    w.Key("result");
    w.String(result);
    w.EndObject();
    res.JSONText(200, std::move(out));
  }

  void Delete(Request& req, Response& res) const {
    std::string id;
    if (!validateUUIDParam(req, res, "id", id)) return;
    // Asked before the store is touched: a template that some group still refers to is kept, and
    // the reply gives the number of references.
    if (const std::int64_t used = getTemplateUsageCount(*o_.config, id); used > 0) {
      return ReplyErrorMessage(
          res, 409, "", "Template is in use",
          lib::Sprintf("Cannot delete template because it is used in %d configuration groups", used));
    }
    if (auto st = TemplateDelete(*o_.db, id); !st.ok()) {
      if (log() != nullptr) log()->Error("Failed to delete template", "error", st.error().message(), "uuid", id);
      return ReplyError(res, 500, "Failed to delete template");
    }
    Notify();
    respondJSON(res, 200, APIResponse{.Status = "success", .Message = "Template deleted"});
  }

  void Export(Request& req, Response& res) const {
    std::string id;
    if (!validateUUIDParam(req, res, "id", id)) return;
    if (log() != nullptr) log()->Infof("API-Template EXPORT requested for ID: %s", id);
    auto t = TemplateGet(*o_.db, id);
    if (!t.ok()) return ReplyError(res, 404, "Template not found");
    // Whole seconds only: 09:30:15.5 is written to the file as 09:30:15, in local time.
    const lib::Time now = clock().Now();
    // The file carries neither ID nor creation time, so Import has to find its target by name.
    tTemplateFile file{.Version = std::string(kFileVersion),
                      .Name = t->Name,
                      .Description = t->Description,
                      .Format = t->Format,
                      .Content = t->Content,
                      .ExportedAt = lib::Time::FromUnix(now.Unix()).Local()};
    auto text = lib::ToJSON(file);
    if (!text.ok()) return ReplyError(res, 500, "Failed to export template");
    // Two file names are handed over, one from the template's name, which may hold arbitrary
    // characters, and one from its ID, which is made of hexadecimal digits and hyphens.
    setAttachmentFilenameHeader(req, res, t->Name + std::string(kFileExtension),
                                "template-" + t->ID + std::string(kFileExtension));
    res.Write(200, kJSONContentType, std::move(*text));
  }

  void Import(Request& req, Response& res) const {
    if (log() != nullptr) log()->Info("API-Template IMPORT requested");
    // Both lambdas hold `res` by reference, so they must not be kept beyond this call.
    auto reply = [&res](int status, std::string_view text) { ReplyError(res, status, text); };
    ImportUploadOptions uo;
    // A refused name is answered right here with 400 and its own text; returning false then only
    // ends the upload.
    uo.acceptName = [&res](const std::string& filename) {
      if (lib::EndsWith(lib::ToLowerUnicode(filename), kFileExtension)) return true;
      ReplyError(res, 400, "invalid file format, expected .ksttemplate");
      return false;
    };
    auto upload = readImportUpload(req, "API-Template IMPORT", reply, uo);
    // Nothing is added to the response here: by this point the refusal has been left to the two
    // lambdas above.
    if (!upload) return;
    auto parsed = ParseTemplateFile(upload->content);
    if (!parsed.ok()) {
      if (log() != nullptr) log()->Warn("Template import parse error", "error", parsed.error().message());
      return ReplyError(res, 400, "Error parsing import file");
    }
    const tTemplateFile& file = *parsed;
    // An exact text comparison, so "1" or "1.0.0" is refused. It comes before the checks of the
    // other fields, and the reply names the version found.
    if (file.Version != kFileVersion) {
      return ReplyError(res, 400, lib::Sprintf("unsupported format version: %s", file.Version));
    }
    const std::string name = Trimmed(file.Name);
    if (name.empty()) return ReplyError(res, 400, "template name is required");
    // A format is demanded here, while Create would put "json" in its place.
    if (Blank(file.Format)) return ReplyError(res, 400, "template format is required");
    auto list = TemplateList(*o_.db);
    if (!list.ok()) {
      if (log() != nullptr) log()->Errorf("API-Template IMPORT error loading template index: %v", list.error());
      return ReplyError(res, 500, "failed to load templates");
    }
    tTemplate t;
    // A name already stored, in whatever letter case, means replacement: the template keeps its
    // ID, so configuration groups that refer to it go on working with the imported content.
    if (const tTemplateMetadata* m = FindByName(*list, name)) {
      auto stored = TemplateGet(*o_.db, m->ID);
      if (!stored.ok()) return ReplyError(res, 500, "failed to load existing template");
      t = std::move(*stored);
    } else {
      auto id = lib::generateUUID();
      if (!id.ok()) {
        if (log() != nullptr) log()->Errorf("API-Template IMPORT save error: %v", id.error());
        return ReplyError(res, 500, "failed to save template");
      }
      t.ID = std::move(*id);
      // Set for new templates only; a replaced one brings its creation time along with the stored
      // record.
      t.CreatedAt = clock().Now();
    }
    t.Name = name;
    t.Format = file.Format;
    t.Description = Trimmed(file.Description);
    t.Content = file.Content;  // stored without a syntax check
    if (auto st = saveTemplate(*o_.db, t, clock()); !st.ok()) {
      if (log() != nullptr) log()->Errorf("API-Template IMPORT save error: %v", st.error());
      return ReplyError(res, 500, "failed to save template");
    }
    if (log() != nullptr) log()->Infof("API-Template IMPORT success: %s (ID: %s)", t.Name, t.ID);
    // Answers 201 for a replaced template too, unlike Create.
    ReplyRecord(res, 201, true, "template", t);
  }

  void Helper(Request&, Response& res) const {
    std::string out;
    json::Writer w(out);
    w.BeginObject();
    w.Key("status");
    w.String("success");
    w.Key("data");
    w.BeginArray();
    // The tree is built anew for each request and depends on neither the database nor the
    // configuration.
    for (const TemplateField& f : buildTemplateFieldTree()) lib::WriteJSON(f, w);
    w.EndArray();
    w.EndObject();
    res.JSONText(200, std::move(out));
  }

 private:
  TemplateRoutesOptions o_;
};

}  // namespace

// Counts references, not groups: a group that uses one template for both its output file and its
// API client adds 2 to the count and two lines to the details.
std::map<std::string, templateUsageInfo> buildTemplateUsageMap(const tConfig& cfg) {
  std::map<std::string, templateUsageInfo> usage;
  auto add = [&usage](const std::string& id, std::string detail) {
    // The first reference to an id creates its entry, so a template without references has no
    // entry at all, and callers must treat a missing key as zero.
    templateUsageInfo& u = usage[id];
    ++u.Count;
    u.Details.push_back(std::move(detail));
  };
  // Held for the whole walk, so that the counts describe one state of the configuration. The
  // caller must not hold this lock already, because std::shared_mutex may not be locked twice by
  // the same thread.
  std::shared_lock lock(cfg.lock);
  for (const tConfigGroup& g : cfg.groups) {
    // A reference counts only while its output is switched on, so a template named solely by
    // disabled outputs has no uses and can be deleted.
    if (g.dataOutputFile.enabled && !g.dataOutputFile.templateId.empty()) {
      add(g.dataOutputFile.templateId, lib::Sprintf("Skupina: %s → Výstup do souboru", g.name));
    }
    if (g.dataOutputApiServer.enabled && !g.dataOutputApiServer.responseTemplateId.empty()) {
      add(g.dataOutputApiServer.responseTemplateId, lib::Sprintf("Skupina: %s → API Server: Response", g.name));
    }
    if (g.dataOutputApiClient.enabled && !g.dataOutputApiClient.templateId.empty()) {
      add(g.dataOutputApiClient.templateId, lib::Sprintf("Skupina: %s → API Client", g.name));
    }
    // No switch is tested here: for the QR print the id alone makes a reference.
    if (!g.datasourceCzEdoklady.qrPrintTemplateId.empty()) {
      add(g.datasourceCzEdoklady.qrPrintTemplateId, lib::Sprintf("Skupina: %s → eDoklady-CZ: QR tisk", g.name));
    }
  }
  return usage;
}

std::int64_t getTemplateUsageCount(const tConfig& cfg, std::string_view id) {
  // Spares the walk for an id that can have no entry, since empty ids are never added to the map.
  if (id.empty()) return 0;
  const auto usage = buildTemplateUsageMap(cfg);
  // The lookup compares exact text, so the id must be spelled, letter case included, as it is in
  // the configuration.
  auto it = usage.find(std::string(id));
  return it == usage.end() ? 0 : it->second.Count;
}

// The shared object is const, so each handler method must be const, and several requests may run
// through it at once. The options' database and configuration are dereferenced without a test, so
// both must be set and must outlive the returned handlers. The names on the left are the keys
// under which the caller finds each handler.
std::vector<std::pair<std::string, HandlerFunc>> TemplateHandlers(TemplateRoutesOptions opts) {
  return MemberHandlers(std::make_shared<const TemplateRoutes>(std::move(opts)),
                        {
                            {"apiTemplateListGET", &TemplateRoutes::List},
                            {"apiTemplateDetailGET", &TemplateRoutes::Detail},
                            {"apiTemplatePOST", &TemplateRoutes::Create},
                            {"apiTemplatePUT", &TemplateRoutes::Update},
                            {"apiTemplateDELETE", &TemplateRoutes::Delete},
                            {"apiTemplateExportGET", &TemplateRoutes::Export},
                            {"apiTemplateImportPOST", &TemplateRoutes::Import},
                            {"apiTemplateHelperGET", &TemplateRoutes::Helper},
                        });
}

}  // namespace kestova::server
