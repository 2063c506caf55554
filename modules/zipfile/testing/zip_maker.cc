/*
 * Builds ZIP archives through libarchive, into a string or into a file. Each maker opens a writer
 * on its own output and hands it to WriteEntries, which adds the entries in order, then closes and
 * frees the writer. Closing writes the central directory, so the output is complete only after
 * that.
 */
#include "zipfile/testing/zip_maker.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <stdexcept>

namespace kestova::zipfile_testing {

namespace {

// Returning `n` tells libarchive that the whole block was taken.
la_ssize_t Append(archive*, void* out, const void* buf, std::size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

void WriteEntries(archive* a, const Entries& entries) {
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool folder = !name.empty() && name.back() == '/';
    archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, folder ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (!content.empty()) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

std::string MakeZip(const Entries& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Rounding the last block to 1 byte means no padding, so the string ends where the archive ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  WriteEntries(a, entries);
  return out;
}

void WriteZip(const std::string& path, const Entries& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  WriteEntries(a, entries);
}

}  // namespace kestova::zipfile_testing
