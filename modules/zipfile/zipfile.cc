/*
 * Reads ZIP archives through libarchive, from a file or from memory. Making an Archive walks all
 * headers once and keeps the resulting entry list, so a broken structure shows up before any entry
 * is opened. Opening an entry starts a new libarchive reader and walks the headers again up to the
 * wanted name. That reader moves into the EntryReader, so readers share the immutable Source but
 * no position.
 */
#include "zipfile/zipfile.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/format.h"
#include "lib/fs.h"

namespace kestova::zipfile {

const lib::Error& ErrInvalidArchive() {
  static const lib::Error err("invalid ZIP archive");
  return err;
}

const lib::Error& ErrLargerThanDeclared() {
  static const lib::Error err("entry larger than declared");
  return err;
}

// Where the archive's bytes come from: a file, opened anew for every
// reader, or bytes in memory shared by every reader.
struct Archive::Source {
  std::string path;
  std::string bytes;
  bool memory = false;
};

// One libarchive reader positioned in the archive, with its file.
struct EntryReader::Handle {
  archive* a = nullptr;
  int fd = -1;
  std::shared_ptr<const Archive::Source> src;  // keeps the bytes alive
  // The body runs before the members are destroyed, so the libarchive reader goes first, while the
  // descriptor is open and `src` still holds the bytes it reads. libarchive does not close a
  // descriptor it was given, hence the close here.
  ~Handle() {
    if (a != nullptr) archive_read_free(a);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

lib::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return lib::Errorf("%w: %s", ErrInvalidArchive(), text != nullptr ? text : "unknown archive error");
}

// Gives a reader standing before the first header. On an early return the Handle's destructor
// releases whatever was opened so far.
lib::Result<std::unique_ptr<EntryReader::Handle>> OpenHandle(const std::shared_ptr<const Archive::Source>& src) {
  auto h = std::make_unique<EntryReader::Handle>();
  h->src = src;
  if (!src->memory) {
    h->fd = ::open(src->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (h->fd < 0) return lib::SysError("open", src->path, errno);
  }
  h->a = archive_read_new();
  if (h->a == nullptr) return lib::Error("archive_read_new failed");
  archive_read_support_format_zip_seekable(h->a);
  // libarchive reads the memory in place without a copy, which is why the Handle must share
  // ownership of the source.
  const int rc = src->memory ? archive_read_open_memory(h->a, src->bytes.data(), src->bytes.size())
                             : archive_read_open_fd(h->a, h->fd, 64 * 1024);
  if (rc != ARCHIVE_OK) return ArchiveError(h->a);
  return h;
}

Entry Describe(archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  // The plain name can be null when it has no form in the current locale; the UTF-8 form is tried
  // next, and an entry with neither gets an empty name.
  if (raw == nullptr) raw = archive_entry_pathname_utf8(e);
  Entry out;
  out.Name = raw != nullptr ? raw : "";
  out.Size = archive_entry_size_is_set(e) ? static_cast<std::int64_t>(archive_entry_size(e)) : -1;
  out.Folder = archive_entry_filetype(e) == AE_IFDIR;
  return out;
}

lib::Result<std::vector<Entry>> List(const std::shared_ptr<const Archive::Source>& src) {
  auto h = OpenHandle(src);
  if (!h.ok()) return h.error();
  std::vector<Entry> entries;
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header((*h)->a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures; a mere warning still delivers a usable entry.
    if (rc < ARCHIVE_WARN) return ArchiveError((*h)->a);
    entries.push_back(Describe(e));
  }
  return entries;
}

}  // namespace

EntryReader::EntryReader(std::unique_ptr<Handle> h, Entry entry) : h_(std::move(h)), entry_(std::move(entry)) {}
EntryReader::~EntryReader() = default;

lib::Result<std::size_t> EntryReader::Read(char* buf, std::size_t n) {
  la_ssize_t got = archive_read_data(h_->a, buf, n);
  if (got < 0) {
    const char* text = archive_error_string(h_->a);
    return lib::Errorf("read %s: %s", entry_.Name, text != nullptr ? text : "unknown archive error");
  }
  read_ += static_cast<std::uint64_t>(got);
  // With 4 bytes declared, reads of 3 and 3 bring the total to 6: the first succeeds, the second
  // fails although its bytes are already in `buf`. A size of -1 turns the check off.
  if (entry_.Size >= 0 && read_ > static_cast<std::uint64_t>(entry_.Size)) {
    return lib::Errorf("%w: %s holds more than %d bytes", ErrLargerThanDeclared(), entry_.Name, entry_.Size);
  }
  return static_cast<std::size_t>(got);
}

lib::Result<std::unique_ptr<Archive>> Archive::Make(std::shared_ptr<const Source> src) {
  // The listing must come before `src` is moved into the archive below.
  auto entries = List(src);
  if (!entries.ok()) return entries.error();
  std::unique_ptr<Archive> zip(new Archive());
  zip->src_ = std::move(src);
  zip->entries_ = std::move(*entries);
  return zip;
}

lib::Result<std::unique_ptr<Archive>> Archive::OpenFile(const std::string& path) {
  auto src = std::make_shared<Source>();
  src->path = path;
  return Make(std::move(src));
}

lib::Result<std::unique_ptr<Archive>> Archive::OpenMemory(std::string bytes) {
  auto src = std::make_shared<Source>();
  src->bytes = std::move(bytes);
  src->memory = true;
  return Make(std::move(src));
}

lib::Result<std::unique_ptr<EntryReader>> Archive::Open(std::string_view name) const {
  auto h = OpenHandle(src_);
  if (!h.ok()) return h.error();
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = archive_read_next_header((*h)->a, &e);
    if (rc == ARCHIVE_EOF) return lib::Errorf("no entry %s in archive", name);
    if (rc < ARCHIVE_WARN) return ArchiveError((*h)->a);
    Entry entry = Describe(e);
    // The first entry with this name wins when there are duplicates. The reader now stands at the
    // entry's data, ready for Read.
    if (entry.Name == name) return std::unique_ptr<EntryReader>(new EntryReader(std::move(*h), std::move(entry)));
  }
}

}  // namespace kestova::zipfile
