# Writes OUT, a C++ file holding the bytes of every file given in FILES (names joined by "|") and
# the lookup WebFile(name) by base name (or FUNC(name), declared in HEADER, when those are given).
# Runs at build time, so an edited page is rebuilt without running cmake by hand.
string(REPLACE "|" ";" FILES "${FILES}")
if(NOT FUNC)
  set(FUNC WebFile)
  set(HEADER api/web_files.h)
endif()
set(arrays "")
set(entries "")
set(i 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "constexpr char kFile${i}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated at build time; do not edit.
#include \"${HEADER}\"

#include <array>
#include <utility>

namespace ludra::api {
namespace {
${arrays}
constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
${entries}};
}  // namespace

std::string_view ${FUNC}(std::string_view name) {
  for (const auto& [n, bytes] : kFiles) {
    if (n == name) return bytes;
  }
  return {};
}

}  // namespace ludra::api
")
# Touch the output only when it changed, so an unchanged page rebuilds nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
