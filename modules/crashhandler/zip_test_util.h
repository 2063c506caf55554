// Test helpers: a strict reader of the ZIP files this module writes.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/testutil.h"

namespace kestova::crashhandler::testing {

// Holds one archive member as ParseZip rebuilds it: the header fields come from the central
// directory, except local_extra, which comes from the local header, and content, which inflateRaw
// produces from the compressed bytes. ParseZip checks that the archive's records agree with each
// other; ExpectPackageForm then checks the collected fields against the form wanted.
struct ZipEntry {
  std::string name;
  std::uint16_t version_needed = 0, flags = 0, method = 0, time = 0, date = 0;
  std::uint32_t crc = 0, compressed = 0, size = 0, offset = 0;
  std::uint16_t central_extra = 0, local_extra = 0, comment = 0;
  std::string content;  // inflated
};

// Little-endian: bytes 0x50 0x4b give 0x4b50. The unsigned casts stop bytes from 0x80 up being
// sign-extended into the high half. The caller keeps at + 1 inside b.
inline std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

inline std::uint32_t get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

inline std::string inflateRaw(std::string_view data, std::size_t expected) {
  z_stream zs{};
  // Negative window bits select a raw deflate stream, since ZIP members carry no zlib header or
  // checksum.
  EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
  // The spare byte lets an overlong stream show: with expected 5, a sixth byte fits and fails the
  // size check in ParseZip.
  std::string out(expected + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int ret = inflate(&zs, Z_FINISH);
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "trailing bytes after the deflate stream";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Reads the archive through its central directory and checks that every
// local header, data descriptor and CRC agrees with it.
inline std::vector<ZipEntry> ParseZip(std::string_view b) {
  std::vector<ZipEntry> entries;
  EXPECT_GE(b.size(), 22u);
  // EXPECT only records a failure and carries on, so this return is what keeps the subtraction
  // below from wrapping.
  if (b.size() < 22) return entries;
  const std::size_t eocd = b.size() - 22;  // no archive comment
  EXPECT_EQ(get32(b, eocd), 0x06054b50u);
  const std::uint16_t count = get16(b, eocd + 10);
  EXPECT_EQ(get16(b, eocd + 8), count);
  const std::uint32_t cd_size = get32(b, eocd + 12);
  const std::uint32_t cd_offset = get32(b, eocd + 16);
  // The directory must end exactly where the end record starts, with nothing between them.
  EXPECT_EQ(cd_offset + cd_size, eocd);
  std::size_t p = cd_offset;
  for (int i = 0; i < count; ++i) {
    ZipEntry e;
    EXPECT_EQ(get32(b, p), 0x02014b50u);
    e.version_needed = get16(b, p + 6);
    e.flags = get16(b, p + 8);
    e.method = get16(b, p + 10);
    e.time = get16(b, p + 12);
    e.date = get16(b, p + 14);
    e.crc = get32(b, p + 16);
    e.compressed = get32(b, p + 20);
    e.size = get32(b, p + 24);
    const std::uint16_t name_len = get16(b, p + 28);
    e.central_extra = get16(b, p + 30);
    e.comment = get16(b, p + 32);
    e.offset = get32(b, p + 42);
    e.name = std::string(b.substr(p + 46, name_len));
    // 46 fixed bytes precede the variable parts, so an 8-byte name with no extra or comment
    // advances p by 54.
    p += 46 + name_len + e.central_extra + e.comment;

    const std::size_t l = e.offset;
    EXPECT_EQ(get32(b, l), 0x04034b50u) << e.name;
    EXPECT_EQ(get16(b, l + 6), e.flags) << e.name;
    EXPECT_EQ(get16(b, l + 8), e.method) << e.name;
    EXPECT_EQ(get16(b, l + 10), e.time) << e.name;
    EXPECT_EQ(get16(b, l + 12), e.date) << e.name;
    const std::uint16_t local_name_len = get16(b, l + 26);
    e.local_extra = get16(b, l + 28);
    EXPECT_EQ(b.substr(l + 30, local_name_len), e.name);
    // The local header has its own name and extra lengths, so the data start is computed from
    // those, not from the central ones.
    const std::size_t data = l + 30 + local_name_len + e.local_extra;
    e.content = inflateRaw(b.substr(data, e.compressed), e.size);
    EXPECT_EQ(e.content.size(), e.size) << e.name;
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                    static_cast<uInt>(e.content.size())),
              e.crc)
        << e.name;
    // The descriptor directly follows the compressed data: signature, CRC, compressed size, then
    // full size, four bytes each.
    const std::size_t dd = data + e.compressed;
    EXPECT_EQ(get32(b, dd), 0x08074b50u) << e.name;
    EXPECT_EQ(get32(b, dd + 4), e.crc) << e.name;
    EXPECT_EQ(get32(b, dd + 8), e.compressed) << e.name;
    EXPECT_EQ(get32(b, dd + 12), e.size) << e.name;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Every entry as this module writes them: deflate, data descriptor, no
// time, no extra fields.
inline void ExpectPackageForm(const std::vector<ZipEntry>& entries) {
  for (const ZipEntry& e : entries) {
    EXPECT_EQ(e.method, 8) << e.name;
    // Only bit 3, which announces a data descriptor, is required; other flag bits may be set.
    EXPECT_EQ(e.flags & 0x0008, 0x0008) << e.name;
    EXPECT_EQ(e.version_needed, 20) << e.name;
    EXPECT_EQ(e.time, 0) << e.name;
    EXPECT_EQ(e.date, 0) << e.name;
    EXPECT_EQ(e.central_extra, 0) << e.name;
    EXPECT_EQ(e.local_extra, 0) << e.name;
    EXPECT_EQ(e.comment, 0) << e.name;
  }
}

// The exit status of `unzip -t` on the archive.
inline int UnzipTest(const std::string& dir, std::string_view bytes) {
  const std::string path = dir + "/check.zip";
  kestova::testutil::WriteFile(path, bytes);
  const std::string cmd = "/usr/bin/unzip -tqq '" + path + "' >/dev/null 2>&1";
  // system returns a wait status, so an exit code of 1 appears as 256 on Linux; zero means unzip
  // succeeded.
  return std::system(cmd.c_str());
}

}  // namespace kestova::crashhandler::testing
