cmake_minimum_required(VERSION 3.25)
# Writes the linker version script from the export list: every export gets
# the library's own version node, everything else stays local.
file(STRINGS "${EXPORTS}" names)
set(body "")
foreach(n IN LISTS names)
  string(STRIP "${n}" n)
  if(NOT n STREQUAL "")
    string(APPEND body "    ${n};\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}.tmp" "${NODE} {\n  global:\n${body}  local:\n    *;\n};\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
