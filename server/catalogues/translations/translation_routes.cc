/*
 * Answers the HTTP requests that list, show, create, change, delete, export and import translation
 * tables. The handlers are const methods of one shared TranslationRoutes object, which holds
 * nothing but its options, so no request leaves state behind for the next except in the database.
 * A handler checks its input first, then reads or stores, then replies; helpers that return false
 * or nothing have already sent the reply, so the handler must just return. Names act as a second
 * key beside the UUID: Create and Import go through MergeByName, and Update has a merge of its
 * own, so content sent under a name already in use goes to the table that has it.
 */
#include "server/catalogues/translations/translation_routes.h"

#include <functional>
#include <memory>
#include <optional>

#include "lib/json.h"
#include "lib/record.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/catalogues/translations/translation_files.h"
#include "server/catalogues/translations/translations.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/member_handlers.h"
#include "server/core/http/router/upload.h"

namespace kestova::server {
namespace {

constexpr std::string_view kWhat = "Translation table";

std::string Trimmed(std::string_view s) { return std::string(lib::TrimSpace(s)); }

// One line of the list.
struct TranslationSummary {
  // List fills these fields by position, so a new order here must be followed there. Swapping two
  // of the strings would still compile and send them under the wrong keys.
  std::string UUID;
  std::string Name;
  std::string Description;
  // Only the number of entries is sent in the list; Detail sends the entries themselves.
  std::int64_t EntryCount = 0;
  lib::Time CreatedAt;
  lib::Time UpdatedAt;
  static const lib::RecordInfo& Describe() {
    using Self = TranslationSummary;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("TranslationSummary")
                                            .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                            .KESTOVA_FIELD(Name, "name", kAlways)
                                            .KESTOVA_FIELD(Description, "description", kAlways)
                                            .KESTOVA_FIELD(EntryCount, "entryCount", kAlways)
                                            .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                            .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
                                            .Build();
    return info;
  }
};

// {"status": "success", "data": {key: what `write` writes}}: the success
// form of APIResponse around described records, whose keys keep their order.
void ReplyData(Response& res, std::string_view key, const std::function<void(json::Writer&)>& write) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("status");
  w.String("success");
  w.Key("data");
  w.BeginObject();
  w.Key(key);
  // The callback must write exactly one value, the one belonging to the key above; writing none or
  // two would break the JSON. For "table" the result is
  // {"status":"success","data":{"table":{...}}}.
  write(w);
  w.EndObject();
  w.EndObject();
  res.JSONText(200, std::move(out));
}

void ReplyTable(Response& res, const TranslationTable& t) {
  ReplyData(res, "table", [&t](json::Writer& w) { lib::WriteJSON(t, w); });
}

// false after replying 400 with the table's problems.
bool Validated(Response& res, const TranslationTable& t) {
  std::vector<ValidationError> errors = validateTranslationTable(t);
  if (errors.empty()) return true;
  auto text = lib::ToJSON(ValidationErrors{std::move(errors)});
  // If the problems cannot be turned into JSON, the client still gets the 400, with an empty list.
  res.JSONText(400, text.ok() ? std::move(*text) : std::string(R"({"errors":[]})"));
  return false;
}

// The first table other than `except` whose name equals `name` ignoring case.
const TranslationTable* FindByName(const std::vector<TranslationTable>& tables, std::string_view name,
                                   std::string_view except = {}) {
  // Only the stored name is trimmed here, so callers must pass `name` already trimmed: a stored "
  // Colors " then matches "colors". The result points into `tables` and is valid only while that
  // vector lives unchanged.
  for (const TranslationTable& t : tables) {
    if (t.UUID != except && lib::EqualFoldUnicode(lib::TrimSpace(t.Name), name)) return &t;
  }
  return nullptr;
}

// Holds the seven route handlers and the helpers they share. The db option must be set, because
// handlers dereference it without a check. A null logger turns logging off, and a null clock means
// the system clock.
class TranslationRoutes {
 public:
  explicit TranslationRoutes(TranslationRoutesOptions o) : o_(std::move(o)) {}

  const lib::Clock& clock() const { return o_.clock != nullptr ? *o_.clock : lib::SystemClock(); }
  logging::Logger* log() const { return o_.logger; }

  void List(Request& req, Response& res) const {
    auto tables = TranslationTableList(*o_.db, log());
    if (!tables.ok()) {
      if (log() != nullptr) log()->Errorf("API-Translations LIST error: %v", tables.error());
      return respondInternalError(req, res, tables.error());
    }
    // The callback refers to `tables` by reference, which holds because ReplyData runs it before
    // returning.
    ReplyData(res, "tables", [&](json::Writer& w) {
      w.BeginArray();
      for (const TranslationTable& t : *tables) {
        lib::WriteJSON(TranslationSummary{t.UUID, t.Name, t.Description, static_cast<std::int64_t>(t.Entries.size()),
                                          t.CreatedAt, t.UpdatedAt},
                       w);
      }
      w.EndArray();
    });
  }

  void Detail(Request& req, Response& res) const {
    std::string uuid;
    // Fills uuid, or sends the error reply itself and returns false.
    if (!validateUUIDParam(req, res, "uuid", uuid)) return;
    auto t = TranslationTableGet(*o_.db, uuid);
    // Any failed read is answered as not found; the error itself goes to the log only.
    if (!t.ok()) {
      if (log() != nullptr) log()->Errorf("API-Translation GET error: %v", t.error());
      return respondNotFound(req, res, kWhat);
    }
    ReplyTable(res, *t);
  }

  // Stores `sent` under the table of the same name, or as a new table;
  // `logPrefix` names the route in the log. Replies on failure.
  std::optional<TranslationTable> MergeByName(Request& req, Response& res, TranslationTable sent,
                                              std::string_view logPrefix, bool keepNewNames) const {
    // The name alone decides where the content goes: a UUID or creation time in `sent` is ignored.
    // If "Colors" is stored and " colors " is sent, the stored table keeps its UUID and CreatedAt,
    // is renamed "colors" and has its entries replaced as a whole, not joined one by one.
    auto tables = TranslationTableList(*o_.db, log());
    if (!tables.ok()) {
      if (log() != nullptr) log()->Errorf("%s error loading tables: %v", logPrefix, tables.error());
      respondInternalError(req, res, tables.error());
      return std::nullopt;
    }
    TranslationTable t;
    // Taken once, so that a new table starts with equal CreatedAt and UpdatedAt.
    const lib::Time now = clock().Now();
    if (const TranslationTable* same = FindByName(*tables, lib::TrimSpace(sent.Name))) {
      auto stored = TranslationTableGet(*o_.db, same->UUID);
      if (!stored.ok()) {
        respondInternalError(req, res, stored.error());
        return std::nullopt;
      }
      // Starting from the stored record keeps its UUID and CreatedAt; name, description, entries
      // and UpdatedAt are overwritten.
      t = std::move(*stored);
      t.Name = Trimmed(sent.Name);
      t.Description = Trimmed(sent.Description);
    } else {
      auto uuid = lib::generateUUID();
      if (!uuid.ok()) {
        respondInternalError(req, res, uuid.error());
        return std::nullopt;
      }
      t.UUID = std::move(*uuid);
      // With keepNewNames a new table keeps the spaces around its name as sent. Later lookups
      // still find it, since FindByName trims stored names.
      t.Name = keepNewNames ? sent.Name : Trimmed(sent.Name);
      t.Description = keepNewNames ? sent.Description : Trimmed(sent.Description);
      t.CreatedAt = now;
    }
    t.Entries = std::move(sent.Entries);
    t.UpdatedAt = now;
    if (auto st = TranslationTableSave(*o_.db, t); !st.ok()) {
      if (log() != nullptr) log()->Errorf("%s save error: %v", logPrefix, st.error());
      respondInternalError(req, res, st.error());
      return std::nullopt;
    }
    return t;
  }

  void Create(Request& req, Response& res) const {
    TranslationTable sent;
    // bindJSON replies by itself when the body cannot be read, as Validated does below for a body
    // that breaks the table rules.
    if (!bindJSON(req, res, sent)) return;
    if (!Validated(res, sent)) return;
    // A name already in use updates that table instead of failing, and the reply then carries the
    // existing UUID.
    auto t = MergeByName(req, res, std::move(sent), "API-Translation POST", /*keepNewNames=*/false);
    if (!t) return;
    if (log() != nullptr) log()->Infof("API-Translation created: %s (UUID: %s)", t->Name, t->UUID);
    ReplyTable(res, *t);
  }

  // Changes the table named in the path, unless another table already has the sent name. Say the
  // path names A and the sent name belongs to B: B takes the content, A is removed, and the reply
  // shows B's UUID, which the client must use from then on.
  void Update(Request& req, Response& res) const {
    std::string uuid;
    if (!validateUUIDParam(req, res, "uuid", uuid)) return;
    TranslationTable sent;
    if (!bindJSON(req, res, sent)) return;
    // Read before the content is validated, so an unknown uuid gives 404 even if the sent table
    // has problems.
    auto current = TranslationTableGet(*o_.db, uuid);
    if (!current.ok()) return respondNotFound(req, res, kWhat);
    if (!Validated(res, sent)) return;
    auto tables = TranslationTableList(*o_.db, log());
    if (!tables.ok()) {
      if (log() != nullptr) log()->Errorf("API-Translation PUT error loading tables: %v", tables.error());
      return respondInternalError(req, res, tables.error());
    }
    TranslationTable t = std::move(*current);
    std::string replaced;  // the path's table, removed by a merge
    // Passing uuid as the exception keeps a table that is saved under its own name from matching
    // itself.
    if (const TranslationTable* other = FindByName(*tables, lib::TrimSpace(sent.Name), uuid)) {
      if (auto read = TranslationTableGet(*o_.db, other->UUID); read.ok()) {
        // From here on t has the other table's UUID and CreatedAt, and `replaced` remembers the
        // path's table for the save below.
        t = std::move(*read);
        replaced = uuid;
      }
    }
    t.Name = Trimmed(sent.Name);
    t.Description = Trimmed(sent.Description);
    t.Entries = std::move(sent.Entries);
    t.UpdatedAt = clock().Now();
    // An empty `replaced` means no merge took place and a plain save is enough. Otherwise the old
    // uuid and the surviving table go to the database in one call.
    lib::Status st = replaced.empty() ? TranslationTableSave(*o_.db, t) : TranslationTableReplace(*o_.db, replaced, t);
    if (!st.ok()) {
      if (log() != nullptr) log()->Errorf("API-Translation PUT save error: %v", st.error());
      return respondInternalError(req, res, st.error());
    }
    if (log() != nullptr) log()->Infof("API-Translation updated: %s (UUID: %s)", t.Name, t.UUID);
    ReplyTable(res, t);
  }

  void Delete(Request& req, Response& res) const {
    std::string uuid;
    if (!validateUUIDParam(req, res, "uuid", uuid)) return;
    // Read first to answer 404 for an unknown table, and to have its name for the log line once it
    // is gone.
    auto t = TranslationTableGet(*o_.db, uuid);
    if (!t.ok()) return respondNotFound(req, res, kWhat);
    if (auto st = TranslationTableDelete(*o_.db, uuid); !st.ok()) {
      if (log() != nullptr) log()->Errorf("API-Translation DELETE error: %v", st.error());
      return respondInternalError(req, res, st.error());
    }
    if (log() != nullptr) log()->Infof("API-Translation deleted: %s (UUID: %s)", t->Name, t->UUID);
    respondJSON(res, 200, APIResponse{.Status = "success", .Message = "translation table has been deleted"});
  }

  static std::optional<TranslationFileFormat> FormatOf(const Request& req) {
    // Without a format parameter JSON is used. Other texts must match exactly, so "CSV" gives no
    // format and the caller replies 400.
    return TranslationFileFormatOf(req.Query("format").value_or("json"));
  }

  void Export(Request& req, Response& res) const {
    std::string uuid;
    if (!validateUUIDParam(req, res, "uuid", uuid)) return;
    const auto format = FormatOf(req);
    if (!format) return respondBadRequest(req, res, "invalid export format (allowed: csv, json, yaml)");
    auto t = TranslationTableGet(*o_.db, uuid);
    if (!t.ok()) return respondNotFound(req, res, kWhat);
    // The text is made before the header and body are set, so a failure can still be answered as a
    // plain error.
    auto body = ExportTranslationFile(*t, *format);
    if (!body.ok()) return respondInternalError(req, res, body.error());
    // Whatever is neither CSV nor JSON counts as YAML here and in the type below, so a new format
    // needs a branch in both.
    const char* ext = *format == TranslationFileFormat::kCSV ? "csv" : *format == TranslationFileFormat::kJSON ? "json" : "yaml";
    const char* type = *format == TranslationFileFormat::kCSV    ? "text/csv; charset=utf-8"
                       : *format == TranslationFileFormat::kJSON ? "application/json; charset=utf-8"
                                                                 : "application/x-yaml; charset=utf-8";
    // A table named "Colors" exported as CSV gives "Colors.csv" and, as the second name,
    // "translation-", its UUID and ".csv".
    setAttachmentFilenameHeader(req, res, t->Name + "." + ext, "translation-" + t->UUID + "." + ext);
    res.Write(200, type, std::move(*body));
  }

  void Import(Request& req, Response& res) const {
    // The format comes from the query alone; the name of the uploaded file plays no part.
    const auto format = FormatOf(req);
    if (!format) return respondBadRequest(req, res, "invalid import format (allowed: csv, json, yaml)");
    // Handed to readImportUpload so that it can report its own failures: a status of 500 or more
    // becomes an internal error, a lower one a JSON error with that status. An empty result
    // therefore means the reply is already sent.
    auto reply = [&](int status, std::string_view text) {
      if (status >= 500) return respondInternalError(req, res, lib::Error(std::string(text)));
      respondJSON(res, status, APIResponse{.Status = "error", .Error = std::string(text)});
    };
    auto upload = readImportUpload(req, "API-Translation IMPORT", reply, {.readFailed = "file could not be read"});
    if (!upload) return;
    auto parsed = ParseTranslationFile(upload->content, *format);
    if (!parsed.ok()) {
      if (log() != nullptr) log()->Warnf("API-Translation IMPORT parse error: %v", parsed.error());
      // The client gets this general text; the parser's own message goes to the log.
      return respondBadRequest(req, res, "error parsing file");
    }
    // The parsers let empty names and entry lists through, so this check decides whether such a
    // table may be stored.
    if (!Validated(res, *parsed)) return;
    auto t = MergeByName(req, res, std::move(*parsed), "API-Translation IMPORT", /*keepNewNames=*/true);
    if (!t) return;
    if (log() != nullptr) {
      log()->Infof("API-Translation imported: %s (UUID: %s), entries: %d", t->Name, t->UUID, t->Entries.size());
    }
    ReplyTable(res, *t);
  }

 private:
  TranslationRoutesOptions o_;
};

}  // namespace

std::vector<std::pair<std::string, HandlerFunc>> TranslationHandlers(TranslationRoutesOptions opts) {
  // The shared object is const, so a handler listed here must be a const method. The options are
  // moved in once and then serve all the routes.
  return MemberHandlers(std::make_shared<const TranslationRoutes>(std::move(opts)),
                        {
                            {"apiTranslationListGET", &TranslationRoutes::List},
                            {"apiTranslationDetailGET", &TranslationRoutes::Detail},
                            {"apiTranslationPOST", &TranslationRoutes::Create},
                            {"apiTranslationPUT", &TranslationRoutes::Update},
                            {"apiTranslationDELETE", &TranslationRoutes::Delete},
                            {"apiTranslationExportGET", &TranslationRoutes::Export},
                            {"apiTranslationImportPOST", &TranslationRoutes::Import},
                        });
}

}  // namespace kestova::server
