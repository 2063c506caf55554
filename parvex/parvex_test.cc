/*
 * Tests the in-memory file system from end to end: the fixture writes real archives into a
 * temporary folder with libarchive, and the tests load them through NewFromGzipFile. They cover
 * name cleaning, header data, listings, positions, threads and the archive forms that must load.
 * Damaged input is made by altering the bytes of a good archive, and must give an error and no
 * partial file system. CleanPath also has a table of its own.
 */
#include "parvex/parvex.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testutil/testutil.h"

namespace kestova::parvex {
namespace {

using testutil::ReadFile;
using testutil::WriteFile;

// One entry to be written, with `type` holding a libarchive AE_IF* kind. An empty `symlink` means
// that no link target is set.
struct TarEntry {
  std::string name;
  std::string content;
  unsigned type;
  unsigned perm;
  std::int64_t mtime;
  std::string symlink;
};

TarEntry Reg(std::string name, std::string content, unsigned perm = 0644, std::int64_t mtime = 1700000000) {
  return {std::move(name), std::move(content), AE_IFREG, perm, mtime, ""};
}
TarEntry Dir(std::string name, std::int64_t mtime = 1600000000) {
  return {std::move(name), "", AE_IFDIR, 0755, mtime, ""};
}
TarEntry Link(std::string name, std::string target) {
  return {std::move(name), "", AE_IFLNK, 0777, 1600000000, std::move(target)};
}

class ParvexTest : public ::testing::Test {
 protected:
  // Writes a tar archive with libarchive, gzip-compressed unless `gzip` is false.
  std::string Write(const std::string& file, const std::vector<TarEntry>& entries,
                    int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, bool gzip = true) {
    std::string path = dir_ + "/" + file;
    archive* a = archive_write_new();
    archive_write_set_format(a, format);
    // Without this filter the file is a bare tar, which the damage test uses both as input and as
    // material to cut.
    if (gzip) archive_write_add_filter_gzip(a);
    EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const TarEntry& e : entries) {
      archive_entry* ae = archive_entry_new();
      archive_entry_set_pathname(ae, e.name.c_str());
      archive_entry_set_filetype(ae, e.type);
      archive_entry_set_perm(ae, e.perm);
      archive_entry_set_mtime(ae, e.mtime, 0);
      if (!e.symlink.empty()) archive_entry_set_symlink(ae, e.symlink.c_str());
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
      EXPECT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << archive_error_string(a);
      if (!e.content.empty()) {
        EXPECT_EQ(archive_write_data(a, e.content.data(), e.content.size()),
                  static_cast<la_ssize_t>(e.content.size()));
      }
      archive_entry_free(ae);
    }
    // Closing writes the tar end mark and flushes the gzip stream, so the file can be read once
    // the path is returned.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    return path;
  }

  // A failed load gives null after recording the failure, so each caller asserts on the pointer
  // before using it.
  FileSystemPtr Load(const std::string& path) {
    auto fs = NewFromGzipFile(path);
    EXPECT_TRUE(fs.ok()) << fs.error().message();
    return fs.ok() ? std::move(*fs) : nullptr;
  }

  testutil::TempDir tmp_;
  // Members are initialised in the order of declaration, so `tmp_` must stay above this line.
  const std::string dir_ = tmp_.path();
};

// Errors come back in angle brackets, so a failed open shows its reason in the comparison instead
// of passing for empty content. The content is copied because the File that keeps the view valid
// ends with this function.
std::string ContentOf(const FileSystem& fs, std::string_view name) {
  auto f = fs.Open(name);
  if (!f.ok()) return "<" + f.error().message() + ">";
  return std::string((*f)->Content());
}

TEST_F(ParvexTest, NamesAreCleanedLikeURLPaths) {
  // The stored names are unclean as well, so the cases below test cleaning at load time as much as
  // at look-up.
  auto fs = Load(Write("site.tgz", {Reg("./index.html", "<html>page</html>"),
                                    Reg("assets/app.js", "console.log(1)"),
                                    Reg("a//b/../c.js", "c")}));
  ASSERT_TRUE(fs);
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "<html>page</html>"},
      {"index.html", "<html>page</html>"},
      {"/assets/../index.html", "<html>page</html>"},
      {"/../../index.html", "<html>page</html>"},
      {"/assets/app.js", "console.log(1)"},
      {"assets//app.js/", "console.log(1)"},
      {"/./assets/./app.js", "console.log(1)"},
      {"/a/c.js", "c"},
      {"/a/b/../c.js", "c"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(ContentOf(*fs, name), want) << name;
    EXPECT_TRUE(fs->Exists(name)) << name;
  }
  EXPECT_FALSE(fs->Exists("/missing.html"));
  // "b/.." vanished while loading, so nothing is stored below "/a/b".
  EXPECT_FALSE(fs->Exists("/a/b/c.js"));
}

TEST_F(ParvexTest, StatCarriesTheHeader) {
  auto fs = Load(Write("site.tgz", {Reg("./index.html", "12345", 0640, 1700000123),
                                    Dir("assets/"),
                                    Link("assets/logo", "app.js")}));
  ASSERT_TRUE(fs);
  auto page = fs->Open("/index.html");
  ASSERT_TRUE(page.ok());
  const FileInfo& info = (*page)->Stat();
  EXPECT_EQ(info.name, "index.html");
  EXPECT_EQ(info.size, 5);
  // The mode carries the kind bits besides the permissions, so 0640 alone would not match.
  EXPECT_EQ(info.mode, static_cast<std::uint32_t>(S_IFREG | 0640));
  EXPECT_EQ(info.mod_time, lib::Time::FromUnix(1700000123));
  EXPECT_FALSE(info.is_dir);

  auto dir = fs->Open("/assets");
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ((*dir)->Stat().name, "assets");
  EXPECT_TRUE((*dir)->Stat().is_dir);
  EXPECT_TRUE(S_ISDIR((*dir)->Stat().mode));
  EXPECT_EQ((*dir)->Size(), 0);

  // Links are stored as entries of their own kind, without content.
  auto link = fs->Open("/assets/logo");
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(S_ISLNK((*link)->Stat().mode));
  EXPECT_FALSE((*link)->Stat().is_dir);
  EXPECT_EQ((*link)->Content(), "");
}

TEST_F(ParvexTest, ErrorsOfOpen) {
  auto fs = Load(Write("site.tgz", {Reg("assets/app.js", "js"), Reg("index.html", "page")}));
  ASSERT_TRUE(fs);

  // No directory entry was stored for assets/.
  auto dir = fs->Open("/assets");
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(lib::Is(dir.error(), ErrNotExist()));
  EXPECT_FALSE(fs->Exists("/assets"));

  // The last name needs the explicit length: "/index.html" has 11 characters and the 12th is the
  // NUL, which a plain C string would lose. The other names would reach stored entries if a
  // backslash counted as a separator.
  for (std::string name : {std::string("assets\\app.js"), std::string("/assets\\..\\index.html"),
                           std::string("\\index.html"), std::string("/index.html\0", 12)}) {
    auto f = fs->Open(name);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_TRUE(lib::Is(f.error(), ErrInvalidPath())) << name;
    EXPECT_EQ(f.error().message(), "invalid character in file path");
    EXPECT_FALSE(fs->Exists(name)) << name;
  }

  auto file = fs->Open("/index.html");
  ASSERT_TRUE(file.ok());
  auto listing = (*file)->Readdir(-1);
  ASSERT_FALSE(listing.ok());
  EXPECT_TRUE(lib::Is(listing.error(), ErrNotExist()));
}

TEST_F(ParvexTest, LaterDuplicateWins) {
  // The second name differs as written but cleans to "/index.html" too, so duplicates are judged
  // by the cleaned path.
  auto fs = Load(Write("site.tgz", {Reg("index.html", "old"), Reg("./x/../index.html", "new")}));
  ASSERT_TRUE(fs);
  EXPECT_EQ(ContentOf(*fs, "/index.html"), "new");
}

TEST_F(ParvexTest, ListingHoldsImmediateChildrenOnly) {
  // "./" stores the root itself, without which "/" could not be listed. "img2/c.png" comes without
  // a directory entry and shares the prefix "img", so it must show up neither in "/img" nor in
  // "/".
  auto fs = Load(Write("site.tgz", {Dir("./"),
                                    Reg("./index.html", "page"),
                                    Dir("img/"),
                                    Reg("img/b.png", "bb"),
                                    Reg("img/a.png", "a"),
                                    Dir("img/sub/"),
                                    Reg("img/sub/deep.png", "d"),
                                    Reg("img2/c.png", "c"),
                                    Dir("empty/")}));
  ASSERT_TRUE(fs);
  auto names = [&](std::string_view dir) {
    std::vector<std::string> out;
    auto f = fs->Open(dir);
    if (!f.ok()) return std::vector<std::string>{"<" + f.error().message() + ">"};
    auto listing = (*f)->Readdir(1);  // the count does not cut the listing
    if (!listing.ok()) return std::vector<std::string>{"<" + listing.error().message() + ">"};
    for (const FileInfo& fi : *listing) out.push_back(fi.name + (fi.is_dir ? "/" : ""));
    return out;
  };
  // "b.png" was stored before "a.png", so this also checks the sorting.
  EXPECT_EQ(names("/img"), (std::vector<std::string>{"a.png", "b.png", "sub/"}));
  EXPECT_EQ(names("/img/sub"), (std::vector<std::string>{"deep.png"}));
  EXPECT_EQ(names("/"), (std::vector<std::string>{"empty/", "img/", "index.html"}));
  EXPECT_EQ(names("/empty"), std::vector<std::string>{});
}

TEST_F(ParvexTest, EachOpenHasItsOwnPosition) {
  std::string body(100000, '\0');
  // The letters repeat every 26 bytes, and neither 7000 nor 3000 is a multiple of 26, so a block
  // skipped or read twice would shift the pattern and be noticed.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto fs = Load(Write("site.tgz", {Reg("big.js", body)}));
  ASSERT_TRUE(fs);
  auto f1 = fs->Open("/big.js");
  auto f2 = fs->Open("/big.js");
  ASSERT_TRUE(f1.ok() && f2.ok());

  std::string got1, got2;
  char buf[7000];
  // The two files advance at different speeds in turn. The first is done after 15 reads with data,
  // the second after 34, and the first keeps giving 0 in between.
  for (;;) {
    std::size_t n1 = (*f1)->Read(buf, sizeof buf);
    got1.append(buf, n1);
    std::size_t n2 = (*f2)->Read(buf, 3000);
    got2.append(buf, n2);
    if (n1 == 0 && n2 == 0) break;
  }
  EXPECT_EQ(got1, body);
  EXPECT_EQ(got2, body);
  EXPECT_EQ((*f1)->Len(), 0);

  File& f = **f1;
  // 100000 - 10 = 99990, which leaves exactly 10 bytes for a much larger request.
  auto pos = f.Seek(-10, Whence::kEnd);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 99990);
  EXPECT_EQ(f.Len(), 10);
  EXPECT_EQ(f.Read(buf, sizeof buf), 10u);
  EXPECT_EQ(std::string(buf, 10), body.substr(99990));

  // 5 and then 3 more puts the position at 8; reading 4 bytes moves it to 12, so the step of -13
  // below would land at -1.
  ASSERT_TRUE(f.Seek(5, Whence::kStart).ok());
  ASSERT_TRUE(f.Seek(3, Whence::kCurrent).ok());
  EXPECT_EQ(f.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), body.substr(8, 4));
  EXPECT_FALSE(f.Seek(-13, Whence::kCurrent).ok());
  EXPECT_EQ(f.Len(), static_cast<std::int64_t>(body.size()) - 12);  // a refused seek leaves the position

  // The position becomes 100050, past the end, where Len must be 0 and not -50.
  ASSERT_TRUE(f.Seek(50, Whence::kEnd).ok());
  EXPECT_EQ(f.Len(), 0);
  EXPECT_EQ(f.Read(buf, sizeof buf), 0u);

  // Only 3 of the 6 bytes asked for exist after offset 99997.
  EXPECT_EQ(f.ReadAt(buf, 6, 99997), 3u);
  EXPECT_EQ(std::string(buf, 3), body.substr(99997));
  EXPECT_EQ(f.ReadAt(buf, 6, 200000), 0u);

  EXPECT_TRUE(f.Close().ok());
  EXPECT_TRUE(f.Close().ok());
}

TEST_F(ParvexTest, ConcurrentReadersSeeWholeContent) {
  std::string body(1 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>(i % 251);
  auto fs = Load(Write("site.tgz", {Reg("blob.bin", body)}));
  ASSERT_TRUE(fs);
  // Sized before the threads start, so the vector never moves its strings, and each thread appends
  // only to its own, which needs no lock.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  // Step sizes run from 1000 to 3100 bytes, within the 4096-byte buffer, so the threads read at
  // different offsets. A thread that cannot open the file leaves its string empty and fails the
  // comparison.
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      auto f = fs->Open("/blob.bin");
      if (!f.ok()) return;
      char buf[4096];
      while (std::size_t n = (*f)->Read(buf, 1000 + t * 300)) got[t].append(buf, n);
    });
  }
  for (auto& th : threads) th.join();
  // A plain truth check keeps a failure from printing two strings of a megabyte each.
  for (const std::string& g : got) EXPECT_TRUE(g == body);
}

TEST_F(ParvexTest, HeaderFormsWithLongNames) {
  std::string long_dir(120, 'd');
  // 120 + 1 + 150 + 3 = 274 characters, more than the 100 bytes of a tar header's name field, so
  // pax and GNU tar need extra records for it.
  std::string long_name = long_dir + "/" + std::string(150, 'f') + ".js";
  for (int format : {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FORMAT_TAR_GNUTAR,
                     ARCHIVE_FORMAT_TAR_USTAR}) {
    std::vector<TarEntry> entries = {Reg("index.html", "page")};
    // ustar cannot hold a 150-character element.
    if (format != ARCHIVE_FORMAT_TAR_USTAR) entries.push_back(Reg(long_name, "long"));
    // The format number in the file name gives each round an archive of its own.
    auto fs = Load(Write("f" + std::to_string(format) + ".tgz", entries, format));
    ASSERT_TRUE(fs) << format;
    EXPECT_EQ(ContentOf(*fs, "/index.html"), "page") << format;
    if (format != ARCHIVE_FORMAT_TAR_USTAR) {
      EXPECT_EQ(ContentOf(*fs, "/" + long_name), "long") << format;
      // The long-name records describe the entry; they are no entries themselves.
      EXPECT_FALSE(fs->Exists("/././@LongLink")) << format;
    }
  }
}

// Archiving "." makes the tar command store names such as "./index.html" and an entry for each
// directory, so "/assets" can be opened here.
TEST_F(ParvexTest, ArchiveMadeByTarCommand) {
  std::string src = dir_ + "/src";
  std::filesystem::create_directories(src + "/assets");
  WriteFile(src + "/index.html", "<html>tar</html>");
  WriteFile(src + "/assets/app.js", "js");
  std::string cmd = "tar -C '" + src + "' -czf '" + dir_ + "/admin.tgz' .";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto fs = Load(dir_ + "/admin.tgz");
  ASSERT_TRUE(fs);
  EXPECT_EQ(ContentOf(*fs, "/index.html"), "<html>tar</html>");
  EXPECT_EQ(ContentOf(*fs, "/assets/../assets/app.js"), "js");
  auto assets = fs->Open("/assets");
  ASSERT_TRUE(assets.ok());
  EXPECT_TRUE((*assets)->Stat().is_dir);
}

TEST_F(ParvexTest, EmptyArchives) {
  // A tar with no entries (only its end mark), and a gzip of nothing at all.
  std::string no_entries = Write("empty.tgz", {});
  std::string nothing = dir_ + "/nothing.gz";
  // Opening and closing without a write leaves a valid gzip stream that inflates to nothing.
  gzFile gz = gzopen(nothing.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  gzclose(gz);
  for (const std::string& path : {no_entries, nothing}) {
    auto fs = Load(path);
    ASSERT_TRUE(fs) << path;
    // "/" and "" both clean to the root, which is missing as well because no entry stored it.
    for (const char* name : {"/", "index.html", ""}) {
      auto f = fs->Open(name);
      ASSERT_FALSE(f.ok()) << name;
      EXPECT_TRUE(lib::Is(f.error(), ErrNotExist())) << name;
    }
  }
}

TEST_F(ParvexTest, DamagedArchivesGiveNoFileSystem) {
  std::string body(50000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) % 256);
  std::string good = ReadFile(Write("good.tgz", {Reg("index.html", body), Reg("b.js", "b")}));
  // Makes sure the undamaged archive loads, so the failures below come from the damage.
  ASSERT_TRUE(NewFromGzipFile(dir_ + "/good.tgz").ok());

  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 0x55;  // first byte of the CRC in the gzip trailer
  // After a finished member the reader expects another gzip header, which this text is not.
  std::string garbage = good + "garbage after the gzip member";
  // A tar cut inside an entry's content, compressed whole.
  std::string tar = ReadFile(Write("plain.tar", {Reg("index.html", body)}, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED,
                                   /*gzip=*/false));
  // Keeps 2536 bytes, far fewer than the 50000 of content that the header announces. The gzip
  // layer around them is whole, so only the tar reader can notice the cut.
  std::string cut_tar = tar.substr(0, 1536 + 1000);
  std::string gz_cut_tar = dir_ + "/cut_tar.gz";
  gzFile gz = gzopen(gz_cut_tar.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  gzwrite(gz, cut_tar.data(), static_cast<unsigned>(cut_tar.size()));
  gzclose(gz);

  // Losing 4 bytes removes just the length field at the end of the gzip trailer. A file of zero
  // bytes is an error, unlike the valid gzip of nothing in EmptyArchives.
  const std::pair<std::string, std::string> cases[] = {
      {"truncated.tgz", good.substr(0, good.size() / 2)},
      {"no_trailer.tgz", good.substr(0, good.size() - 4)},
      {"bad_crc.tgz", bad_crc},
      {"garbage.tgz", garbage},
      {"text.tgz", "this is not gzip"},
      {"empty_file.tgz", ""},
  };
  for (const auto& [name, data] : cases) {
    WriteFile(dir_ + "/" + name, data);
    auto fs = NewFromGzipFile(dir_ + "/" + name);
    EXPECT_FALSE(fs.ok()) << name;
  }
  // An uncompressed tar is not accepted either.
  EXPECT_FALSE(NewFromGzipFile(dir_ + "/plain.tar").ok());
  auto cut = NewFromGzipFile(gz_cut_tar);
  ASSERT_FALSE(cut.ok());
  // Leaving out the first letter matches the word with a capital or a small one.
  EXPECT_NE(cut.error().message().find("runcated"), std::string::npos) << cut.error().message();

  auto missing = NewFromGzipFile(dir_ + "/missing.tgz");
  ASSERT_FALSE(missing.ok());
  // The error of reading the file is passed on unchanged, and its cause is still found by lib::Is.
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing.tgz: no such file or directory");
  EXPECT_TRUE(lib::Is(missing.error(), ErrNotExist()));
}

TEST(CleanPath, Table) {
  // Only an element that is exactly "." or ".." is special: "..a" and "b.." are ordinary names and
  // stay.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},          {"./index.html", "/index.html"},
      {"assets/", "/assets"}, {"a//b/../c.js", "/a/c.js"}, {"../../x", "/x"},
      {"/a/b/..", "/a"},   {"a/./b/.", "/a/b"}, {"..a/b..", "/..a/b.."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace kestova::parvex
