// Paths of the maker's brand folder, shared by all of its programs on this machine.
//
//   std::string dir = lib::GetDataDir();                 // /var/lib/Pellion
//   std::string db = lib::GetDataDir({"geo", "x.db"});   // /var/lib/Pellion/geo/x.db
//
// The program-data folder is the value of the environment variable
// "ProgramData", or /var/lib when it is empty or unset; the result is always
// cleaned (no doubled or trailing separators). Nothing is created.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kestova::lib {

// The program-data folder of this machine: $ProgramData, else /var/lib.
std::string ProgramDataDir();

// ProgramDataDir()/Pellion joined with `names`, cleaned.
std::string GetDataDir(std::initializer_list<std::string_view> names = {});

// Joins the parts with '/' and cleans the result lexically: no doubled
// separators, no "." parts, ".." resolved, no trailing separator ("/" stays).
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace kestova::lib
