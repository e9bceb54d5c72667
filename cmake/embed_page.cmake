# Writes OUT, a C++ source that holds the files of tnmap view's page as
# kPageFiles (tools/tnmap/view.h): cmake -DOUT=view_page.cpp
# -DFILES="NAME=PATH|NAME=PATH..." -P embed_page.cmake. Each file becomes a
# raw string literal; its Content-Type follows from its name's ending.
set(delimiter "tnmap_page")
set(rows "")
set(literals "")
string(REPLACE "|" ";" files "${FILES}")
set(n 0)
foreach(pair IN LISTS files)
  string(FIND "${pair}" "=" equals)
  string(SUBSTRING "${pair}" 0 ${equals} name)
  math(EXPR after "${equals} + 1")
  string(SUBSTRING "${pair}" ${after} -1 path)
  file(READ "${path}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the text that ends the literal it is put in")
  endif()
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "no Content-Type for ${name}")
  endif()
  string(APPEND literals "constexpr char kFile${n}[] = R\"${delimiter}(${text})${delimiter}\";\n")
  string(APPEND rows "    {\"${name}\", \"${type}\", {kFile${n}, sizeof kFile${n} - 1}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.new" "// Made by cmake/embed_page.cmake from the page's files; not to be edited.
#include \"tools/tnmap/view.h\"

namespace tnmap {
namespace {
${literals}}  // namespace

const PageFile kPageFiles[] = {
${rows}};
const size_t kPageFileCount = ${n};

}  // namespace tnmap
")
file(RENAME "${OUT}.new" "${OUT}")
