/*
 * Turns a plain, gzip or zipped table into a stream of bytes and loads its rows into the address
 * database. The open functions return an Input, whose source owns the file or archive it reads
 * from and whose size is the base for byte progress. Load takes that Input, reads the header,
 * resolves the columns, and passes each record through the caller's convert function to the batch
 * inserter. Rows become permanent in the final CloseWithMaintenance; an error return before it
 * leaves the inserter unfinished, which rolls the load back.
 */
#include "server/addressdb/sources/tabular/tabular.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "lib/format.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/csv_import.h"
#include "zipfile/zipfile.h"

namespace kestova::addressdb::tabular {

namespace {

// The UTF-8 byte-order mark, which would otherwise stick to the first header cell and keep it from
// matching.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// A gzip stream (members one after another) inflated from a file.
class Gunzip {
 public:
  // The buffer holds at least one byte, since a zero-length read in Fill would look like the end
  // of the file.
  Gunzip(std::shared_ptr<source::InputFile> f, std::size_t readSize) : file_(std::move(f)), in_(std::max<std::size_t>(readSize, 1)) {
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&zs_);
  }
  // The zlib state is tied to this z_stream and next_in points into in_, so a copy would share
  // state that both destructors release.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Reads up to the end of the first member's header.
  lib::Status Header() {
    if (!ok_) return lib::Error("cannot initialise decompressor");
    gz_header head{};
    if (inflateGetHeader(&zs_, &head) != Z_OK) return lib::Error("cannot initialise decompressor");
    char none = 0;
    while (head.done == 0) {
      if (zs_.avail_in == 0) {
        if (lib::Status st = Fill(); !st.ok()) return st;
        if (zs_.avail_in == 0) return lib::Error("unexpected EOF");
      }
      // Without output space the call can consume the header but cannot produce table bytes that
      // would be lost here. The pointer must still be non-null, or zlib rejects the call.
      zs_.next_out = reinterpret_cast<Bytef*>(&none);
      zs_.avail_out = 0;
      const int ret = inflate(&zs_, Z_BLOCK);
      // Z_BUF_ERROR just means that no progress was possible with the present buffers; the loop
      // then fetches more input.
      if (ret != Z_OK && ret != Z_BUF_ERROR) return Failure(ret);
    }
    return {};
  }

  // Returns at most `n` bytes. The loop goes on while a step yields nothing, because 0 tells the
  // caller that the stream has ended.
  lib::Result<std::size_t> Read(char* buf, std::size_t n) {
    while (!ended_ && n > 0) {
      if (zs_.avail_in == 0 && !eof_) {
        if (lib::Status st = Fill(); !st.ok()) return st.error();
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      // The cap keeps the size within zlib's 32-bit counter. The produced count uses the same cap:
      // with n = 4096 and 1000 bytes left free, 3096 were written.
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
      const int ret = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = std::min<std::size_t>(n, 1u << 30) - zs_.avail_out;
      if (ret == Z_STREAM_END) {
        // Another member may follow.
        if (zs_.avail_in == 0 && !eof_) {
          if (lib::Status st = Fill(); !st.ok()) return st.error();
        }
        if (zs_.avail_in == 0) {
          ended_ = true;
        } else {
          // The reset keeps the unread input, so the next member starts where this one stopped.
          // Bytes already produced are still returned below.
          inflateReset(&zs_);
        }
      } else if (ret == Z_BUF_ERROR && zs_.avail_in == 0 && eof_) {
        return lib::Error("gzip: unexpected EOF");
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return lib::Errorf("gzip: %s", Failure(ret).message());
      }
      if (produced > 0) return produced;
    }
    return std::size_t{0};
  }

 private:
  // Overwrites the whole buffer, so it may be called only when avail_in is 0; unread input would
  // be lost otherwise. A read of 0 bytes marks the end of the file.
  lib::Status Fill() {
    auto got = file_->Read(in_.data(), in_.size());
    if (!got.ok()) return got.error();
    if (*got == 0) eof_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(*got);
    return {};
  }
  lib::Status Failure(int ret) const {
    if (zs_.msg != nullptr) return lib::Error(zs_.msg);
    return lib::Errorf("zlib error %d", ret);
  }

  std::shared_ptr<source::InputFile> file_;
  std::vector<char> in_;
  z_stream zs_{};
  bool ok_ = false;
  bool eof_ = false;
  bool ended_ = false;
};

// The mark is removed before trimming, so that spaces behind it go too. With kLower it stays, and
// a first cell carrying it does not match its plain name.
std::string HeaderKey(std::string_view cell, HeaderForm form) {
  if (form == HeaderForm::kLower) return lib::ToLowerUnicode(lib::TrimSpace(cell));
  if (cell.starts_with(kBOM)) cell.remove_prefix(kBOM.size());
  return lib::ToUpperUnicode(lib::TrimSpace(cell));
}

}  // namespace

// Only the header cells are converted, so `names` must already be in the form's letter case. For
// the header "Street;x;STREET" in kLower, "street" is set to 0 and then to 2.
Columns FindColumns(const std::vector<std::string>& header, const std::vector<std::string_view>& names,
                    HeaderForm form) {
  Columns cols;
  for (std::string_view name : names) cols.emplace(name, -1);
  for (std::size_t i = 0; i < header.size(); ++i) {
    auto it = cols.find(HeaderKey(header[i], form));
    if (it != cols.end()) it->second = static_cast<int>(i);
  }
  return cols;
}

std::string GetField(const std::vector<std::string>& rec, int pos) {
  if (pos < 0 || static_cast<std::size_t>(pos) >= rec.size()) return {};
  return std::string(lib::TrimSpace(rec[static_cast<std::size_t>(pos)]));
}

// A misspelt name, or one left out of Spec::Columns, reads as "" and raises no error.
std::string Row::operator[](std::string_view name) const {
  auto it = cols_.find(name);
  return it == cols_.end() ? std::string() : GetField(rec_, it->second);
}

lib::Result<Input> OpenFile(const std::string& path, std::size_t readSize, std::string_view openContext) {
  auto in = source::OpenInputFile(path, std::max<std::size_t>(readSize, 1));
  if (!in.ok()) return lib::Errorf("%s: %w", openContext, in.error());
  return std::move(*in);
}

lib::Result<Input> OpenMaybeGzip(const std::string& path, std::size_t readSize) {
  auto f = source::InputFile::Open(path);
  if (!f.ok()) return lib::Errorf("failed to open file: %w", f.error());
  char magic[2] = {0, 0};
  auto got = (*f)->ReadAt(magic, 2, 0);
  if (!got.ok()) return lib::Errorf("failed to open file: %w", got.error());
  // Taken before the file is moved away. For gzip input it counts compressed bytes, although the
  // source delivers inflated ones.
  const std::int64_t size = (*f)->Size();
  if (*got < 2 || magic[0] != '\x1F' || magic[1] != '\x8B') {
    return Input{source::ReadInPieces(std::move(*f), std::max<std::size_t>(readSize, 1)), size};
  }
  auto gz = std::make_shared<Gunzip>(std::move(*f), readSize);
  if (lib::Status hs = gz->Header(); !hs.ok()) return lib::Errorf("failed to create gzip reader: %w", hs.error());
  // The shared pointer keeps the decompressor and its file alive as long as the source.
  return Input{[gz](char* buf, std::size_t n) { return gz->Read(buf, n); }, size};
}

lib::Result<Input> OpenZipCSV(const std::string& path, std::size_t readSize) {
  auto zip = zipfile::Archive::OpenFile(path);
  if (!zip.ok()) return lib::Errorf("failed to open ZIP: %w", zip.error());
  std::shared_ptr<zipfile::Archive> archive = std::move(*zip);
  const zipfile::Entry* entry = nullptr;
  for (const zipfile::Entry& e : archive->Entries()) {
    // A folder whose name ends in ".csv" is passed over, since it holds no table.
    if (!e.Folder && lib::AsciiLower(e.Name).ends_with(".csv")) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return lib::Error("no CSV file found in archive");
  auto opened = archive->Open(entry->Name);
  if (!opened.ok()) return lib::Errorf("failed to open CSV: %w", opened.error());
  std::shared_ptr<zipfile::EntryReader> reader = std::move(*opened);
  const std::int64_t size = entry->Size;
  const std::size_t cap = std::max<std::size_t>(readSize, 1);
  // The source holds the archive as well as the reader, so both outlive this function. With a cap
  // of 4096, a request for 65536 bytes gets at most 4096.
  return Input{[archive, reader, cap](char* buf, std::size_t n) { return reader->Read(buf, std::min(n, cap)); },
               size};
}

void FillAddress(Address& a, std::string street, std::string_view houseNumber, std::string municipality,
                 std::string_view postcode) {
  // House number and postcode come first because SearchFull is built from their cleaned forms. An
  // empty argument leaves the value already in `a`, which then enters SearchFull.
  if (!houseNumber.empty()) a.HouseNumber = CleanHouseNumber(houseNumber);
  if (!postcode.empty()) a.PostalCode = NormalizePostalCode(postcode);
  a.SearchStreet = NormalizeForSearch(street);
  a.SearchCity = NormalizeCity(municipality);
  a.SearchFull = BuildSearchFull(street, a.HouseNumber, "", municipality, a.PostalCode);
  // Moved last, as the search columns above still read both strings.
  a.Street = std::move(street);
  a.Municipality = std::move(municipality);
}

lib::Result<std::int64_t> Load(const lib::ContextPtr& ctx, Database& db, Input in, const Spec& spec,
                               const ConvertFunc& convert, const source::ProgressFunc& progress,
                               const std::function<void(std::int64_t imported)>& beforeFinish) {
  csv::Reader reader(std::move(in.Source), spec.CSV);
  std::vector<std::string> rec;
  if (lib::Status st = source::ReadCSVHeader(reader, rec); !st.ok()) return st.error();
  const Columns cols = FindColumns(rec, spec.Columns, spec.Header);
  for (std::string_view name : spec.Required) {
    // at() throws for an unknown name, so each required name must also stand in spec.Columns. The
    // check runs before the inserter exists, so a wrong header starts no insert.
    if (cols.at(std::string(name)) < 0) return lib::Error(spec.MissingColumns);
  }
  auto ins = NewBatchInserter(db, kBatchSize);
  if (!ins.ok()) return lib::Errorf("failed to create batch inserter: %w", ins.error());
  // Taken once, so the rows of one import share the same time.
  const lib::Time importedAt = lib::SystemClock().Now();
  const source::CSVPacing pacing =
      spec.Pacing == Pace::kRows
          ? source::CSVPacing{.Progress = source::CSVProgress::kRows, .ExpectedRows = spec.ExpectedRows}
          : source::CSVPacing{.TotalBytes = in.Size, .CancelBeforeEveryRecord = true};
  auto imported = source::LoadCSVRecords(ctx, reader, *ins, pacing, progress,
                                         [&](const std::vector<std::string>& fields) -> std::optional<Address> {
                                           Address a;
                                           if (!convert(Row(cols, fields), a)) return std::nullopt;
                                           a.ImportedAt = importedAt;
                                           return a;
                                         });
  if (!imported.ok()) return imported.error();
  // Runs after the last row but before the commit, so a failure in the closing step can still
  // follow it.
  if (beforeFinish) beforeFinish(*imported);
  if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) {
    return lib::Errorf("failed to finalize insert: %w", st.error());
  }
  return *imported;
}

lib::Result<std::int64_t> LoadZipCSV(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                     std::size_t readSize, const Spec& spec, const ConvertFunc& convert,
                                     const source::ProgressFunc& progress) {
  auto in = OpenZipCSV(path, readSize);
  if (!in.ok()) return in.error();
  return Load(ctx, db, std::move(*in), spec, convert, progress);
}

}  // namespace kestova::addressdb::tabular
