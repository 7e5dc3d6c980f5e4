# Writes a C++ source that holds the shell page's files, so the executable
# carries its own page and never reads it from disk.
#   cmake -DSHELL_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_shell_assets.cmake
#
# Each entry is "<file under SHELL_DIR>=<path it is served under>". The
# served paths are the ones index.html asks for; the files are named for
# what they are.
set(files
  "index.html=/index.html"
  "assets/shell.js=/assets/index-Bytm2ujs.js"
  "assets/shell.css=/assets/index-D9uGopEe.css")

set(body "// Generated from src/desktop/shell at build time; do not edit.\n")
string(APPEND body "#include \"desktop/shell_assets.h\"\n\n#include <array>\n\nnamespace vorpix {\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(entry IN LISTS files)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 rel)
  list(GET pair 1 served)
  file(READ "${SHELL_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND body "constexpr unsigned char kAsset${index}[] = {\n${bytes}0x00};\n\n")
  if(rel MATCHES "\\.html$")
    set(type "text/html")
  elseif(rel MATCHES "\\.js$")
    set(type "text/javascript")
  elseif(rel MATCHES "\\.css$")
    set(type "text/css")
  else()
    message(FATAL_ERROR "no content type for ${rel}")
  endif()
  string(APPEND table "    ShellAsset{\"${served}\", \"${type}\",\n               std::string_view(reinterpret_cast<const char*>(kAsset${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "const std::array kAssets{\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const ShellAsset> shell_assets() { return kAssets; }\n\n}  // namespace vorpix\n")

# Rewrite only on change, so an unchanged page does not rebuild the program.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${body}")
