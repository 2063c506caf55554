// Generated test persons, and the pictures an installation offers for them.
//
//   server::SpecimenRequestFlags docs{.czEdoklady = true, .passport = true};
//   server::tDatabaseSpecimen s = server::generateRandomSpecimen("CZE", "F", 30, docs, dataDir, clock);
//   auto entries = server::ListPictureFolder(lib::JoinPath({dataDir, "faces"}));
//
// Every varying value of a generated person comes from one reading T of the
// clock, not from a random source: with S, U and M the whole seconds,
// microseconds and milliseconds of T since 1970, the first name is entry
// S mod 20 of the group's table, the surname entry U mod 20, the face
// "faces/specimen-<(M mod 5)+1>-<sex>.png" and the signature entry
// U mod n of the n PNG and JPEG files of "signatures" (both folders in the
// data folder, which the server neither creates nor fills). Two calls in
// the same millisecond get the same face, in the same microsecond the same
// surname and signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/catalogues/specimens/specimen.h"

namespace kestova::server {

// Which Czech documents a generated person carries: one ID card for either
// of the first two, then a passport.
struct SpecimenRequestFlags {
  bool czEdoklady = false;
  bool citizenCard = false;
  bool passport = false;
};

// A complete person for the nationality ("DEU", "POL" and "SVK" have tables
// of their own, anything else gets the Czech ones), sex and age, with a new
// uuid, not yet stored. Missing pictures leave the portrait or signature
// empty; it never fails.
tDatabaseSpecimen generateRandomSpecimen(std::string_view nationality, std::string_view sex, int age,
                                         const SpecimenRequestFlags& docs, const std::string& dataDir,
                                         const lib::Clock& clock);

// One picture of the picture lists: the file name and
// "data:image/png;base64," + the file's Base64.
struct FaceImage {
  std::string Name;
  std::string Content;
  static const lib::RecordInfo& Describe();
};

// One entry of a picture folder.
struct PictureFolderEntry {
  std::string Name;
  bool IsFolder = false;
};

// The entries of a folder in file-name order; a missing folder wraps
// lib::ErrNotExist().
lib::Result<std::vector<PictureFolderEntry>> ListPictureFolder(const std::string& dir);

// "data:image/png;base64," + the Base64 of the bytes, whatever they hold.
std::string PNGDataURL(std::string_view bytes);

}  // namespace kestova::server
