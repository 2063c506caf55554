/*
 * Builds test persons with names, pictures and Czech documents, and lists the picture folders they
 * draw from. generateRandomSpecimen reads the clock once and derives table indexes, numbers and
 * dates from that reading by remainders, so a fixed clock and unchanged folders give the same
 * person again, except for the uuids. GroupOf picks the tables, Date does the calendar arithmetic,
 * and ListPictureFolder and ReadPicture fetch the pictures. A failed read there only leaves a
 * picture empty, so the generator has no error to return.
 */
#include "server/catalogues/specimens/generator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/record_builder.h"
#include "lib/uuid.h"

namespace kestova::server {
namespace {

using Names = std::array<std::string_view, 20>;

// The tables of one nationality group.
struct NameGroup {
  // Each table needs exactly 20 names, since the generator takes its index modulo 20. A longer
  // list does not compile, but a shorter one does and fills up with empty names.
  Names firstMen, surnamesMen, firstWomen, surnamesWomen;
  std::string_view address, placeOfBirth;
};

// Used for both sexes, as these surnames have no separate female form; the other groups carry two
// lists.
constexpr Names kGermanSurnames = {"Müller", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer", "Wagner",
                                   "Becker", "Schulz", "Hoffmann", "Schäfer", "Koch", "Bauer", "Richter",
                                   "Klein", "Wolf", "Schröder", "Neumann", "Schwarz", "Zimmermann"};

constexpr NameGroup kGerman = {
    {"Michael", "Thomas", "Andreas", "Peter", "Wolfgang", "Klaus", "Jürgen", "Günter", "Stefan", "Christian", "Uwe",
     "Werner", "Horst", "Frank", "Dieter", "Rainer", "Bernd", "Hans", "Jörg", "Manfred"},
    kGermanSurnames,
    {"Maria", "Anna", "Ursula", "Elisabeth", "Petra", "Monika", "Gabriele", "Sabine", "Andrea", "Susanne",
     "Angelika", "Karin", "Renate", "Brigitte", "Claudia", "Helga", "Ingrid", "Gisela", "Christine", "Martina"},
    kGermanSurnames,
    "Teststraße 123, Berlin",
    "Berlin",
};

// Surnames such as Nowak and Wójcik stand unchanged in both lists, while Kowalski becomes
// Kowalska.
constexpr NameGroup kPolish = {
    {"Jan", "Piotr", "Andrzej", "Krzysztof", "Stanisław", "Tomasz", "Paweł", "Józef", "Marcin", "Marek", "Michał",
     "Grzegorz", "Jerzy", "Tadeusz", "Adam", "Wojciech", "Zbigniew", "Ryszard", "Dariusz", "Henryk"},
    {"Nowak", "Kowalski", "Wiśniewski", "Wójcik", "Kowalczyk", "Kamiński", "Lewandowski", "Zieliński", "Szymański",
     "Woźniak", "Dąbrowski", "Kozłowski", "Jankowski", "Mazur", "Wojciechowski", "Kwiatkowski", "Krawczyk",
     "Kaczmarek", "Piotrowski", "Grabowski"},
    {"Maria", "Anna", "Katarzyna", "Małgorzata", "Agnieszka", "Krystyna", "Barbara", "Ewa", "Elżbieta", "Zofia",
     "Janina", "Teresa", "Joanna", "Magdalena", "Monika", "Jadwiga", "Danuta", "Irena", "Halina", "Helena"},
    {"Nowak", "Kowalska", "Wiśniewska", "Wójcik", "Kowalczyk", "Kamińska", "Lewandowska", "Zielińska", "Szymańska",
     "Woźniak", "Dąbrowska", "Kozłowska", "Jankowska", "Mazur", "Wojciechowska", "Kwiatkowska", "Krawczyk",
     "Kaczmarek", "Piotrowska", "Grabowska"},
    "Testowa 123, Warszawa",
    "Warszawa",
};

constexpr NameGroup kSlovak = {
    {"Ján", "Peter", "Michal", "Martin", "Tomáš", "Lukáš", "Marek", "Matej", "Jakub", "Filip", "Andrej", "Štefan",
     "Jozef", "Pavol", "Vladimír", "Milan", "Miroslav", "Daniel", "Róbert", "Adam"},
    {"Novák", "Horváth", "Varga", "Tóth", "Nagy", "Kovács", "Molnár", "Baláž", "Kováč", "Szabó", "Farkas", "Lukáč",
     "Krajčí", "Gál", "Takács", "Kiss", "Oláh", "Papp", "Fehér", "Németh"},
    {"Mária", "Jana", "Eva", "Anna", "Katarína", "Zuzana", "Lucia", "Lenka", "Petra", "Monika", "Veronika",
     "Martina", "Alena", "Iveta", "Andrea", "Gabriela", "Daniela", "Silvia", "Michaela", "Renáta"},
    {"Nováková", "Horváthová", "Vargová", "Tóthová", "Nagyová", "Kovácsová", "Molnárová", "Balážová", "Kováčová",
     "Szabóová", "Farkasová", "Lukáčová", "Krajčíová", "Gálová", "Takácsová", "Kissová", "Oláhová", "Pappová",
     "Fehérová", "Némethová"},
    "Testovacia 123, Bratislava",
    "Bratislava",
};

// Also serves every nationality without tables of its own. The order of entries is part of the
// result: with an index of 3 and a surname index of 9 a woman is "Eva Němcová", so inserting or
// sorting names changes who a given clock reading produces.
constexpr NameGroup kCzech = {
    {"Jan", "Petr", "Pavel", "Tomáš", "Lukáš", "Martin", "Jakub", "Ondřej", "Václav", "Josef", "Jiří", "Miroslav",
     "František", "Jaroslav", "Milan", "Karel", "Zdeněk", "Stanislav", "Ladislav", "Michal"},
    {"Novák", "Svoboda", "Novotný", "Dvořák", "Černý", "Procházka", "Kučera", "Veselý", "Horáček", "Němec",
     "Pospíšil", "Hájek", "Jelínek", "Král", "Růžička", "Beneš", "Fiala", "Sedláček", "Doležal", "Kolář"},
    {"Jana", "Petra", "Pavla", "Eva", "Anna", "Lucie", "Barbora", "Kateřina", "Tereza", "Veronika", "Marie", "Hana",
     "Lenka", "Martina", "Markéta", "Alena", "Ivana", "Michaela", "Zuzana", "Dagmar"},
    {"Nováková", "Svobodová", "Novotná", "Dvořáková", "Černá", "Procházková", "Kučerová", "Veselá", "Horáčková",
     "Němcová", "Pospíšilová", "Hájková", "Jelínková", "Králová", "Růžičková", "Benešová", "Fialová",
     "Sedláčková", "Doležalová", "Kolářová"},
    "Test 123, Prague 1",
    "Prague",
};

// The codes are compared exactly, so "deu" in small letters gets the Czech tables, although the
// person keeps "deu" as nationality.
const NameGroup& GroupOf(std::string_view nationality) {
  if (nationality == "DEU") return kGerman;
  if (nationality == "POL") return kPolish;
  if (nationality == "SVK") return kSlovak;
  return kCzech;
}

// A calendar date with day arithmetic and years added as the calendar
// normalises them (29 February of a year without it becomes 1 March).
struct Date {
  std::int64_t year;
  int month, day;

  static Date Of(const lib::Time& t) {
    lib::Time::Civil c = t.civil();
    return {c.year, c.month, c.day};
  }
  // Only 29 February can overshoot its month here. AddDays(0) then recounts the date from 1
  // January: in 2023 it is offset 31 + 29 - 1 = 59, which is 1 March.
  Date AddYears(std::int64_t n) const {
    Date d{year + n, month, day};
    if (d.day > lib::DaysInMonth(d.year, d.month)) return d.AddDays(0);
    return d;
  }
  // Also normalises a day beyond its month's end.
  Date AddDays(std::int64_t n) const {
    std::int64_t y = 0;
    unsigned m = 0, dd = 0;
    // Counts in days from 1 January of the year, so month ends, leap years and negative steps need
    // no cases of their own.
    lib::CivilFromDays(lib::DaysFromCivil(year, 1, 1) + DayOffset() + n, y, m, dd);
    return {y, static_cast<int>(m), static_cast<int>(dd)};
  }
  std::string Text() const { return lib::Sprintf("%04d-%02d-%02d", year, month, day); }

 private:
  // Days since 1 January, which itself is 0. The day is not checked against its month, and
  // AddYears relies on that to roll 29 February over.
  std::int64_t DayOffset() const {
    std::int64_t days = 0;
    for (int m = 1; m < month; ++m) days += lib::DaysInMonth(year, m);
    return days + day - 1;
  }
};

// Turns any read failure into an empty string, so a missing picture does not stop the generator.
std::string ReadPicture(const std::string& path) {
  auto data = lib::ReadFile(path);
  if (!data.ok()) return {};
  return PNGDataURL(*data);
}

// The signature files: extensions compared as written.
bool IsSignatureFile(std::string_view name) {
  // Only the part from the last dot counts: "a.b.png" is accepted, "a.PNG" and a name without a
  // dot are not.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

}  // namespace

const lib::RecordInfo& FaceImage::Describe() {
  using Self = FaceImage;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("FaceImage")
      .KESTOVA_FIELD(Name, "name", kAlways)
      .KESTOVA_FIELD(Content, "content", kAlways)
      .Build();
  return info;
}

std::string PNGDataURL(std::string_view bytes) { return "data:image/png;base64," + lib::Base64Encode(bytes); }

// The folder handle is closed on every path after a successful opendir, before an error is
// returned or the list is sorted.
lib::Result<std::vector<PictureFolderEntry>> ListPictureFolder(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return lib::SysError("open", dir, errno);
  std::vector<PictureFolderEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // be 0 before each call, so it is cleared again after the loop body, where fstatat may have set
  // it.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    bool folder = e->d_type == DT_DIR;
    // Some file systems do not report the type with the entry, and only then is the file itself
    // asked. Links are not followed, so a link to a folder counts as no folder; a failed query
    // does too.
    if (e->d_type == DT_UNKNOWN && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      folder = S_ISDIR(st.st_mode);
    out.push_back({std::string(name), folder});
    errno = 0;
  }
  // Saved at once, because closedir may overwrite errno.
  const int err = errno;
  closedir(d);
  if (err != 0) return lib::SysError("readdirent", dir, err);
  // readdir gives no fixed order. Sorting by bytes makes the signature index point to the same
  // file each time; capitals come before small letters.
  std::sort(out.begin(), out.end(),
            [](const PictureFolderEntry& a, const PictureFolderEntry& b) { return a.Name < b.Name; });
  return out;
}

tDatabaseSpecimen generateRandomSpecimen(std::string_view nationality, std::string_view sex, int age,
                                         const SpecimenRequestFlags& docs, const std::string& dataDir,
                                         const lib::Clock& clock) {
  // The only clock reading. Seconds, microseconds and milliseconds must come from the same
  // instant, or names, numbers and dates would not belong together.
  const lib::Time t = clock.Now();
  const auto S = static_cast<std::uint64_t>(t.Unix());
  const auto U = static_cast<std::uint64_t>(t.UnixNano() / 1000);
  const auto M = static_cast<std::uint64_t>(t.UnixMilli());

  const NameGroup& group = GroupOf(nationality);
  // Any sex other than "M" gets the women's names, also "X", while the birth number below changes
  // only for "F".
  const bool man = sex == "M";
  const std::string firstName(man ? group.firstMen[S % 20] : group.firstWomen[S % 20]);
  const std::string surname(man ? group.surnamesMen[U % 20] : group.surnamesWomen[U % 20]);

  const Date today = Date::Of(t);
  const Date birth = today.AddYears(-age);
  // Women have 50 added to the month: born 1995-06-01 gives 955601. The suffix is the seconds
  // modulo 9000 plus 1000, so it has four digits, from 1000 to 9999; 1748773043 gives 2043. The
  // doubled remainder keeps the two year digits from turning negative for years before 0.
  const std::string birthNumber =
      lib::Sprintf("%02d%02d%02d/%04d", ((birth.year % 100) + 100) % 100, birth.month + (sex == "F" ? 50 : 0),
                   birth.day, (S % 9000) + 1000);

  tDatabaseSpecimen s;
  s.UUID = NewSpecimenUUID();
  s.Name = firstName + " " + surname;
  s.Description = "AI generated person";
  tSpecimenPerson& p = s.Person;
  p.Portrait = ReadPicture(
      lib::JoinPath({dataDir, "faces", lib::Sprintf("specimen-%d-%s.png", (M % 5) + 1, std::string(sex))}));
  // A folder that is missing or cannot be read leaves the signature empty.
  if (auto entries = ListPictureFolder(lib::JoinPath({dataDir, "signatures"})); entries.ok()) {
    std::vector<std::string> kept;
    for (const PictureFolderEntry& e : *entries)
      if (!e.IsFolder && IsSignatureFile(e.Name)) kept.push_back(e.Name);
    // The check for an empty list also prevents a remainder by zero. The index runs over the kept
    // files only, so adding or removing one can change which signature a given reading selects.
    if (!kept.empty()) p.Signature = ReadPicture(lib::JoinPath({dataDir, "signatures", kept[U % kept.size()]}));
  }
  p.FirstName = firstName;
  p.LastName = surname;
  p.DateOfBirth = birth.Text();
  p.Sex = std::string(sex);
  p.Address = std::string(group.address);
  p.BirthNumber = birthNumber;
  p.MaritalStatus = "single";
  p.PlaceOfBirth = std::string(group.placeOfBirth);
  p.Nationality = std::string(nationality);

  // Creates the list even when no document is requested, so that it is present but empty rather
  // than absent.
  s.Documents.emplace();
  // The Czech ID card and passport: type, authority, number and how many
  // days before today they were issued; each expires ten years later.
  auto add = [&](const char* type, const char* authority, std::string number, std::uint64_t daysBack) {
    // The cast must come before the minus: negating the unsigned count would wrap round to a huge
    // number.
    const Date issued = today.AddDays(-static_cast<std::int64_t>(daysBack));
    tSpecimenDocument d;
    d.UUID = NewSpecimenUUID();
    d.Type = type;
    d.DocumentNumber = std::move(number);
    d.IssueDate = issued.Text();
    d.ExpiryDate = issued.AddYears(10).Text();
    d.IssuingAuthority = authority;
    s.Documents->push_back(std::move(d));
  };
  // Both card flags together still give one card. The number is half the seconds, padded to nine
  // digits: 1748773043 gives 874386521. The age is 180 to 909 days; here 373 + 180 = 553 days
  // before 2025-06-01, which is 2023-11-26.
  if (docs.czEdoklady || docs.citizenCard)
    add("ID-CZ", "Prague City Hall", lib::Sprintf("%09d", (S / 2) % 1000000000), (S % 730) + 180);
  // Other divisors keep the passport from simply repeating the card's values: a quarter of the
  // seconds, cut to eight digits, gives 37193260. The age is 90 to 729 days, here 187 + 90 = 277,
  // so it was issued on 2024-08-28.
  if (docs.passport)
    add("Passport-CZ", "Czech Police", lib::Sprintf("%08d", (S / 4) % 100000000), ((S / 3) % 640) + 90);
  s.CreatedAt = t;
  s.UpdatedAt = t;
  s.Enabled = true;
  return s;
}

}  // namespace kestova::server
