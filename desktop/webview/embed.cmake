# Writes a C++ source that holds files as webview assets.
#   cmake -DOUT=<file.cc> -DNAME=<function> -DBASE=<folder> "-DFILES=a;b" -P embed.cmake
# The function `std::span<const kestova::webview::Asset> NAME()` gives them
# by their path under BASE, with a leading "/". With -DGLOB=1 instead of
# FILES every file under BASE is taken, found when the script runs.
if(GLOB)
  file(GLOB_RECURSE FILES RELATIVE "${BASE}" "${BASE}/*")
  list(SORT FILES)
endif()
set(body "// Generated from the files under ${BASE}.\n#include <span>\n#include \"desktop/webview/webview.h\"\n\nnamespace {\n")
set(table "")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ "${BASE}/${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char d${i}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"/${f}\", {reinterpret_cast<const char*>(d${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "const kestova::webview::Asset kAssets[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND body "std::span<const kestova::webview::Asset> ${NAME}() { return kAssets; }\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
