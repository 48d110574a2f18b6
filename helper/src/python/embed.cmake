# Turns the files of the embedded Python package into a C++ source holding their bytes.
# Run at build time:
#   cmake -DPACKAGE_DIR=<folder of the package> -DOUTPUT=<source to write> -P embed.cmake
# The order of the files is the package's file table; the helper writes them in this order.
set(names __init__.py __main__.py actions.py client.py)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  file(READ "${PACKAGE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One trailing zero keeps an empty file a valid array; it is not part of the contents.
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    PackageFile{\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from helper/src/python/vesparol by embed.cmake; do not edit.
#include <array>
#include <span>
#include <string_view>

#include \"src/scripts.hpp\"

namespace vesparol_helper::scripts {

namespace {
${arrays}
const std::array<PackageFile, 4> kFiles = {
${entries}};
}  // namespace

std::span<const PackageFile> package_files() { return kFiles; }

}  // namespace vesparol_helper::scripts
")

file(WRITE "${OUTPUT}" "${content}")
