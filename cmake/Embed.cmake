# cmake -DOUT=<file.cpp> -DROOT=<dir> -DNAMESPACE=<ns> -DFILES="a|b/c" -P Embed.cmake
# Writes the bytes of each file below ROOT into a C++ table, so a program carries its web page
# and needs no file at run time. Names in the table are the paths relative to ROOT.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(entries "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ "${ROOT}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kFile${i}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the files of ${ROOT}; do not edit.
#include <span>
#include <string_view>

#include \"kindrel/internal/service/embedded.hpp\"

namespace ${NAMESPACE} {
namespace {
${body}
const EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

std::span<const EmbeddedFile> EmbeddedFiles() { return kFiles; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
