/*
 * Fetches the ZIP archives listed in a set of Atom feeds into a folder of the cache, then imports
 * the addresses of their GML files. The download must come first, since the import only reads that
 * folder. Each GML file is held in memory and scanned with regular expressions: names and postal
 * codes go into tables keyed by gml:id, and each address is joined to them through its component
 * references. One batch inserter and one running total serve all archives. Unreadable files and
 * archives are skipped, while an insert error or a canceled context ends the import.
 */
#include "server/addressdb/sources/portugal/portugal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>

#include <pugixml.hpp>
#include <re2/re2.h>

#include "httpclient/httpclient.h"
#include "httpclient/status_text.h"
#include "lib/format.h"
#include "lib/text.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/source/country.h"
#include "server/addressdb/source/download.h"
#include "zipfile/zipfile.h"

namespace kestova::addressdb::portugal {

namespace fs = std::filesystem;

namespace {

constexpr int kBatchSize = 100'000;
constexpr lib::Duration kFeedTimeout = std::chrono::minutes(2);
constexpr lib::Duration kArchiveTimeout = std::chrono::minutes(10);

// The local part of an element or attribute name.
std::string_view Local(const char* name) {
  std::string_view n(name);
  // "gml:id" gives "id", and a name without a colon is given whole. The view points into the
  // caller's string and must not outlive it.
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Looks at direct children only. Without a match the result is a null node, whose attributes read
// as empty, so Attr(Child(entry, "category"), "term") gives "" for an entry without a category.
pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && Local(c.name()) == name) return c;
  }
  return {};
}

std::string Attr(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (Local(a.name()) == name) return a.value();
  }
  return "";
}

// Decodes percent escapes: "a%20b" gives "a b". An escape cut short, as in "%4", or with a digit
// that is not hexadecimal makes the whole result nullopt. Decoded bytes are not checked here, so
// "%2F" becomes a slash that the caller must deal with.
std::optional<std::string> PathUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The GML patterns: "." stops at a line feed, a negated class does not.
// Latin-1 matching treats every byte alike, which on UTF-8 text gives the
// same matches (the patterns are ASCII) and keeps invalid bytes matchable.
struct Patterns {
  // Must stay the first member: members are initialised in the order of declaration, and each
  // pattern below reads opts.
  RE2::Options opts = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_max_mem(std::int64_t{256} << 20);  // large files stay on the DFA
    o.set_log_errors(false);
    return o;
  }();
  // In this and the next three patterns the first group is the gml:id and the second the text, the
  // order in which Fill takes key and value.
  RE2 street{R"re(<ad:ThoroughfareName[^>]*gml:id="([^"]+)"[^>]*>.*?<gn:text>([^<]*)</gn:text>.*?</ad:ThoroughfareName>)re",
             opts};
  RE2 postCode{R"re(<ad:PostalDescriptor[^>]*gml:id="([^"]+)"[^>]*>.*?<ad:postCode>([^<]*)</ad:postCode>.*?</ad:PostalDescriptor>)re",
               opts};
  // A postal descriptor that holds both a code and a name matches this pattern and postCode under
  // the same id, so one reference from an address can give both values.
  RE2 postName{
      R"re(<ad:PostalDescriptor[^>]*gml:id="([^"]+)"[^>]*>.*?<ad:postName>.*?<gn:text>([^<]*)</gn:text>.*?</ad:postName>.*?</ad:PostalDescriptor>)re",
      opts};
  RE2 adminUnit{R"re(<ad:AdminUnitName[^>]*gml:id="([^"]+)"[^>]*>.*?<gn:text>([^<]*)</gn:text>.*?</ad:AdminUnitName>)re",
                opts};
  RE2 address{R"re(<ad:Address[^>]*gml:id="([^"]+)"[^>]*>(.*?)</ad:Address>)re", opts};
  RE2 localID{R"re(<base:localId>([^<]+)</base:localId>)re", opts};
  // The "#" is required but stays outside the group, so the reference equals the gml:id used as
  // key in the tables.
  RE2 component{R"re(<ad:component[^>]*xlink:href="#([^"]+)")re", opts};
  // The groups are the designator, the type's address up to its last slash, and the code after it,
  // such as "addressNumber". The scan skips the middle one.
  RE2 locator{
      R"re(<ad:LocatorDesignator>.*?<ad:designator>([^<]*)</ad:designator>.*?<ad:type[^>]*>([^<]*LocatorDesignatorTypeValue/)([^<"]+))re",
      opts};
};

const Patterns& GML() {
  // Initialised once, even when threads race for it, and never deleted, so references to the
  // patterns stay valid until the process ends.
  static const auto* p = new Patterns;
  return *p;
}
// Compiled when the program starts.
[[maybe_unused]] const Patterns& kCompiled = GML();

using Lookup = std::unordered_map<std::string, std::string>;

// Every match of a key-value pattern over `text`; a later key wins.
Lookup Fill(const RE2& re, std::string_view text) {
  Lookup out;
  // The cursor moves past each match, so the loop reads the text once and ends at the first
  // failure to match. Keys and values are copied into the table.
  re2::StringPiece in(text.data(), text.size());
  std::string key, value;
  while (RE2::FindAndConsume(&in, re, &key, &value)) out[key] = value;
  return out;
}

// A null pointer means an unknown key, which differs from a known key with an empty value. The
// pointer is good as long as the table is not destroyed or the key erased.
const std::string* Find(const Lookup& t, const std::string& key) {
  auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

// What the import holds across archives.
struct Run {
  const lib::ContextPtr& ctx;
  BatchInserter& ins;
  lib::Time importedAt;
  // Grows only when a file has been read to its end, so records of the current file are counted
  // apart until then.
  std::int64_t total = 0;  // imported before the current file
  std::int64_t maxGMLBytes = kMaxGMLBytes;
};

// The whole entry, up to `cap` bytes.
lib::Result<std::string> ReadEntry(zipfile::EntryReader& in, std::int64_t cap) {
  // The size the archive declares is checked first, to refuse a large entry before reading it. The
  // loop counts again because the data may turn out longer than declared. An entry of exactly
  // `cap` bytes is accepted.
  if (in.entry().Size > cap) return lib::Errorf("GML file larger than %d bytes", cap);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return text;
    if (static_cast<std::int64_t>(text.size() + *n) > cap) {
      return lib::Errorf("GML file larger than %d bytes", cap);
    }
    text.append(buf, *n);
  }
}

// The import error that ends the whole import, as against a file that only
// adds nothing.
struct Fatal {
  lib::Error err;
};

// One GML entry: its count, or the failure that ends the import; a file
// that cannot be read adds nothing.
lib::Result<std::int64_t> parseGMLFile(Run& run, zipfile::EntryReader& in, std::optional<Fatal>& fatal) {
  auto text = ReadEntry(in, run.maxGMLBytes);
  // `fatal` stays unset here, which tells the caller to skip this file and go on.
  if (!text.ok()) return text.error();
  std::int64_t inserted = 0;
  auto n = parseGMLText(run.ctx, *text, run.importedAt, [&](const Address& a) -> lib::Status {
    if (lib::Status st = run.ins.Insert(a); !st.ok()) {
      // The number is the count of records inserted before this one: with 200 from earlier files
      // and 3 from this file the message says record 203.
      fatal = Fatal{lib::Errorf("insert failed at record %d: %w", run.total + inserted, st.error())};
      return fatal->err;
    }
    ++inserted;
    return {};
  });
  // A canceled context comes back from the scan as an ordinary error. Unless it is made fatal
  // here, the caller would take it for an unreadable file and go on to the next entry.
  if (!n.ok() && !fatal && run.ctx->Done()) fatal = Fatal{run.ctx->Err().error()};
  return n;
}

// One archive: the sum of its GML files that could be read.
std::int64_t processZipFile(Run& run, const std::string& path, std::optional<Fatal>& fatal) {
  auto zip = zipfile::Archive::OpenFile(path);
  if (!zip.ok()) return 0;
  std::int64_t sum = 0;
  for (const zipfile::Entry& e : (*zip)->Entries()) {
    if (!lib::AsciiLower(e.Name).ends_with(".gml")) continue;
    auto in = (*zip)->Open(e.Name);
    if (!in.ok()) continue;
    auto n = parseGMLFile(run, **in, fatal);
    // Comes before the test of `n`, which is an error in both cases: only `fatal` tells an error
    // that ends the import from one that skips the file.
    if (fatal) return sum;
    if (!n.ok()) continue;
    sum += *n;
    run.total += *n;
  }
  return sum;
}

}  // namespace

std::optional<std::string> FileName(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  const std::size_t slash = url.rfind('/');
  if (slash != std::string_view::npos) url.remove_prefix(slash + 1);
  auto name = PathUnescape(url);
  if (!name || name->empty() || *name == "." || *name == "..") return std::nullopt;
  for (unsigned char c : *name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return std::nullopt;
  }
  return name;
}

lib::Result<std::vector<std::string>> ArchiveURLs(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return lib::Errorf("failed to parse XML: %w", lib::Error(parsed.description()));
  const pugi::xml_node root = doc.document_element();
  if (Local(root.name()) != "feed") {
    return lib::Errorf("failed to parse XML: %w",
                       lib::Errorf("expected element type <feed> but have <%s>", Local(root.name())));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (pugi::xml_node entry = root.first_child(); entry; entry = entry.next_sibling()) {
    if (entry.type() != pugi::node_element || Local(entry.name()) != "entry") continue;
    if (Attr(Child(entry, "category"), "term") != kCRS4326) continue;
    for (pugi::xml_node link = entry.first_child(); link; link = link.next_sibling()) {
      if (link.type() != pugi::node_element || Local(link.name()) != "link") continue;
      if (Attr(link, "rel") != "alternate" || Attr(link, "type").find("gmz") == std::string::npos) continue;
      std::string href = Attr(link, "href");
      if (std::size_t at = href.find("http://"); at != std::string::npos) href.replace(at, 7, "https://");
      if (!FileName(href)) continue;
      // The set only answers whether an address is new; the vector keeps the order of the feed.
      if (seen.insert(href).second) out.push_back(std::move(href));
    }
  }
  return out;
}

// The tables are filled from the whole text before the first address is read, so an address may
// refer to a feature that follows it. Addresses go to the sink one by one, and those already
// passed on are not taken back when a later one ends the scan with an error.
lib::Result<std::int64_t> parseGMLText(const lib::ContextPtr& ctx, std::string_view text, const lib::Time& importedAt,
                                       const AddressSink& sink) {
  const Patterns& p = GML();
  const Lookup streets = Fill(p.street, text);
  const Lookup postCodes = Fill(p.postCode, text);
  const Lookup postNames = Fill(p.postName, text);
  const Lookup units = Fill(p.adminUnit, text);
  std::int64_t count = 0;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece body;
  // The null argument skips the address's gml:id. `body` is a view into `text`, not a copy.
  while (RE2::FindAndConsume(&in, p.address, static_cast<void*>(nullptr), &body)) {
    if (ctx->Done()) return ctx->Err().error();
    Address a;
    std::string id;
    if (RE2::PartialMatch(body, p.localID, &id)) a.SourceID = id;
    {
      re2::StringPiece rest = body;
      std::string designator, code;
      // The first designator that is not blank and has one of the two types wins. A blank one, or
      // one of another type, lets the search go on.
      while (RE2::FindAndConsume(&rest, p.locator, &designator, static_cast<void*>(nullptr), &code)) {
        const std::string_view d = lib::TrimSpace(designator);
        if (!d.empty() && (code == "addressNumber" || code == "buildingIdentifier")) {
          a.HouseNumber = std::string(d);
          break;
        }
      }
    }
    std::string postal;
    {
      re2::StringPiece rest = body;
      std::string ref;
      // Each field is filled by the first reference that resolves to a value for it, so the order
      // of the components decides. If the first names a unit "Lisboa" and the second a postal
      // descriptor with another name, the municipality stays "Lisboa".
      while (RE2::FindAndConsume(&rest, p.component, &ref)) {
        if (a.Street.empty()) {
          if (const std::string* v = Find(streets, ref)) a.Street = *v;
        }
        if (postal.empty()) {
          if (const std::string* v = Find(postCodes, ref)) postal = *v;
        }
        if (a.Municipality.empty()) {
          if (const std::string* v = Find(postNames, ref); v != nullptr && !v->empty()) {
            // Within one reference the postal name comes before the unit. The unit "PORTUGAL" is
            // passed over so that a later reference can still give the municipality.
            a.Municipality = *v;
          } else if (const std::string* u = Find(units, ref); u != nullptr && *u != "PORTUGAL") {
            a.Municipality = *u;
          }
        }
      }
    }
    if (a.Street.empty() && a.Municipality.empty()) continue;
    if (!a.HouseNumber.empty()) a.HouseNumber = CleanHouseNumber(a.HouseNumber);
    a.PostalCode = postal.empty() ? "" : NormalizePostalCode(postal);
    a.SearchStreet = NormalizeForSearch(a.Street);
    a.SearchCity = NormalizeCity(a.Municipality);
    a.SearchFull = BuildSearchFull(a.Street, a.HouseNumber, "", a.Municipality, a.PostalCode);
    a.ImportedAt = importedAt;
    if (lib::Status st = sink(a); !st.ok()) return st.error();
    ++count;
  }
  return count;
}

lib::Result<std::int64_t> ParseAndImport(const lib::ContextPtr& ctx, Database& db, const std::string& dir,
                                         const source::ProgressFunc& progress) {
  return ParseAndImportCapped(ctx, db, dir, progress, kMaxGMLBytes);
}

lib::Result<std::int64_t> ParseAndImportCapped(const lib::ContextPtr& ctx, Database& db, const std::string& dir,
                                               const source::ProgressFunc& progress, std::int64_t maxGMLBytes) {
  std::vector<std::string> zips;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".zip") && !it->is_directory()) zips.push_back(name);
  }
  if (ec) return lib::Errorf("failed to list ZIP files: %w", lib::Error(ec.message()));
  if (zips.empty()) return lib::Errorf("no ZIP files found in %s", dir);
  // A directory is listed in no fixed order; sorting makes the import order and the messages
  // repeatable.
  std::sort(zips.begin(), zips.end());
  source::Report(progress, 5, lib::Sprintf("Nalezeno %d ZIP souborů", zips.size()));
  auto ins = NewBatchInserter(db, kBatchSize);
  if (!ins.ok()) return lib::Errorf("failed to create batch inserter: %w", ins.error());
  Run run{ctx, *ins, lib::SystemClock().Now(), 0, maxGMLBytes};
  int last = 5;
  const std::size_t n = zips.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (ctx->Done()) {
      (void)ins->Rollback();
      return ctx->Err().error();
    }
    // With four archives the second starts at 5 + 22 = 27, the half being cut off. The first stays
    // at 5 and is not reported, and with very many archives those that share a percentage are
    // reported once.
    const int p = 5 + static_cast<int>(static_cast<double>(i) / static_cast<double>(n) * 90);
    if (p > last) {
      last = p;
      source::Report(progress, p, lib::Sprintf("%d/%d: %s", i + 1, n, zips[i]));
    }
    std::optional<Fatal> fatal;
    (void)processZipFile(run, (fs::path(dir) / zips[i]).string(), fatal);
    if (fatal) {
      (void)ins->Rollback();
      return fatal->err;
    }
    if (run.total % kBatchSize == 0) {
      if (lib::Status st = ins->Flush(); !st.ok()) {
        (void)ins->Rollback();
        return lib::Errorf("flush failed: %w", st.error());
      }
    }
  }
  if (lib::Status st = ins->CloseWithMaintenance(); !st.ok()) {
    return lib::Errorf("failed to finalize insert: %w", st.error());
  }
  return run.total;
}

source::SourceConfig Config() {
  return {.ID = "portugal",
          .Name = "Base Nacional de Moradas",
          .Country = "PRT",
          .Description = "Portuguese National Address Base (INE - Instituto Nacional de Estatística)",
          .DefaultAutoUpdateInterval = 8760};
}

lib::Result<std::vector<std::string>> Source::parseAtomFeed(const lib::ContextPtr& ctx, const std::string& url) const {
  static const httpclient::Client client({.Timeout = kFeedTimeout});
  auto res = client.Do(ctx, {.Method = "GET", .URL = url});
  if (!res.ok()) return res.error();
  if (res->Status != 200) return lib::Errorf("HTTP %d: %s", res->Status, httpclient::StatusText(res->Status));
  return ArchiveURLs(res->Body);
}

lib::Result<source::Downloaded> Source::download(const lib::ContextPtr& ctx, const std::string& cacheDir,
                                                 const source::ProgressFunc& progress) const {
  source::Report(progress, 0, "Získávání seznamu souborů z ATOM feedů...");
  std::vector<std::string> urls;
  constexpr int kCount = static_cast<int>(std::size(kFeeds));
  for (int k = 0; k < kCount; ++k) {
    if (ctx->Done()) return ctx->Err().error();
    source::Report(progress, k * 5 / kCount, lib::Sprintf("Parsování feedu %d/%d...", k + 1, kCount));
    const std::string feed = URL(kFeeds[k]);
    auto list = parseAtomFeed(ctx, feed);
    if (!list.ok()) return lib::Errorf("failed to parse ATOM feed %s: %w", feed, list.error());
    // Duplicates are removed within one feed only. An address repeated in another feed finds its
    // file present in the loop below and is skipped.
    urls.insert(urls.end(), list->begin(), list->end());
  }
  const std::size_t n = urls.size();
  source::Report(progress, 5, lib::Sprintf("Nalezeno %d souborů ke stažení", n));
  const std::string folder = (fs::path(cacheDir) / kFolder).string();
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return lib::Errorf("failed to create gml directory: %w", lib::Errorf("mkdir %s: %s", folder, std::strerror(errno)));
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (ctx->Done()) return ctx->Err().error();
    const std::string name = FileName(urls[j]).value_or("");  // ArchiveURLs keeps only named ones
    const std::string dest = (fs::path(folder) / name).string();
    const double share = 90.0 / static_cast<double>(n);
    // A file already there is kept on the strength of its name alone. A skipped file counts as
    // done, hence j + 1 here and j below: with three files the second gives 65 when skipped and 35
    // when its download starts.
    if (std::error_code ec; fs::exists(dest, ec)) {
      source::Report(progress, 5 + static_cast<int>(static_cast<double>(j + 1) * share),
                     lib::Sprintf("Přeskakuji %s (již staženo)", name));
      continue;
    }
    source::Report(progress, 5 + static_cast<int>(static_cast<double>(j) * share),
                   lib::Sprintf("Stahování %d/%d: %s", j + 1, n, name));
    lib::Status st = source::DownloadFile(ctx, {.URL = urls[j],
                                                .DestPath = dest,
                                                .MaxRetries = 2,
                                                .Timeout = kArchiveTimeout,
                                                .ProgressStart = 5,
                                                .ProgressEnd = 95,
                                                .Clock = &clock()});
    // One failed archive ends the download, but those fetched before it stay in the folder and are
    // skipped by the next attempt.
    if (!st.ok()) return lib::Errorf("failed to download %s: %w", urls[j], st.error());
  }
  return source::Downloaded{folder, std::string(kVersion)};
}

lib::Result<source::UpdateInfo> Source::checkUpdates(const lib::ContextPtr& ctx, lib::Time current) const {
  // Available only says that the index page answers. The latest date is a constant and is not
  // compared with `current`, which is passed through.
  const std::string url = URL(kIndexPath);
  auto probe = source::CheckURLAvailable(ctx, url);
  if (!probe.ok()) return lib::Errorf("failed to check for updates: %w", probe.error());
  return source::UpdateInfo{.Available = probe->Available,
                            .CurrentDate = current,
                            .LatestDate = lib::Time::DateUTC(2018, 3, 20),
                            .DownloadURL = url,
                            .Size = 0};
}

lib::Status Source::Import(const lib::ContextPtr& ctx, const source::ProgressFunc& progress) {
  SharedDatabase live = GetDB();
  if (!live) return source::ErrNotInitialized();
  const std::string folder = (fs::path(base()->GetCacheDir()) / kFolder).string();
  if (std::error_code ec; !fs::is_directory(folder, ec)) {
    return lib::Error("no downloaded files found, run download first");
  }
  (void)SetMetadata(*live, kMetaDownloadedFile, folder);
  (void)SetMetadata(*live, kMetaDownloadDate, source::Today(clock().Now()));
  return DelegatingSource::Import(ctx, progress);
}

std::shared_ptr<Source> New(Options opts) {
  return source::NewHostedSource<Source>(Config(), opts, kDefaultHost, ParseAndImport);
}

}  // namespace kestova::addressdb::portugal
