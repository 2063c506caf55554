/*
 * Streams a ZIP archive front to back without returning to bytes already written. CreateEntry ends
 * the open entry, restarts the shared deflate stream and emits a local header; Write updates the
 * checksum and pushes data through deflateStep; finishEntry ends the compressed data and emits the
 * values the header left blank. Close repeats what was recorded in entries as the central
 * directory, then flushes. Output goes through emit, whose running offset supplies the positions
 * in that directory, and a failure kept in err stops later output.
 */
#include "crashhandler/zip_writer.h"

#include <zlib.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "lib/format.h"
#include "lib/text.h"

namespace kestova::crashhandler {
namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndOfCentralSig = 0x06054b50;
constexpr std::uint16_t kVersion20 = 20;  // deflate and data descriptors
constexpr std::uint16_t kMadeByUnix = 3 << 8;  // "version made by": Unix attributes
constexpr std::uint16_t kExtendedTimestamp = 0x5455;  // "UT": Unix modification time
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUTF8 = 0x0800;
constexpr std::uint16_t kFlagMaxCompression = 0x0002;  // deflate option bits: level 8 or 9
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::size_t kMaxEntries = 0xFFFF;
constexpr std::size_t kBufferSize = 64 * 1024;

// ZIP fields are little-endian, so bytes are shifted out by hand, whatever the host's byte order.
// put32 turns 0x04034b50 into 50 4b 03 04.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The MS-DOS time and date of a moment in local time; 1980-01-01 for anything
// earlier, which the format cannot hold.
void dosTime(const lib::Time& t, std::uint16_t& time, std::uint16_t& date) {
  lib::Time::Civil c = t.Local().civil();
  if (c.year < 1980) {
    time = 0;
    date = (1 << 5) | 1;
    return;
  }
  if (c.year > 2107) c.year = 2107;
  // Seconds are halved because they have only five bits, and seven bits of year from 1980 explain
  // the cap at 2107. For 2024-05-06 09:08:10 the time is 9<<11 | 8<<5 | 5 = 18693 and the date
  // 44<<9 | 5<<5 | 6 = 22694.
  time = static_cast<std::uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
  date = static_cast<std::uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
}

// The extended timestamp field with the modification time only (the same
// form in the local and the central header).
std::string timestampField(const lib::Time& t) {
  std::string f;
  put16(f, kExtendedTimestamp);
  // Length of the data that follows: one flag byte and four bytes of Unix seconds.
  put16(f, 5);
  f.push_back(1);  // flags: modification time present
  put32(f, static_cast<std::uint32_t>(t.Unix()));
  return f;
}

bool hasNonASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

struct ZipStreamWriter::Impl {
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint16_t time = 0, date = 0;  // MS-DOS form; 0 without EntryInfo
    std::string extra;                 // extra fields of both headers
    std::uint16_t made_by = kVersion20;
    std::uint32_t external = 0;        // external attributes
  };

  // Kept as a reference: a lambda passed straight to the constructor would become a temporary
  // Writer, gone after that statement, so callers hold the Writer in a variable.
  const Writer& sink;
  int level;
  // zlib's internal state points back to this struct, so it must stay at one address after
  // deflateInit2.
  z_stream zs{};
  bool zs_ready = false;
  std::string buf;
  std::uint64_t offset = 0;  // bytes handed to emit, buffered or not
  std::vector<Entry> entries;
  bool entry_open = false;
  lib::Status err;  // the first failure of the sink or of zlib; sticky
  bool closed = false;
  lib::Status close_result;
  std::vector<unsigned char> chunk = std::vector<unsigned char>(kBufferSize);

  Impl(const Writer& s, int l) : sink(s), level(l) {}
  // Only releases zlib. Without Close, buffered bytes are dropped and the archive has no central
  // directory.
  ~Impl() {
    if (zs_ready) deflateEnd(&zs);
  }

  lib::Status flush() {
    if (!err.ok()) return err;
    if (buf.empty()) return {};
    // An exception from the sink becomes the kept error. The buffer is emptied after a failure
    // too, since err then refuses further output.
    try {
      lib::Status st = sink(buf);
      if (!st.ok()) err = st.error();
    } catch (const std::exception& e) {
      err = lib::Errorf("writer failed: %s", e.what());
    } catch (...) {
      err = lib::Error("writer failed");
    }
    buf.clear();
    return err;
  }

  lib::Status emit(std::string_view data) {
    if (!err.ok()) return err;
    // The piece is appended whole before the size check, so one sink call can receive more than
    // kBufferSize: 60000 bytes waiting plus 10000 new ones go out as 70000.
    buf.append(data);
    offset += data.size();
    if (buf.size() >= kBufferSize) return flush();
    return {};
  }

  // Runs deflate over the pending input and emits what it produces.
  lib::Status deflateStep(int mode) {
    Entry& e = entries.back();
    for (;;) {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      const int ret = deflate(&zs, mode);
      if (ret == Z_STREAM_ERROR) {
        err = lib::Error("zip: deflate failed");
        return err;
      }
      const std::size_t produced = chunk.size() - zs.avail_out;
      e.compressed += produced;
      if (auto st = emit(std::string_view(reinterpret_cast<const char*>(chunk.data()), produced));
          !st.ok()) {
        return st;
      }
      // When finishing, only Z_STREAM_END means the last block is out. Otherwise spare room in
      // chunk shows that deflate has used up its input. If the output fills chunk exactly, one
      // more round runs; it may produce nothing and return Z_BUF_ERROR, which is why only
      // Z_STREAM_ERROR counts as a failure.
      if (mode == Z_FINISH ? ret == Z_STREAM_END : zs.avail_out != 0) return {};
    }
  }

  lib::Status finishEntry() {
    if (!entry_open) return {};
    entry_open = false;
    zs.next_in = nullptr;
    zs.avail_in = 0;
    if (auto st = deflateStep(Z_FINISH); !st.ok()) return st;
    const Entry& e = entries.back();
    if (e.compressed > kMax32 || e.size > kMax32) return lib::Errorf("zip: entry %s is too large", e.name);
    std::string d;
    put32(d, kDataDescriptorSig);
    put32(d, e.crc);
    put32(d, static_cast<std::uint32_t>(e.compressed));
    put32(d, static_cast<std::uint32_t>(e.size));
    return emit(d);
  }
};

ZipStreamWriter::ZipStreamWriter(const Writer& sink, int level)
    : impl_(std::make_unique<Impl>(sink, level)) {}

ZipStreamWriter::~ZipStreamWriter() = default;

int ZipStreamWriter::entries() const { return static_cast<int>(impl_->entries.size()); }

lib::Status ZipStreamWriter::CreateEntry(std::string_view name) { return CreateEntry(name, nullptr); }

lib::Status ZipStreamWriter::CreateEntry(std::string_view name, const EntryInfo& info) {
  return CreateEntry(name, &info);
}

lib::Status ZipStreamWriter::CreateEntry(std::string_view name, const EntryInfo* info) {
  Impl& z = *impl_;
  if (z.closed) return lib::Error("zip: archive already closed");
  if (!z.err.ok()) return z.err;
  // The open entry ends before the new name is checked, so after a refusal below, Write has no
  // entry until a CreateEntry succeeds.
  if (auto st = z.finishEntry(); !st.ok()) return st;
  if (name.size() > 0xFFFF) return lib::Error("zip: entry name too long");
  if (z.entries.size() >= kMaxEntries) return lib::Error("zip: too many entries");
  if (z.offset > kMax32) return lib::Error("zip: archive too large");

  if (!z.zs_ready) {
    // Negative window bits give raw deflate data without zlib's own header and checksum, as ZIP
    // stores it. Later entries reuse the stream through deflateReset, which keeps its memory and
    // level.
    if (deflateInit2(&z.zs, z.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return lib::Error("zip: deflate initialisation failed");
    }
    z.zs_ready = true;
  } else if (deflateReset(&z.zs) != Z_OK) {
    return lib::Error("zip: deflate reset failed");
  }

  Impl::Entry e;
  e.name = std::string(name);
  e.flags = kFlagDataDescriptor;
  // ASCII names need no flag, and a name that is not valid UTF-8 goes out unchanged without
  // claiming that encoding.
  if (hasNonASCII(name) && lib::IsValidUTF8(name)) e.flags |= kFlagUTF8;
  e.offset = z.offset;
  e.crc = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  if (info != nullptr) {
    if (z.level >= 8) e.flags |= kFlagMaxCompression;
    dosTime(info->modified, e.time, e.date);
    e.extra = timestampField(info->modified);
    e.made_by = kMadeByUnix | kVersion20;
    // The upper half holds the Unix mode: S_IFREG | 0640 is 0x81A0, stored as 0x81A00000.
    e.external = info->mode << 16;
  }

  std::string h;
  put32(h, kLocalHeaderSig);
  put16(h, kVersion20);
  put16(h, e.flags);
  put16(h, kMethodDeflate);
  put16(h, e.time);
  put16(h, e.date);
  put32(h, 0);  // crc, sizes: in the data descriptor
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<std::uint16_t>(name.size()));
  put16(h, static_cast<std::uint16_t>(e.extra.size()));
  h.append(name);
  h.append(e.extra);
  z.entries.push_back(std::move(e));
  z.entry_open = true;
  return z.emit(h);
}

lib::Status ZipStreamWriter::Write(std::string_view data) {
  Impl& z = *impl_;
  if (!z.err.ok()) return z.err;
  if (!z.entry_open) return lib::Error("zip: no entry to write to");
  Impl::Entry& e = z.entries.back();
  while (!data.empty()) {
    // zlib counts in uInt; feed large pieces in parts.
    const std::size_t n = data.size() < (1u << 30) ? data.size() : (1u << 30);
    e.crc = static_cast<std::uint32_t>(
        crc32(e.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    e.size += n;
    // zlib declares next_in without const, but deflate only reads it. deflateStep consumes the
    // whole piece before it returns success, so the caller may reuse its buffer after Write.
    z.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.zs.avail_in = static_cast<uInt>(n);
    if (auto st = z.deflateStep(Z_NO_FLUSH); !st.ok()) return st;
    data.remove_prefix(n);
  }
  return {};
}

lib::Status ZipStreamWriter::Close() {
  Impl& z = *impl_;
  if (z.closed) return z.close_result;
  // Set before any work, so the archive is finished at most once, even on failure, and CreateEntry
  // is refused from here on.
  z.closed = true;
  auto finish = [&]() -> lib::Status {
    if (auto st = z.finishEntry(); !st.ok()) return st;
    // Taken after finishEntry, so it lies just past the last data descriptor.
    const std::uint64_t cd_start = z.offset;
    for (const Impl::Entry& e : z.entries) {
      std::string c;
      put32(c, kCentralHeaderSig);
      put16(c, e.made_by);   // MS-DOS attributes (or Unix ones), version 2.0
      put16(c, kVersion20);  // needed to extract
      put16(c, e.flags);
      put16(c, kMethodDeflate);
      put16(c, e.time);
      put16(c, e.date);
      put32(c, e.crc);
      put32(c, static_cast<std::uint32_t>(e.compressed));
      put32(c, static_cast<std::uint32_t>(e.size));
      put16(c, static_cast<std::uint16_t>(e.name.size()));
      put16(c, static_cast<std::uint16_t>(e.extra.size()));
      put16(c, 0);  // comment length
      put16(c, 0);  // disk number
      put16(c, 0);  // internal attributes
      put32(c, e.external);
      put32(c, static_cast<std::uint32_t>(e.offset));
      c.append(e.name);
      c.append(e.extra);
      if (auto st = z.emit(c); !st.ok()) return st;
    }
    const std::uint64_t cd_size = z.offset - cd_start;
    if (cd_start > kMax32 || cd_size > kMax32) return lib::Error("zip: archive too large");
    std::string end;
    put32(end, kEndOfCentralSig);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint16_t>(z.entries.size()));
    put16(end, static_cast<std::uint16_t>(z.entries.size()));
    put32(end, static_cast<std::uint32_t>(cd_size));
    put32(end, static_cast<std::uint32_t>(cd_start));
    put16(end, 0);  // comment length
    if (auto st = z.emit(end); !st.ok()) return st;
    return z.flush();
  };
  z.close_result = finish();
  return z.close_result;
}

}  // namespace kestova::crashhandler
