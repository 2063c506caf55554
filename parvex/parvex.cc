/*
 * Loads a gzip-compressed tar into memory and serves it as a map from cleaned path to entry.
 * NewFromGzipFile reads the file, Gunzip inflates it, LoadTar turns each header and its data into
 * an Entry, and ArchiveFileSystem builds the listings before the first look-up. Storing and
 * looking up both go through CleanPath, so different spellings of a path meet on one key. A File
 * shares ownership of its Entry and adds only a position, so it may outlive the file system.
 */
#include "parvex/parvex.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <new>

#include "lib/format.h"
#include "lib/fs.h"

namespace kestova::parvex {

const lib::Error& ErrNotExist() { return lib::ErrNotExist(); }

const lib::Error& ErrInvalidPath() {
  static const lib::Error err("invalid character in file path");
  return err;
}

// Splits at "/" and keeps a stack of elements. For "a//b/../c.js" it pushes "a", skips the empty
// part, pushes "b", pops it at "..", and pushes "c.js", giving "/a/c.js". A ".." on an empty stack
// is dropped.
std::string CleanPath(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // `i` may equal the size, which gives one last empty part; the step to `j + 1` then ends the
  // loop.
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out;
}

namespace {

// The view carries its length, so a NUL in the middle of the name is found and does not end the
// search.
bool HasInvalidCharacter(std::string_view name) {
  return name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

// Decompresses every gzip member of `in`. zlib checks each member's CRC and
// length, so a damaged or cut-off archive fails here rather than giving a
// partial file system.
lib::Result<std::string> Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only the gzip format, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return lib::Error("gzip: cannot initialise decompressor");
  const char* next = in.data();
  std::size_t left = in.size();
  // Hands zlib the next piece once the last is used up. `avail_in` is an unsigned int, so input
  // above UINT_MAX bytes has to go in several pieces.
  auto refill = [&] {
    if (zs.avail_in != 0 || left == 0) return;
    std::size_t n = std::min<std::size_t>(left, UINT_MAX);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
    zs.avail_in = static_cast<uInt>(n);
    next += n;
    left -= n;
  };
  std::string out;
  out.reserve(in.size() * 4);
  char buf[256 * 1024];
  for (;;) {
    refill();
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    // The output is taken before `rc` is looked at, because the last bytes can arrive together
    // with Z_STREAM_END.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // A piece may end exactly where a member does, so refill before deciding that the input is
      // finished. Whatever follows must be another gzip member: stray bytes fail as a bad header.
      refill();
      if (zs.avail_in == 0) break;
      // Another member follows (gzip streams may be concatenated).
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    // The output buffer is empty on every call, so no progress with no input left means the stream
    // was cut off. An input of zero bytes ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0) {
      inflateEnd(&zs);
      return lib::Error("unexpected EOF");
    }
    std::string msg = zs.msg != nullptr ? zs.msg : zError(rc);
    inflateEnd(&zs);
    return lib::Error(msg);
  }
  inflateEnd(&zs);
  return out;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

lib::Error ArchiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return lib::Error(msg != nullptr ? msg : "tar: read error");
}

std::string LastElement(const std::string& clean) {
  if (clean == "/") return clean;
  return clean.substr(clean.rfind('/') + 1);
}

// "/a/b" gives "/a" and "/a" gives "/". The root gives itself.
std::string ParentOf(const std::string& clean) {
  std::size_t slash = clean.rfind('/');
  return slash == 0 ? std::string("/") : clean.substr(0, slash);
}

class ArchiveFileSystem final : public FileSystem {
 public:
  explicit ArchiveFileSystem(std::map<std::string, std::shared_ptr<Entry>> entries) {
    // Listings are built once here, after later duplicates have replaced
    // earlier ones, so each shows exactly what Open would serve.
    for (auto& [path, entry] : entries) {
      // The root is its own parent by ParentOf and would otherwise be listed inside itself.
      if (path == "/") continue;
      auto parent = entries.find(ParentOf(path));
      // An entry whose directory was not stored, or is no directory, appears in no listing but can
      // still be opened.
      if (parent != entries.end() && parent->second->info.is_dir)
        parent->second->children.push_back(entry->info);
    }
    // This needs a loop of its own. A parent sorts before its children, so moving entries out
    // during the first loop would leave null pointers where the children look for their parent.
    for (auto& [path, entry] : entries) {
      std::sort(entry->children.begin(), entry->children.end(),
                [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
      entries_.emplace(path, std::move(entry));
    }
  }

  bool Exists(std::string_view name) const override {
    if (HasInvalidCharacter(name)) return false;
    return entries_.count(CleanPath(name)) != 0;
  }

  lib::Result<FilePtr> Open(std::string_view name) const override {
    if (HasInvalidCharacter(name)) return ErrInvalidPath();
    auto it = entries_.find(CleanPath(name));
    if (it == entries_.end()) return ErrNotExist();
    return std::make_unique<File>(it->second);
  }

 private:
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> entries_;
};

// Builds the whole map before making the file system; an error on the way discards all entries
// read so far.
lib::Result<FileSystemPtr> LoadTar(const std::string& tar) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return lib::Error("tar: cannot allocate reader");
  archive_read_support_format_tar(a.get());
  // A gzip stream holding no bytes at all is an archive without entries.
  archive_read_support_format_empty(a.get());
  if (archive_read_open_memory(a.get(), tar.data(), tar.size()) < ARCHIVE_WARN)
    return ArchiveError(a.get());

  std::map<std::string, std::shared_ptr<Entry>> entries;
  for (;;) {
    archive_entry* ae = nullptr;
    int rc = archive_read_next_header(a.get(), &ae);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return ArchiveError(a.get());

    const char* raw = archive_entry_pathname(ae);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(ae);
    // An entry without a readable name ends up at the root path.
    std::string path = CleanPath(raw != nullptr ? raw : "");

    auto entry = std::make_shared<Entry>();
    entry->info.name = LastElement(path);
    entry->info.size = archive_entry_size(ae);
    entry->info.mode = static_cast<std::uint32_t>(archive_entry_mode(ae));
    entry->info.mod_time = lib::Time::FromUnix(archive_entry_mtime(ae), archive_entry_mtime_nsec(ae));
    entry->info.is_dir = archive_entry_filetype(ae) == AE_IFDIR;

    char buf[64 * 1024];
    for (;;) {
      // The data has to be drained now, since the next header call moves the reader past it.
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return ArchiveError(a.get());
      if (n == 0) break;
      entry->content.append(buf, static_cast<std::size_t>(n));
    }
    // Assigning through the key replaces an earlier entry with the same cleaned path.
    entries[std::move(path)] = std::move(entry);
  }
  return FileSystemPtr(std::make_unique<ArchiveFileSystem>(std::move(entries)));
}

}  // namespace

std::size_t File::Read(void* dst, std::size_t n) {
  std::size_t got = ReadAt(dst, n, static_cast<std::uint64_t>(pos_));
  pos_ += static_cast<std::int64_t>(got);
  return got;
}

std::size_t File::ReadAt(void* dst, std::size_t n, std::uint64_t offset) const {
  const std::string& c = entry_->content;
  // Checking this first keeps the subtraction below from wrapping. With 100000 bytes, offset 99997
  // and `n` 6, 3 bytes are copied.
  if (offset >= c.size()) return 0;
  std::size_t got = std::min<std::size_t>(n, c.size() - offset);
  std::memcpy(dst, c.data() + offset, got);
  return got;
}

lib::Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  switch (whence) {
    case Whence::kStart: base = 0; break;
    case Whence::kCurrent: base = pos_; break;
    case Whence::kEnd: base = Size(); break;
  }
  std::int64_t next = 0;
  // `pos_` changes only after this check, so it is never negative and a refused seek leaves it
  // alone. From 12, an offset of -13 gives -1 and is refused.
  if (__builtin_add_overflow(base, offset, &next) || next < 0)
    return lib::Error("seek: invalid position");
  pos_ = next;
  return next;
}

std::int64_t File::Len() const { return pos_ >= Size() ? 0 : Size() - pos_; }

lib::Result<std::vector<FileInfo>> File::Readdir(int /*count*/) const {
  if (!entry_->info.is_dir) return ErrNotExist();
  return entry_->children;
}

lib::Result<FileSystemPtr> NewFromGzipFile(const std::string& path) {
  try {
    // No size limit: the archive is the administrator's own, and running out
    // of memory is reported below.
    auto compressed = lib::ReadFile(path, std::numeric_limits<std::size_t>::max());
    if (!compressed.ok()) return compressed.error();
    auto tar = Gunzip(*compressed);
    if (!tar.ok()) return tar.error();
    // The compressed bytes are released before the entries are built, to lower the peak memory
    // use.
    compressed->clear();
    compressed->shrink_to_fit();
    return LoadTar(*tar);
  } catch (const std::bad_alloc&) {
    return lib::Error(lib::Sprintf("read %s: out of memory", path));
  }
}

}  // namespace kestova::parvex
