/*
 * Streams a gzip CSV of addresses into a database without unpacking it to disk first. GzipReader
 * inflates chunks on demand, the CSV reader pulls from it, findColumnIndices turns the header into
 * positions, and rowToAddress maps the records after it for the batch inserter. A malformed record
 * is skipped, while a failing stream, a failed insert or a cancelled context rolls the inserter
 * back. New hands ParseAndImport to the shared published source, which runs it as its import step.
 */
#include "server/addressdb/sources/france/france.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "csv/csv.h"
#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/publisher.h"

namespace kestova::addressdb::france {

namespace {

constexpr int kBatchSize = 100'000;
// Counted in inserted records, not in rows read.
constexpr std::int64_t kProgressEvery = 100'000;
constexpr std::size_t kInputChunk = 64 * 1024;
// What the CSV reader is handed at a time.
constexpr std::size_t kCSVBuffer = 4 * 1024;

const lib::Error& ErrUnexpectedEOF() {
  static const lib::Error err("unexpected EOF");
  return err;
}

// A gzip file read as one decompressed stream; concatenated members are
// read one after the other.
class GzipReader {
 public:
  // Open can return early with the file open but inflate not yet set up, or with neither, so each
  // is released only if it was acquired.
  ~GzipReader() {
    if (started_) inflateEnd(&z_);
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would close the same file and free the same zlib state twice.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Errors: "failed to open file: %w", "failed to create gzip reader: %w".
  static lib::Result<std::unique_ptr<GzipReader>> Open(const std::string& path) {
    std::unique_ptr<GzipReader> r(new GzipReader());
    r->file_ = std::fopen(path.c_str(), "rb");
    if (r->file_ == nullptr) {
      return lib::Errorf("failed to open file: %w", lib::Error(lib::Sprintf("open %s: %s", path, std::strerror(errno))));
    }
    if (lib::Status st = r->Fill(); !st.ok()) return lib::Errorf("failed to create gzip reader: %w", st.error());
    // The fixed part of a member's header.
    while (r->avail() < 10 && !r->eof_) {
      if (lib::Status st = r->Fill(); !st.ok()) return lib::Errorf("failed to create gzip reader: %w", st.error());
    }
    // Ten bytes is the shortest gzip header, so an empty or tiny file ends here.
    if (r->avail() < 10) return lib::Errorf("failed to create gzip reader: %w", ErrUnexpectedEOF());
    // The header is only peeked at: pos_ does not move, because inflate has to parse the same
    // bytes itself.
    const auto* p = reinterpret_cast<const unsigned char*>(r->in_.data() + r->pos_);
    if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) {
      return lib::Errorf("failed to create gzip reader: %w", lib::Error("invalid gzip header"));
    }
    // Adding 16 to the window bits makes zlib expect the gzip wrapper and check its trailer.
    if (inflateInit2(&r->z_, 16 + MAX_WBITS) != Z_OK) {
      return lib::Errorf("failed to create gzip reader: %w", lib::Error("zlib initialisation failed"));
    }
    r->started_ = true;
    return r;
  }

  // Up to `n` decompressed bytes; 0 at the end.
  lib::Result<std::size_t> Read(char* buf, std::size_t n) {
    if (failed_) return *failed_;
    if (done_ || n == 0) return std::size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(n);
    // Loops until at least one byte has come out, since a return of 0 means the end of the data.
    // Input that yields no output yet, such as a header, must not look like the end.
    while (z_.avail_out == n) {
      if (avail() == 0) {
        // The file ran out inside a member, before its trailer was complete.
        if (eof_) return Fail(ErrUnexpectedEOF());
        if (lib::Status st = Fill(); !st.ok()) return Fail(st.error());
        continue;
      }
      // Set again on every pass because Fill may move or reallocate the buffer.
      z_.next_in = reinterpret_cast<Bytef*>(in_.data() + pos_);
      z_.avail_in = static_cast<uInt>(avail());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // avail_in was set to all the unread bytes, so what inflate left marks the new position:
      // with len_ 100 and 30 left over, pos_ becomes 70.
      pos_ = len_ - z_.avail_in;
      if (rc == Z_STREAM_END) {
        // Another member may follow.
        while (avail() == 0 && !eof_) {
          if (lib::Status st = Fill(); !st.ok()) return Fail(st.error());
        }
        if (avail() == 0) {
          // Bytes produced in this same call are still returned below; the next call then gives 0.
          done_ = true;
          break;
        }
        // Readies inflate for the next member's header. Trailing bytes that are no gzip member
        // therefore fail the read.
        inflateReset(&z_);
        continue;
      }
      // Z_BUF_ERROR only says that inflate could make no progress; the next pass brings more
      // input.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(lib::Error(lib::Sprintf("gzip: %s", z_.msg != nullptr ? z_.msg : "invalid data")));
      }
    }
    return n - z_.avail_out;
  }

 private:
  GzipReader() = default;
  std::size_t avail() const { return len_ - pos_; }
  // Appends more of the file after what is still unread.
  lib::Status Fill() {
    // Moves the unread tail to the front, so the buffer does not grow with the file.
    if (pos_ > 0) {
      std::memmove(in_.data(), in_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (in_.size() < len_ + kInputChunk) in_.resize(len_ + kInputChunk);
    const std::size_t got = std::fread(in_.data() + len_, 1, kInputChunk, file_);
    // A short read is either an error or the end. A file of exactly 64 KB fills the first read,
    // and only the next one, which gets 0 bytes, sets eof_.
    if (got < kInputChunk) {
      if (std::ferror(file_) != 0) return lib::Error(lib::Sprintf("read: %s", std::strerror(errno)));
      eof_ = true;
    }
    len_ += got;
    return {};
  }
  // Keeps the error so that later Reads repeat it instead of running inflate on a broken stream.
  lib::Result<std::size_t> Fail(lib::Error err) {
    failed_ = err;
    return err;
  }

  std::FILE* file_ = nullptr;
  z_stream z_{};
  bool started_ = false;
  std::string in_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::optional<lib::Error> failed_;
};

// Turns the region lists into a map from department to region. The regions are views of string
// literals, so they outlive the temporary vector, and std::less<> lets find take a string_view
// without building a string.
const std::map<std::string, std::string_view, std::less<>>& Departments() {
  static const auto* table = [] {
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> regions = {
        {"Auvergne-Rhône-Alpes", {"01", "03", "07", "15", "26", "38", "42", "43", "63", "69", "73", "74"}},
        {"Bourgogne-Franche-Comté", {"21", "25", "39", "58", "70", "71", "89", "90"}},
        {"Bretagne", {"22", "29", "35", "56"}},
        {"Centre-Val de Loire", {"18", "28", "36", "37", "41", "45"}},
        {"Corse", {"2A", "2B"}},
        {"Grand Est", {"08", "10", "51", "52", "54", "55", "57", "67", "68", "88"}},
        {"Hauts-de-France", {"02", "59", "60", "62", "80"}},
        {"Île-de-France", {"75", "77", "78", "91", "92", "93", "94", "95"}},
        {"Normandie", {"14", "27", "50", "61", "76"}},
        {"Nouvelle-Aquitaine", {"16", "17", "19", "23", "24", "33", "40", "47", "64", "79", "86", "87"}},
        {"Occitanie", {"09", "11", "12", "30", "31", "32", "34", "46", "48", "65", "66", "81", "82"}},
        {"Pays de la Loire", {"44", "49", "53", "72", "85"}},
        {"Provence-Alpes-Côte d'Azur", {"04", "05", "06", "13", "83", "84"}},
        {"Outre-mer", {"97"}},
    };
    auto* t = new std::map<std::string, std::string_view, std::less<>>();
    for (const auto& [region, codes] : regions) {
      for (std::string_view c : codes) t->emplace(std::string(c), region);
    }
    return t;
  }();
  return *table;
}

// Lowers ASCII letters only; the bytes of accented UTF-8 letters pass unchanged.
std::string LowerTrimmed(std::string_view s) {
  std::string out(lib::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

source::SourceConfig Config() {
  return {.ID = "france",
          .Name = "Base Adresse Nationale",
          .Country = "FRA",
          .Description = "Base Adresse Nationale (BAN) - adresse.data.gouv.fr",
          .DefaultAutoUpdateInterval = 24};
}

std::string_view getDepartmentRegion(std::string_view code) {
  const auto& t = Departments();
  auto it = t.find(code);
  return it == t.end() ? std::string_view() : it->second;
}

Columns findColumnIndices(const std::vector<std::string>& header) {
  Columns c;
  // Pairs each header name with the member that takes its position. A missing column is no error
  // here: it stays -1 and getField then gives "".
  const std::pair<std::string_view, int Columns::*> names[] = {
      {"id", &Columns::ID},           {"numero", &Columns::Numero},         {"rep", &Columns::Rep},
      {"nom_voie", &Columns::NomVoie}, {"code_postal", &Columns::CodePostal}, {"code_insee", &Columns::CodeInsee},
      {"nom_commune", &Columns::NomCommune},
  };
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string name = LowerTrimmed(header[i]);
    for (const auto& [want, field] : names) {
      if (name == want) c.*field = static_cast<int>(i);
    }
  }
  return c;
}

std::string getField(const std::vector<std::string>& record, int pos) {
  if (pos < 0 || static_cast<std::size_t>(pos) >= record.size()) return "";
  return std::string(lib::TrimSpace(record[static_cast<std::size_t>(pos)]));
}

std::optional<Address> rowToAddress(const std::vector<std::string>& record, const Columns& cols,
                                    const lib::Time& importedAt) {
  Address a;
  a.Municipality = getField(record, cols.NomCommune);
  // The caller skips such a row without counting it.
  if (a.Municipality.empty()) return std::nullopt;
  const std::string insee = getField(record, cols.CodeInsee);
  // The first two characters of the INSEE code name the department: "2A004" gives "2A" and so
  // Corse, "97411" gives "97" and so Outre-mer. An unlisted department leaves the region empty but
  // keeps the address.
  if (insee.size() >= 2) a.Region = std::string(getDepartmentRegion(std::string_view(insee).substr(0, 2)));
  a.Street = getField(record, cols.NomVoie);
  std::string house = getField(record, cols.Numero);
  const std::string rep = getField(record, cols.Rep);
  // With no number, "bis" becomes " bis", and CleanHouseNumber gets that leading space too.
  if (!rep.empty()) house += " " + rep;
  a.HouseNumber = house.empty() ? house : CleanHouseNumber(house);
  const std::string postal = getField(record, cols.CodePostal);
  a.PostalCode = postal.empty() ? postal : NormalizePostalCode(postal);
  a.SearchStreet = NormalizeForSearch(a.Street);
  a.SearchCity = NormalizeCity(a.Municipality);
  // Built from the cleaned house number and postal code, so those two must be set before this.
  a.SearchFull = BuildSearchFull(a.Street, a.HouseNumber, "", a.Municipality, a.PostalCode);
  a.SourceID = getField(record, cols.ID);
  a.ImportedAt = importedAt;
  return a;
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  // Owns the reader that the lambda below holds by raw pointer, so it must stay declared before
  // the CSV reader and outlive it.
  auto gz = GzipReader::Open(path);
  if (!gz.ok()) return gz.error();
  csv::Reader reader(
      [in = gz->get()](char* buf, std::size_t n) { return in->Read(buf, std::min(n, kCSVBuffer)); },
      {.Separator = ';', .TrimLeadingSpace = true});
  std::vector<std::string> rec;
  // The header is the first record the reader takes whole.
  for (;;) {
    auto more = reader.Next(rec);
    if (more.ok() && *more) break;
    if (more.ok()) return lib::Errorf("failed to read CSV header: %w", ErrUnexpectedEOF());
    return lib::Errorf("failed to read CSV header: %w", more.error());
  }
  // Only positions are kept, so rec can be reused for the rows.
  const Columns cols = findColumnIndices(rec);

  // Created after the header has been read, so the failures above have nothing to roll back.
  auto ins = NewBatchInserter(db, kBatchSize);
  if (!ins.ok()) return lib::Errorf("failed to create batch inserter: %w", ins.error());
  // Taken once, so all the rows of one import carry the same time.
  const lib::Time importedAt = lib::SystemClock().Now();
  std::int64_t count = 0;
  // Import progress runs from 5 to 95, and only values above the last one told are passed on.
  int lastPercent = 5;
  for (;;) {
    if (ctx->Done()) {
      (void)ins->Rollback();
      return ctx->Err().error();
    }
    auto more = reader.Next(rec);
    if (!more.ok()) {
      // The reader tells a malformed record from a failed source; only the first may be skipped,
      // as a failed source would go on failing.
      if (!reader.SourceFailed()) continue;  // this record only
      (void)ins->Rollback();
      // Returned without a prefix, so the caller sees the stream's own message.
      return more.error();
    }
    if (!*more) break;
    std::optional<Address> a = rowToAddress(rec, cols, importedAt);
    if (!a) continue;
    if (lib::Status st = ins->Insert(*a); !st.ok()) {
      (void)ins->Rollback();
      // The number is the count of records inserted so far, not the row's place in the file.
      return lib::Errorf("insert failed at record %d: %w", count, st.error());
    }
    ++count;
    if (count % kProgressEvery == 0 && progress) {
      // At 300,000 records 300,000 * 90 / 25,000,000 gives 1, hence 6 percent; at 25,000,000 it
      // reaches 95, and a longer file stays there.
      const int p = std::min<int>(95, 5 + static_cast<int>(count * 90 / kExpectedRecords));
      if (p > lastPercent) {
        lastPercent = p;
        progress(p, std::to_string(count));
      }
    }
  }
  // The count is returned only once this has succeeded.
  if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) {
    return lib::Errorf("failed to finalize insert: %w", st.error());
  }
  return count;
}

std::shared_ptr<Source> New(Options opts) {
  // What is particular to this source is the file's location, the message, the timeout and the
  // import function; download and update checks come from the published source.
  return source::NewPublished({.Config = Config(),
                               .DefaultHost = kDefaultHost,
                               .Path = kFilePath,
                               .FileName = kFileName,
                               .Message = "Stahování BAN dat...",
                               .Timeout = std::chrono::hours(3),
                               .Import = ParseAndImport},
                              opts);
}

}  // namespace kestova::addressdb::france
