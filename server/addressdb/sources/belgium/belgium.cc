/*
 * Loads Belgian addresses from a ZIP whose entries are themselves ZIPs of XML files.
 * ParseAndImport sorts the outer entries by kind, fills ReferenceTables from the municipality,
 * street-name and postal archives, and then streams the address archives, turning each usable
 * address into a row for the inserter. The order matters: buildAddress looks the names up at once
 * and leaves a field empty when its identifier is not in the tables yet. Inner archives are opened
 * through openNestedZip, in memory or by way of a temporary file depending on their size, and the
 * XML is read token by token rather than as a whole tree.
 */
#include "server/addressdb/sources/belgium/belgium.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/publisher.h"

namespace kestova::addressdb::belgium {

namespace {

constexpr int kBatchSize = 100'000;
// Counted in XML tokens, not addresses, so a long stretch without usable addresses still notices a
// cancellation.
constexpr std::int64_t kCancelEveryTokens = 10'000;
// 1 MiB per read, for both the in-memory and the temporary-file copy; the buffers live on the
// heap.
constexpr std::size_t kCopyChunk = 1 << 20;

// Reads errno when it runs, so it has to be called before another system call can overwrite the
// value.
lib::Error ErrnoError(std::string_view what) { return lib::Error(lib::Sprintf("%s: %s", what, std::strerror(errno))); }

// Changes ASCII letters only and ignores the locale; the bytes of multi-byte UTF-8 characters pass
// through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Holds a reference to the reader, which must outlive the returned source. The callers below keep
// it in a local variable until parsing has returned.
source::XMLByteSource FromEntry(zipfile::EntryReader& in) {
  return [&in](char* buf, std::size_t n) { return in.Read(buf, n); };
}

// The kinds of the outer archive's entries, in the order they are loaded.
enum class Kind { Municipality, StreetName, PostalInfo, Address, None };

// The first match wins and "address" is tested last, because it may also appear in a folder or
// product name: "BeSt-Address/Municipality.zip" is a municipality archive and would be taken for
// addresses if the order were turned round. Entries that do not end in ".zip" are ignored.
Kind Classify(std::string_view name) {
  const std::string lower = Lower(name);
  if (!lower.ends_with(".zip")) return Kind::None;
  if (Contains(lower, "municipality")) return Kind::Municipality;
  if (Contains(lower, "streetname")) return Kind::StreetName;
  if (Contains(lower, "postalinfo")) return Kind::PostalInfo;
  if (Contains(lower, "address")) return Kind::Address;
  return Kind::None;
}

// A municipality or street-name file: the first identifier and the first
// spelling of each `element`.
void ParseNamed(source::XMLByteSource in, std::string_view element,
                std::unordered_map<std::string, std::string>& table) {
  bool inside = false;
  std::string id;
  std::string name;
  source::WalkXML(std::move(in), {.BufferSize = kReferenceBuffer}, [&](const source::XMLToken& t, std::string_view cur) {
    if (t.Kind == source::XMLToken::Start && t.Local() == element) {
      inside = true;
      // Cleared at the start so that an element lacking an identifier or spelling cannot inherit
      // the previous one's.
      id.clear();
      name.clear();
    } else if (t.Kind == source::XMLToken::End && t.Local() == element) {
      // Stored at the end tag, so an element cut off by the end of the file adds nothing. When an
      // identifier comes up again in a later element or file, the later name replaces the earlier.
      if (inside && !id.empty() && !name.empty()) table[id] = name;
      inside = false;
    } else if (t.Kind == source::XMLToken::Text && inside) {
      std::string_view text = source::TrimmedText(t);
      if (text.empty()) return true;
      if (cur == "objectIdentifier" && id.empty()) id = text;
      if (cur == "spelling" && name.empty()) name = text;
    }
    // Returning true keeps the walk going to the end of the file.
    return true;
  });
}

// Every ".xml" entry of the inner archive through `parse`.
lib::Status LoadReference(const zipfile::Archive& outer, const zipfile::Entry& entry,
                          const std::function<void(source::XMLByteSource)>& parse) {
  auto inner = openNestedZip(outer, entry);
  // An inner archive that does not open is reported to the caller, whereas a single entry in it
  // that does not open is passed over and the rest are still read.
  if (!inner.ok()) return inner.error();
  for (const zipfile::Entry& e : inner->Archive->Entries()) {
    if (e.Folder || !Lower(e.Name).ends_with(".xml")) continue;
    auto in = inner->Archive->Open(e.Name);
    if (!in.ok()) continue;
    parse(FromEntry(**in));
  }
  return {};
}

// The addresses of every ".xml" entry of the inner archive; a file that
// ends with an error adds nothing.
lib::Result<std::int64_t> processAddressZip(const lib::ContextPtr& ctx, const zipfile::Archive& outer,
                                            const zipfile::Entry& entry, const ReferenceTables& refs,
                                            const lib::Time& importedAt, const InsertFunc& insert) {
  auto inner = openNestedZip(outer, entry);
  if (!inner.ok()) return inner.error();
  // Sums over the files of this one inner archive; LoadParts gets the total per archive.
  std::int64_t sum = 0;
  for (const zipfile::Entry& e : inner->Archive->Entries()) {
    if (e.Folder || !Lower(e.Name).ends_with(".xml")) continue;
    auto in = inner->Archive->Open(e.Name);
    if (!in.ok()) continue;
    auto n = parseAddressXML(ctx, FromEntry(**in), refs, importedAt, insert);
    if (n.ok()) sum += *n;
  }
  return sum;
}

}  // namespace

source::SourceConfig Config() {
  return {.ID = "belgium",
          .Name = "BeSt-Address",
          .Country = "BEL",
          .Description = "Belgian Streets and Addresses (BOSA)",
          .DefaultAutoUpdateInterval = 168};
}

// Room for the expected table sizes, to avoid repeated rehashing while loading. These are not
// limits; the tables grow beyond them.
ReferenceTables::ReferenceTables() {
  Municipalities.reserve(1'000);
  StreetNames.reserve(100'000);
  PostalCodes.reserve(2'000);
}

// May be called more than once: the descriptor is set to -1 first thing after closing, so a second
// call returns without touching a descriptor number that may have been reused. A failed removal is
// therefore reported once and not tried again.
lib::Status tempFileCloser::Close() {
  if (fd_ < 0) return {};
  ::close(fd_);
  fd_ = -1;
  if (::unlink(path_.c_str()) != 0) return ErrnoError("remove " + path_);
  return {};
}

lib::Result<NestedZip> openNestedZip(const zipfile::Archive& outer, const zipfile::Entry& entry) {
  auto in = outer.Open(entry.Name);
  if (!in.ok()) return in.error();
  NestedZip out;
  // A negative size fails this test and the next one too, so such an entry goes to the temporary
  // file, where the bytes are counted as they arrive.
  if (entry.Size >= 0 && entry.Size <= kMaxInMemoryZip) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(entry.Size));
    std::vector<char> buf(kCopyChunk);
    for (;;) {
      auto n = (*in)->Read(buf.data(), buf.size());
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      bytes.append(buf.data(), *n);
    }
    auto zip = zipfile::Archive::OpenMemory(std::move(bytes));
    if (!zip.ok()) return zip.error();
    out.Archive = std::move(*zip);
    return out;
  }
  // Turns down an entry by its declared size before anything is written to disk.
  if (entry.Size > kMaxNestedZip) {
    return lib::Errorf("nested ZIP file too large: %d bytes (max %d)", entry.Size, kMaxNestedZip);
  }
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used when set and not empty, otherwise /tmp.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/belgium-XXXXXX.zip";
  // The 4 is the length of the ".zip" suffix, which must stay behind the six X characters.
  // mkstemps writes the generated name into `pattern`, so from here on it holds the real path.
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return lib::Errorf("failed to create temporary file: %w", ErrnoError("mkstemp"));
  // The descriptor and path are handed over before copying starts, and travel in the result
  // together with the archive that reads the file.
  out.Temp = std::make_unique<tempFileCloser>(fd, pattern);
  std::vector<char> buf(kCopyChunk);
  std::int64_t copied = 0;
  for (;;) {
    // At most one byte beyond the limit, to tell a larger entry.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), kMaxNestedZip + 1 - copied));
    // Reached when the one extra byte has come in. With 10 bytes left below the limit `want` is
    // 11; if all 11 arrive, the next `want` is 0 and the check after the loop rejects the entry.
    if (want == 0) break;
    auto n = (*in)->Read(buf.data(), want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    // write may take fewer bytes than offered, so the rest is sent again from `off`; a call
    // interrupted by a signal is repeated without moving on.
    for (std::size_t off = 0; off < *n;) {
      const ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write " + pattern);
      }
      off += static_cast<std::size_t>(w);
    }
    copied += static_cast<std::int64_t>(*n);
  }
  // Checks the bytes actually read, since the declared size may be negative or too small.
  if (copied > kMaxNestedZip) return lib::Error("nested ZIP file exceeds size limit during extraction");
  // Opens the file a second time by its path; write keeps no user-space buffer, so the content is
  // complete although `fd` is still open.
  auto zip = zipfile::Archive::OpenFile(pattern);
  if (!zip.ok()) return zip.error();
  out.Archive = std::move(*zip);
  return out;
}

void parseMunicipalityXML(source::XMLByteSource in, ReferenceTables& refs) {
  ParseNamed(std::move(in), "municipality", refs.Municipalities);
}

// Element names are compared with their exact case, unlike the archive names in Classify.
void parseStreetNameXML(source::XMLByteSource in, ReferenceTables& refs) {
  ParseNamed(std::move(in), "streetName", refs.StreetNames);
}

void parsePostalInfoXML(source::XMLByteSource in, ReferenceTables& refs) {
  bool inside = false;
  std::string id;
  source::WalkXML(std::move(in), {.BufferSize = kReferenceBuffer}, [&](const source::XMLToken& t, std::string_view cur) {
    if (t.Kind == source::XMLToken::Start && t.Local() == "postalInfo") {
      inside = true;
      id.clear();
    } else if (t.Kind == source::XMLToken::End && t.Local() == "postalInfo") {
      // The identifier is itself the postal code, so the table maps it to itself and serves as a
      // membership test: an address that refers to an identifier not listed here gets no postal
      // code.
      if (inside && !id.empty()) refs.PostalCodes[id] = id;
      inside = false;
    } else if (t.Kind == source::XMLToken::Text && inside && cur == "objectIdentifier" && id.empty()) {
      id = source::TrimmedText(t);
    }
    return true;
  });
}

// Keeps track of where it is with flags, because an objectIdentifier means something different
// under the street, municipality, postal and code elements. The result is the number of addresses
// handed to `insert`; the first failing insert ends the file with its error.
lib::Result<std::int64_t> parseAddressXML(const lib::ContextPtr& ctx, source::XMLByteSource in,
                                          const ReferenceTables& refs, const lib::Time& importedAt,
                                          const InsertFunc& insert) {
  bool inAddress = false;
  bool inStreet = false;
  bool inMunicipality = false;
  bool inPostal = false;
  bool inCode = false;
  belgianAddress a;
  std::int64_t count = 0;
  std::int64_t tokens = 0;
  std::optional<lib::Error> failure;
  source::XMLReader reader(std::move(in));
  source::XMLToken t;
  for (;;) {
    // The first check comes at token 10,000, so a shorter file is read to its end without looking
    // at the context.
    if (++tokens % kCancelEveryTokens == 0 && ctx->Done()) return ctx->Err().error();
    auto more = reader.Next(t);
    if (!more.ok() || !*more) break;
    const std::string_view name = t.Local();
    if (t.Kind == source::XMLToken::Start) {
      if (name == "address") {
        // Starts from an empty record, so fields missing in this address do not keep the values of
        // the one before.
        a = {};
        inAddress = true;
      } else if (inAddress && name == "hasStreetName") {
        inStreet = true;
      } else if (inAddress && name == "hasMunicipality") {
        inMunicipality = true;
      } else if (inAddress && name == "hasPostalInfo") {
        inPostal = true;
      } else if (inAddress && name == "code" && !inStreet && !inMunicipality && !inPostal) {
        inCode = true;
      }
    } else if (t.Kind == source::XMLToken::End) {
      if (name == "hasStreetName") inStreet = false;
      if (name == "hasMunicipality") inMunicipality = false;
      if (name == "hasPostalInfo") inPostal = false;
      if (name == "code") inCode = false;
      if (name == "address") {
        // The municipality is the one required reference; without it the address is neither
        // inserted nor counted. Street, postal code and house number may be missing.
        if (inAddress && !a.MunicipalityID.empty()) {
          if (lib::Status st = insert(buildAddress(a, refs, importedAt)); !st.ok()) return st.error();
          ++count;
        }
        inAddress = false;
      }
    } else {
      const std::string_view text = source::TrimmedText(t);
      const std::string_view cur = reader.CurrentElement();
      // Skips the whitespace between tags, which would otherwise overwrite values, and text
      // outside an address.
      if (text.empty() || !inAddress) continue;
      if (cur == "houseNumber") {
        a.HouseNumber = text;
      } else if (cur == "boxNumber") {
        a.BoxNumber = text;
      } else if (cur == "objectIdentifier") {
        // For the three references a later identifier replaces an earlier one, while the address's
        // own identifier keeps the first value found.
        if (inStreet) {
          a.StreetNameID = text;
        } else if (inMunicipality) {
          a.MunicipalityID = text;
        } else if (inPostal) {
          a.PostalInfoID = text;
        } else if (inCode && a.ID.empty()) {
          a.ID = text;
        }
      }
    }
  }
  return count;
}

// Decides by the first two characters: "21" gives Brussels, "11002" starts with the listed "11"
// and gives Flanders, and "62063" is in neither group and gives Wallonia. Wallonia is thus also
// the answer for prefixes nobody uses; an identifier under two characters gives "".
std::string_view getRegionFromMunicipalityID(std::string_view id) {
  if (id.size() < 2) return "";
  static constexpr std::array<std::string_view, 22> kFlanders = {"11", "12", "13", "23", "24", "31", "32", "33",
                                                                 "34", "35", "36", "37", "38", "41", "42", "43",
                                                                 "44", "45", "46", "71", "72", "73"};
  const std::string_view prefix = id.substr(0, 2);
  if (prefix == "21") return "Brussels";
  for (std::string_view f : kFlanders) {
    if (prefix == f) return "Flanders";
  }
  return "Wallonia";
}

Address buildAddress(const belgianAddress& in, const ReferenceTables& refs, const lib::Time& importedAt) {
  // An unknown identifier gives an empty string, so a gap in the reference data blanks a field but
  // does not lose the address.
  auto lookup = [](const std::unordered_map<std::string, std::string>& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
  };
  Address a;
  a.Region = std::string(getRegionFromMunicipalityID(in.MunicipalityID));
  a.Municipality = lookup(refs.Municipalities, in.MunicipalityID);
  a.Street = lookup(refs.StreetNames, in.StreetNameID);
  std::string house = in.HouseNumber;
  // House number 12 with box 3 becomes "12/3" before it is cleaned.
  if (!in.BoxNumber.empty()) house += "/" + in.BoxNumber;
  a.HouseNumber = house.empty() ? house : CleanHouseNumber(house);
  const std::string postal = lookup(refs.PostalCodes, in.PostalInfoID);
  a.PostalCode = postal.empty() ? postal : NormalizePostalCode(postal);
  // The search fields are built from the resolved and cleaned values above, so they have to come
  // after them.
  a.SearchStreet = NormalizeForSearch(a.Street);
  a.SearchCity = NormalizeCity(a.Municipality);
  a.SearchFull = BuildSearchFull(a.Street, a.HouseNumber, "", a.Municipality, a.PostalCode);
  a.SourceID = in.ID;
  a.ImportedAt = importedAt;
  return a;
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& path,
                                         const source::ProgressFunc& progress) {
  auto zip = zipfile::Archive::OpenFile(path);
  if (!zip.ok()) return lib::Errorf("failed to open ZIP: %w", zip.error());
  const zipfile::Archive& outer = **zip;
  source::Report(progress, 5, "Načítání referenčních dat...");

  // Four slots for the four kinds that are loaded; Kind::None has no slot and must be filtered out
  // before indexing. The pointers refer to entries of the outer archive, so it stays open for the
  // whole import.
  std::array<std::vector<const zipfile::Entry*>, 4> byKind;
  for (const zipfile::Entry& e : outer.Entries()) {
    if (e.Folder) continue;
    const Kind k = Classify(e.Name);
    if (k != Kind::None) byKind[static_cast<std::size_t>(k)].push_back(&e);
  }
  ReferenceTables refs;
  // The position of a parser must equal the value of its Kind, as the loop below uses one index
  // for both. A change to the enum's order needs the same change here.
  const std::array<std::function<void(source::XMLByteSource)>, 3> parsers = {
      [&](source::XMLByteSource in) { parseMunicipalityXML(std::move(in), refs); },
      [&](source::XMLByteSource in) { parseStreetNameXML(std::move(in), refs); },
      [&](source::XMLByteSource in) { parsePostalInfoXML(std::move(in), refs); },
  };
  for (std::size_t k = 0; k < parsers.size(); ++k) {
    // A reference archive that fails is skipped on purpose: its names stay empty in the addresses,
    // and the import goes on.
    for (const zipfile::Entry* e : byKind[k]) (void)LoadReference(outer, *e, parsers[k]);
  }
  source::Report(progress, 10,
                 lib::Sprintf("Načteno %d obcí, %d ulic, %d PSČ", refs.Municipalities.size(), refs.StreetNames.size(),
                              refs.PostalCodes.size()));

  // Taken once, so the addresses of one import share the same timestamp.
  const lib::Time importedAt = lib::SystemClock().Now();
  const auto& addresses = byKind[static_cast<std::size_t>(Kind::Address)];
  const std::size_t n = addresses.size();
  return source::LoadParts(
      ctx, db, kBatchSize, n,
      [&](std::size_t i, const InsertFunc& insert, std::int64_t) -> std::int64_t {
        // Spreads the archives over 10 to 95 percent: with four of them the reports are 10, 31, 52
        // and 73. `n` cannot be 0 here, as this runs for an existing archive.
        source::Report(progress, 10 + static_cast<int>(i * 85 / n),
                       lib::Sprintf("%d/%d: %s", i + 1, n, addresses[i]->Name));
        auto got = processAddressZip(ctx, outer, *addresses[i], refs, importedAt, insert);
        // An archive that fails counts as 0 and the next one follows. A cancellation is swallowed
        // in the same way, which is why the closing step asks the context again.
        return got.ok() ? *got : 0;
      },
      [&](std::int64_t total) -> lib::Status {
        // A cancellation inside the last archive ends the import as well.
        if (ctx->Done()) return ctx->Err();
        source::Report(progress, 96, lib::Sprintf("Finalizace %d adres...", total));
        return {};
      });
}

// Needs no class of its own: the published source gets the address, file name and download rules
// as data, and ParseAndImport as the step that reads the file.
std::shared_ptr<Source> New(Options opts) {
  return source::NewPublished({.Config = Config(),
                               .DefaultHost = kDefaultHost,
                               .Path = kFilePath,
                               .FileName = kFileName,
                               .Message = "Stahování BeSt-Address dat...",
                               .Timeout = std::chrono::hours(3),
                               .UnavailableFails = true,
                               .Import = ParseAndImport},
                              opts);
}

}  // namespace kestova::addressdb::belgium
