/*
 * Answers the requests of the specimen catalogue by reading and writing records in the system
 * database, and lists pictures from two folders as data URLs. Create and update pass through
 * ReadPayload, which checks the body, and Save, which stamps, stores and replies. Import has its
 * own checks, which trim blanks, and picks the record to overwrite by name. SpecimenHandlers ties
 * one shared SpecimenRoutes object to the route names; the options it holds are not changed after
 * construction. A handler must see Available succeed before it dereferences the database pointer,
 * which may be null.
 */
#include "server/catalogues/specimens/routes.h"

#include <functional>
#include <memory>
#include <optional>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "lib/paths.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "logging/logger.h"
#include "server/catalogues/specimens/generator.h"
#include "server/catalogues/specimens/specimen.h"
#include "server/catalogues/specimens/specimen_file.h"
#include "server/core/http/router/api.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server {
namespace {

// The body of create and update; "uuid" and the times are not read.
struct apiSpecimenPayload {
  // The name is tested for being empty without trimming, so a single blank passes create and
  // update and is stored as it came.
  std::string Name;
  std::string Description;
  tSpecimenPerson Person;
  // Optional keeps a body without documents apart from one with an empty list: the first is stored
  // and answered as null, the second as an empty array.
  std::optional<std::vector<tSpecimenDocument>> Documents;
  // A body that leaves "enabled" out keeps this default, so an update without it switches the
  // specimen off.
  bool Enabled = false;
  static const lib::RecordInfo& Describe() {
    using Self = apiSpecimenPayload;
    // Built on the first call and shared afterwards; a function-local static is initialised once
    // even when several threads arrive together.
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiSpecimenPayload")
        .KESTOVA_FIELD(Name, "name", kAlways)
        .KESTOVA_FIELD(Description, "description", kAlways)
        .KESTOVA_FIELD(Person, "person", kAlways)
        .KESTOVA_FIELD(Documents, "documents", kAlways)
        .KESTOVA_FIELD(Enabled, "enabled", kAlways)
        .Build();
    return info;
  }
};

// The wishes for a generated specimen. Fields missing from the body keep the defaults below, so an
// absent age stays 0 and is refused by the range check in Generate, and an absent document flag
// asks for no such document.
struct apiSpecimenGeneratePayload {
  std::string Nationality;
  std::string Sex;
  std::int64_t Age = 0;
  bool CzEdoklady = false;
  bool CitizenCard = false;
  bool Passport = false;
  static const lib::RecordInfo& Describe() {
    using Self = apiSpecimenGeneratePayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiSpecimenGeneratePayload")
        .KESTOVA_FIELD(Nationality, "nationality", kAlways)
        .KESTOVA_FIELD(Sex, "sex", kAlways)
        .KESTOVA_FIELD(Age, "age", kAlways)
        .KESTOVA_FIELD(CzEdoklady, "czEdoklady", kAlways)
        .KESTOVA_FIELD(CitizenCard, "citizenCard", kAlways)
        .KESTOVA_FIELD(Passport, "passport", kAlways)
        .Build();
    return info;
  }
};

// The part of a person that a list row shows. ListItemOf fills it by position, so the order of
// these strings is part of the contract: swapping two of them still compiles and puts values under
// the wrong keys.
struct apiSpecimenPersonListItem {
  std::string Portrait, FirstName, LastName, DateOfBirth, BirthNumber, Address, Nationality;
  static const lib::RecordInfo& Describe() {
    using Self = apiSpecimenPersonListItem;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiSpecimenPersonListItem")
        .KESTOVA_FIELD(Portrait, "portrait", kOmitEmpty)
        .KESTOVA_FIELD(FirstName, "firstName", kAlways)
        .KESTOVA_FIELD(LastName, "lastName", kAlways)
        .KESTOVA_FIELD(DateOfBirth, "dateOfBirth", kAlways)
        .KESTOVA_FIELD(BirthNumber, "birthNumber", kOmitEmpty)
        .KESTOVA_FIELD(Address, "address", kOmitEmpty)
        .KESTOVA_FIELD(Nationality, "nationality", kOmitEmpty)
        .Build();
    return info;
  }
};

// A document in a list row is cut down to its id and type; the detail route returns the full
// record.
struct apiSpecimenDocumentType {
  std::string UUID, Type;
  static const lib::RecordInfo& Describe() {
    using Self = apiSpecimenDocumentType;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiSpecimenDocumentType")
        .KESTOVA_FIELD(UUID, "uuid", kAlways)
        .KESTOVA_FIELD(Type, "type", kAlways)
        .Build();
    return info;
  }
};

struct apiSpecimenListItem {
  std::string UUID, Name, Description;
  apiSpecimenPersonListItem Person;
  // A plain vector, unlike the optional of the stored record, so a specimen whose documents are
  // null appears in the list with an empty array.
  std::vector<apiSpecimenDocumentType> Documents;
  lib::Time CreatedAt, UpdatedAt;
  bool Enabled = false;
  static const lib::RecordInfo& Describe() {
    using Self = apiSpecimenListItem;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiSpecimenListItem")
        .KESTOVA_FIELD(UUID, "uuid", kAlways)
        .KESTOVA_FIELD(Name, "name", kAlways)
        .KESTOVA_FIELD(Description, "description", kOmitEmpty)
        .KESTOVA_FIELD(Person, "person", kAlways)
        .KESTOVA_FIELD(Documents, "documents", kAlways)
        .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
        .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
        .KESTOVA_FIELD(Enabled, "enabled", kAlways)
        .Build();
    return info;
  }
};

// Copies the fields a list row needs out of a stored record, which stays untouched. Person fields
// without a place in the row, such as the sex, are dropped here.
apiSpecimenListItem ListItemOf(const tDatabaseSpecimen& s) {
  apiSpecimenListItem item;
  item.UUID = s.UUID;
  item.Name = s.Name;
  item.Description = s.Description;
  const tSpecimenPerson& p = s.Person;
  // Positional initialisation: the seven values must follow the declaration order of
  // apiSpecimenPersonListItem.
  item.Person = {p.Portrait, p.FirstName, p.LastName, p.DateOfBirth, p.BirthNumber, p.Address, p.Nationality};
  if (s.Documents)
    for (const tSpecimenDocument& d : *s.Documents) item.Documents.push_back({d.UUID, d.Type});
  item.CreatedAt = s.CreatedAt;
  item.UpdatedAt = s.UpdatedAt;
  item.Enabled = s.Enabled;
  return item;
}

// {"status":"success","data": ...} with the data written by `data`.
void respondData(Response& res, int status, const std::function<void(json::Writer&)>& data) {
  // The whole reply is built in memory before anything reaches the response, so an error while
  // writing can still be turned into a 500 instead of leaving half a JSON text under a success
  // status.
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String("success");
  w.Key("data");
  // The callback must write exactly one JSON value here, because the key "data" has just been
  // written and the object is closed right after.
  data(w);
  w.EndObject();
  if (!w.status().ok()) return respondErrorObject(res, 500, "Internal server error");
  res.JSONText(status, std::move(out));
}

// The callback holds the record by reference; that works because respondData runs it before
// returning.
template <class R>
void respondDataRecord(Response& res, int status, const R& rec) {
  respondData(res, status, [&](json::Writer& w) { lib::WriteJSON(rec, w); });
}

// A list; an absent one is written as null.
template <class R>
void respondList(Response& res, const std::optional<std::vector<R>>& items) {
  respondData(res, 200, [&](json::Writer& w) {
    // An absent list and an empty one differ on the wire: nullopt gives "data":null, while an
    // engaged optional with no items gives "data":[].
    if (!items) return w.Null();
    w.BeginArray();
    for (const R& item : *items) lib::WriteJSON(item, w);
    w.EndArray();
  });
}

// Gives an id to each document that came without one and leaves other ids alone, whatever their
// form; an id "keep" stays "keep". An absent list stays absent. Call it before the documents are
// moved into the record.
void FillDocumentUUIDs(std::optional<std::vector<tSpecimenDocument>>& docs) {
  if (!docs) return;
  for (tSpecimenDocument& d : *docs)
    if (d.UUID.empty()) d.UUID = NewSpecimenUUID();
}

// The dates of a specimen are calendar dates YYYY-MM-DD (a document's may
// be left out): the test transactions compute ages and validity from them.
// "" when they are.
std::string DateProblem(const tSpecimenPerson& person, const std::optional<std::vector<tSpecimenDocument>>& docs) {
  // Goes by lib::ParseDate, so a date must exist as well as look right: 2020-02-30 and 1970-13-45
  // are both refused.
  auto bad = [](const std::string& d) { return !lib::ParseDate(d).ok(); };
  // The birth date has no exemption for an empty string, unlike the document dates below. Callers
  // test for emptiness first, so a missing date gets its own message.
  if (bad(person.DateOfBirth)) return "dateOfBirth must be a date (YYYY-MM-DD)";
  if (!docs) return {};
  for (const tSpecimenDocument& d : *docs) {
    // The first bad date ends the search, so one message comes back even when several dates are
    // wrong.
    if (!d.IssueDate.empty() && bad(d.IssueDate)) return "issueDate must be a date (YYYY-MM-DD)";
    if (!d.ExpiryDate.empty() && bad(d.ExpiryDate)) return "expiryDate must be a date (YYYY-MM-DD)";
  }
  return {};
}

// The checks of create and update, in their order; "" when they pass.
std::string PayloadProblem(const apiSpecimenPayload& body) {
  // The order decides which message a body with several gaps gets: without a name and with birth
  // date "c" it is told about the name, not the date.
  if (body.Name.empty()) return "Name is required";
  if (body.Person.FirstName.empty() || body.Person.LastName.empty()) return "First and last name are required";
  if (body.Person.DateOfBirth.empty()) return "Date of birth is required";
  return DateProblem(body.Person, body.Documents);
}

// The limit is shifted from bytes to MiB for the text: 10485760 >> 20 is 10, giving "file is too
// large (max 10 MB)". The message follows the constant if that is changed.
const std::string kTooLarge = lib::Sprintf("file is too large (max %d MB)", kSpecimenFileLimit >> 20);

// Holds the handlers and the options they share. The database, clock and logger are borrowed
// pointers, so their owners must outlive the handlers made from this object.
class SpecimenRoutes {
 public:
  explicit SpecimenRoutes(SpecimenRoutesOptions o) : o_(std::move(o)) {}

  // Tells whether the database can be used and, when it cannot, has already sent the 503. A caller
  // that gets false must return without writing another reply.
  bool Available(Response& res) const {
    if (o_.db != nullptr && o_.db->IsAvailable()) return true;
    respondErrorObject(res, 503, "Specimen database is not available");
    return false;
  }
  // The time for stamps and for exports, taken from the injected clock if there is one, so that a
  // test can fix it.
  lib::Time Now() const { return (o_.clock != nullptr ? *o_.clock : lib::SystemClock()).Now(); }
  const lib::Clock& Clock() const { return o_.clock != nullptr ? *o_.clock : lib::SystemClock(); }
  logging::Logger* log() const { return o_.logger; }

  // The body of a create or an update; false once replied to (no
  // database, a body that does not bind or fails a check).
  bool ReadPayload(Request& req, Response& res, apiSpecimenPayload& body) const {
    // The database is asked before the body is looked at, so while it is down even a malformed
    // body is answered 503.
    if (!Available(res)) return false;
    // bindJSON sends its own reply when it fails, so nothing may be added here.
    if (!bindJSON(req, res, body)) return false;
    if (std::string problem = PayloadProblem(body); !problem.empty()) {
      respondErrorObject(res, 400, problem);
      return false;
    }
    return true;
  }

  // Takes the body's fields into `s`, stamps and saves it, and replies with
  // it; a failed save is logged as `failure` and answered 500.
  void Save(Response& res, tDatabaseSpecimen& s, apiSpecimenPayload& body, bool isNew, const char* failure) {
    // The body is emptied by these moves and must not be read afterwards. The uuid and, for an
    // existing record, CreatedAt are not touched, which is how an update keeps both.
    s.Name = std::move(body.Name);
    s.Description = std::move(body.Description);
    s.Person = std::move(body.Person);
    s.Documents = std::move(body.Documents);
    s.Enabled = body.Enabled;
    s.UpdatedAt = Now();
    // Copied from UpdatedAt instead of asking the clock again, so a new record carries two equal
    // times.
    if (isNew) s.CreatedAt = s.UpdatedAt;
    if (auto st = SetSpecimen(*o_.db, s, Clock()); !st.ok()) {
      if (log()) log()->Error(failure, "error", st.error(), "uuid", s.UUID);
      return respondErrorObject(res, 500, "Failed to save specimen");
    }
    respondDataRecord(res, 200, s);
  }

  // Loads the whole records and shortens them to rows. With nothing stored the reply is an empty
  // array, because the optional passed on is always engaged.
  void List(Request&, Response& res) {
    if (!Available(res)) return;
    auto all = GetAllSpecimens(*o_.db);
    if (!all.ok()) {
      if (log()) log()->Error("Failed to load specimens", "error", all.error());
      return respondErrorObject(res, 500, "Failed to load specimens");
    }
    std::vector<apiSpecimenListItem> rows;
    for (const tDatabaseSpecimen& s : *all) rows.push_back(ListItemOf(s));
    respondList(res, std::optional(std::move(rows)));
  }

  void Detail(Request& req, Response& res) {
    if (!Available(res)) return;
    auto s = GetSpecimen(*o_.db, req.Param("uuid"));
    // A failed read of whatever kind is answered 404 and is not logged.
    if (!s.ok()) return respondErrorObject(res, 404, "Specimen not found");
    respondDataRecord(res, 200, *s);
  }

  void Create(Request& req, Response& res) {
    apiSpecimenPayload body;
    if (!ReadPayload(req, res, body)) return;
    FillDocumentUUIDs(body.Documents);
    tDatabaseSpecimen s;
    // The id is made here; one sent in the body has no field in the payload to land in.
    s.UUID = NewSpecimenUUID();
    Save(res, s, body, /*isNew=*/true, "Failed to save specimen");
  }

  void Update(Request& req, Response& res) {
    apiSpecimenPayload body;
    if (!ReadPayload(req, res, body)) return;
    // The body has been checked by now, so a bad body for an unknown uuid gets 400 and a good one
    // 404. Loading the stored record first is what carries its uuid and creation time into Save.
    auto stored = GetSpecimen(*o_.db, req.Param("uuid"));
    if (!stored.ok()) return respondErrorObject(res, 404, "Specimen not found");
    FillDocumentUUIDs(body.Documents);
    Save(res, *stored, body, /*isNew=*/false, "Failed to update specimen");
  }

  void Delete(Request& req, Response& res) {
    if (!Available(res)) return;
    const std::string uuid = req.Param("uuid");
    // Deleting an id that is no longer stored also succeeds, so repeating the request gives the
    // same 200.
    if (auto st = DeleteSpecimen(*o_.db, uuid); !st.ok()) {
      if (log()) log()->Error("Failed to delete specimen", "error", st.error(), "uuid", uuid);
      return respondErrorObject(res, 500, "Failed to delete specimen");
    }
    respondJSON(res, 200, APIResponse{.Status = "success", .Message = "Specimen successfully deleted"});
  }

  void Export(Request& req, Response& res) {
    const std::string uuid = req.Param("uuid");
    if (log()) log()->Infof("API-Specimen EXPORT requested for UUID: %s", uuid);
    if (!Available(res)) return;
    auto s = GetSpecimen(*o_.db, uuid);
    if (!s.ok()) return respondErrorObject(res, 404, "Specimen not found");
    // The current time goes in as the moment of export; it ends up in the file as "exported_at"
    // and does not change the record.
    auto text = SpecimenFileText(*s, Now());
    if (!text.ok()) return respondErrorObject(res, 500, "Failed to export specimen");
    res.SetHeader("Content-Type", kJSONContentType);
    setAttachmentFilenameHeader(req, res, s->Name + std::string(kSpecimenFileExtension),
                                "specimen-" + s->UUID + std::string(kSpecimenFileExtension));
    res.Write(200, kJSONContentType, std::move(*text));
  }

  // Takes a specimen file from the form field "file" and either overwrites the specimen of the
  // same name or adds a new one; both answer 201. The checks run from cheap to costly: size, file
  // name, content, then fields. Nothing is stored until they have all passed.
  void Import(Request& req, Response& res) {
    if (log()) log()->Info("API-Specimen IMPORT requested");
    if (!Available(res)) return;
    // Lowers a missing or larger limit to the import's own and leaves a smaller positive one in
    // force. It must come before the form is read, as that is when the body is consumed.
    if (req.BodyLimit() <= 0 || req.BodyLimit() > kSpecimenImportBodyLimit) req.SetBodyLimit(kSpecimenImportBodyLimit);
    auto form = req.MultipartFormData();
    // A bare pointer obtained from the form, so the form has to stay in scope until the content
    // has been read.
    const FormFile* file = form.ok() ? (*form)->File("file") : nullptr;
    // The oversized body is recognised by the end of the error's text. If that wording changes,
    // the case falls through to the 400 below.
    if (!form.ok() && lib::EndsWith(form.error().message(), "request body too large")) {
      if (log()) log()->Warnf("API-Specimen IMPORT upload exceeded limit: %v", form.error());
      return respondErrorObject(res, 413, kTooLarge);
    }
    if (file == nullptr) {
      // Two cases meet here: the form could not be read, or it was read and has no "file" part.
      // The second has no error of its own, so one is made for the log.
      const lib::Error err = form.ok() ? lib::Error("http: no such file") : form.error();
      if (log()) log()->Warnf("API-Specimen IMPORT file error: %v", err);
      return respondErrorObject(res, 400, "file was not uploaded");
    }
    if (file->size == 0) return respondErrorObject(res, 400, "file is empty");
    // The body limit leaves 512 KiB for the form around the file. A file of 10485761 bytes
    // therefore still arrives and is refused here with 400, whereas a body above 11010048 bytes
    // ends in the 413 above.
    if (file->size > kSpecimenFileLimit) {
      if (log()) log()->Warnf("API-Specimen IMPORT too large: %d bytes (limit %d)", file->size, kSpecimenFileLimit);
      return respondErrorObject(res, 400, kTooLarge);
    }
    if (log()) log()->Infof("API-Specimen IMPORT file: %s, size: %d bytes", file->filename, file->size);
    // The name is lower-cased first, so "Eva.KSTSPECIMEN" is accepted.
    if (!lib::EndsWith(lib::AsciiLower(file->filename), kSpecimenFileExtension))
      return respondErrorObject(res, 400, "invalid file format, expected .kstspecimen");
    auto content = file->ReadAll();
    if (!content.ok()) {
      if (log()) log()->Errorf("API-Specimen IMPORT read error: %v", content.error());
      return respondErrorObject(res, 500, "failed to read file");
    }
    if (static_cast<std::int64_t>(content->size()) > kSpecimenFileLimit) {
      if (log()) log()->Warnf("API-Specimen IMPORT exceeded limit after read: %d bytes", kSpecimenFileLimit + 1);
      return respondErrorObject(res, 400, kTooLarge);
    }
    auto parsed = ParseSpecimenFile(*content);
    if (!parsed.ok()) {
      if (log()) log()->Warn("Specimen import parse error", "error", parsed.error());
      return respondErrorObject(res, 400, "Error parsing import file");
    }
    SpecimenFile& f = *parsed;
    // Checked before the fields, so a file of another version is told about its version and not
    // about fields it may lack.
    if (f.Version != kSpecimenFileVersion)
      return respondErrorObject(res, 400, lib::Sprintf("unsupported format version: %s", f.Version));
    const std::string name(lib::TrimSpace(f.Name));
    if (name.empty()) return respondErrorObject(res, 400, "specimen name is required");
    // Trimming serves the test here: a first name of blanks is refused, but the names are stored
    // as the file has them.
    if (lib::TrimSpace(f.Person.FirstName).empty() || lib::TrimSpace(f.Person.LastName).empty())
      return respondErrorObject(res, 400, "first and last name are required");
    if (lib::TrimSpace(f.Person.DateOfBirth).empty()) return respondErrorObject(res, 400, "date of birth is required");
    if (std::string problem = DateProblem(f.Person, f.Documents); !problem.empty())
      return respondErrorObject(res, 400, problem);

    auto all = GetAllSpecimens(*o_.db);
    if (!all.ok()) {
      if (log()) log()->Errorf("API-Specimen IMPORT error loading specimens: %v", all.error());
      return respondErrorObject(res, 500, "failed to load specimens");
    }
    std::optional<tDatabaseSpecimen> existing;
    for (const tDatabaseSpecimen& s : *all) {
      // Compares without regard to letter case and with the untrimmed name of the file: "EVA"
      // finds "Eva", while "Eva " does not and becomes a new record, stored under its trimmed
      // name.
      if (!lib::EqualFoldUnicode(s.Name, f.Name)) continue;
      if (auto again = GetSpecimen(*o_.db, s.UUID); again.ok()) existing = std::move(*again);
      // The first specimen with a matching name decides; later ones of the same name are left
      // alone.
      break;
    }
    FillDocumentUUIDs(f.Documents);
    tDatabaseSpecimen s;
    if (existing) {
      // Starting from the stored record keeps its uuid and creation time; the fields of the file
      // replace the rest below.
      s = std::move(*existing);
    } else {
      s.UUID = NewSpecimenUUID();
    }
    s.Name = name;
    s.Description = std::string(lib::TrimSpace(f.Description));
    s.Person = std::move(f.Person);
    s.Documents = std::move(f.Documents);
    s.Enabled = f.Enabled;
    s.UpdatedAt = Now();
    // Moving the value out above does not disengage the optional, so this still tells an
    // overwritten record from a new one.
    if (!existing) s.CreatedAt = s.UpdatedAt;
    if (auto st = SetSpecimen(*o_.db, s, Clock()); !st.ok()) {
      if (log()) log()->Errorf("API-Specimen IMPORT save error: %v", st.error());
      return respondErrorObject(res, 500, "failed to save specimen");
    }
    if (log()) log()->Infof("API-Specimen IMPORT success: %s (UUID: %s)", s.Name, s.UUID);
    respondDataRecord(res, 201, s);
  }

  void Generate(Request& req, Response& res) {
    if (!Available(res)) return;
    apiSpecimenGeneratePayload body;
    if (!bindJSON(req, res, body)) return;
    if (body.Nationality.empty()) return respondErrorObject(res, 400, "Nationality is required");
    // Exact capitals are needed: "m" and "Male" are both refused.
    if (body.Sex != "M" && body.Sex != "F") return respondErrorObject(res, 400, "Invalid gender (M/F)");
    if (body.Age < 1 || body.Age > 120) return respondErrorObject(res, 400, "Invalid age (1-120)");
    SpecimenRequestFlags docs{.czEdoklady = body.CzEdoklady, .citizenCard = body.CitizenCard,
                              .passport = body.Passport};
    // The cast loses nothing, since the age is known to lie between 1 and 120. The generator
    // supplies the whole record, uuid included, and Generate saves it unchanged.
    tDatabaseSpecimen s = generateRandomSpecimen(body.Nationality, body.Sex, static_cast<int>(body.Age), docs,
                                                 o_.dataDir, Clock());
    if (auto st = SetSpecimen(*o_.db, s, Clock()); !st.ok()) {
      if (log()) log()->Error("Failed to save generated specimen", "error", st.error(), "uuid", s.UUID);
      return respondErrorObject(res, 500, "Failed to save specimen");
    }
    respondDataRecord(res, 200, s);
  }

  // The PNG files of a picture folder in file-name order (names compared
  // lower-cased); a file that cannot be read is skipped.
  void Faces(Request&, Response& res) {
    const std::string dir = lib::JoinPath({o_.dataDir, "faces"});
    auto entries = ListPictureFolder(dir);
    // A folder that does not exist counts as having no pictures; other listing errors are logged
    // and answered 500. The database is not consulted in this handler.
    if (!entries.ok() && lib::Is(entries.error(), lib::ErrNotExist()))
      return respondList(res, std::optional(std::vector<FaceImage>{}));
    if (!entries.ok()) {
      if (log()) log()->Error("Failed to load photos list", "error", entries.error(), "dir", dir);
      return respondErrorObject(res, 500, "Failed to load photos list");
    }
    std::vector<FaceImage> list = ReadPNGs(dir, *entries, [this](const std::string& name, const std::string& path,
                                                                 const lib::Error& err) {
      (void)path;
      if (log()) log()->Warnf("Failed to load file %s: %v", name, err);
    });
    respondList(res, std::optional(std::move(list)));
  }

  void Signatures(Request&, Response& res) {
    const std::string dir = lib::JoinPath({o_.dataDir, "signatures"});
    auto entries = ListPictureFolder(dir);
    // Unlike for the faces, any listing error gives an empty array here, without a log line.
    if (!entries.ok()) return respondList(res, std::optional(std::vector<FaceImage>{}));
    std::vector<FaceImage> list = ReadPNGs(dir, *entries, [this](const std::string&, const std::string& path,
                                                                 const lib::Error& err) {
      if (log()) log()->Errorf("apiSpecimenSignaturesGET: cannot load file %s: %v", path, err);
    });
    // A folder without PNG files answers null.
    respondList(res, list.empty() ? std::nullopt : std::optional(std::move(list)));
  }

 private:
  using ReadFailed = std::function<void(const std::string& name, const std::string& path, const lib::Error&)>;
  // Reads the PNG files among the entries and keeps their order, so the sorting is up to the
  // listing. A file that cannot be read is handed to the callback and left out, which lets each
  // route word its own log line.
  static std::vector<FaceImage> ReadPNGs(const std::string& dir, const std::vector<PictureFolderEntry>& entries,
                                         const ReadFailed& failed) {
    std::vector<FaceImage> out;
    for (const PictureFolderEntry& e : entries) {
      // The extension decides, in either letter case: "t.PNG" is taken, "s.jpg" is not, and a
      // folder called "sub.png" is passed over before anything tries to read it.
      if (e.IsFolder || !lib::EndsWith(lib::AsciiLower(e.Name), ".png")) continue;
      const std::string path = lib::JoinPath({dir, e.Name});
      auto data = lib::ReadFile(path);
      if (!data.ok()) {
        failed(e.Name, path, data.error());
        continue;
      }
      out.push_back(FaceImage{e.Name, PNGDataURL(*data)});
    }
    return out;
  }

  SpecimenRoutesOptions o_;
};

}  // namespace

// Builds the handlers around one object. Each closure holds a shared pointer to it, so the object
// lives as long as the last handler that was kept, and the caller has nothing to store.
std::vector<std::pair<std::string, HandlerFunc>> SpecimenHandlers(SpecimenRoutesOptions opts) {
  auto r = std::make_shared<SpecimenRoutes>(std::move(opts));
  using Method = void (SpecimenRoutes::*)(Request&, Response&);
  // The names must match those of the route table, since that is how a handler is found. A new
  // route needs a line here besides its method.
  const std::pair<const char*, Method> table[] = {
      {"apiSpecimenListGET", &SpecimenRoutes::List},
      {"apiSpecimenDetailGET", &SpecimenRoutes::Detail},
      {"apiSpecimenPOST", &SpecimenRoutes::Create},
      {"apiSpecimenPUT", &SpecimenRoutes::Update},
      {"apiSpecimenDELETE", &SpecimenRoutes::Delete},
      {"apiSpecimenExportGET", &SpecimenRoutes::Export},
      {"apiSpecimenImportPOST", &SpecimenRoutes::Import},
      {"apiSpecimenGeneratePOST", &SpecimenRoutes::Generate},
      {"apiSpecimenFacesGET", &SpecimenRoutes::Faces},
      {"apiSpecimenSignaturesGET", &SpecimenRoutes::Signatures},
  };
  std::vector<std::pair<std::string, HandlerFunc>> out;
  for (const auto& entry : table) {
    Method method = entry.second;
    // The method pointer is captured by value, because the table is gone once this function
    // returns.
    out.emplace_back(entry.first, [r, method](Request& req, Response& res) { ((*r).*method)(req, res); });
  }
  return out;
}

}  // namespace kestova::server
