# Script mode: writes OUT as the concatenation of PARTS (paths separated by "|"), each part
# preceded by a "// ---- <file name>" line and followed by a line break. Rewrites OUT only when
# its content changes.
string(REPLACE "|" ";" parts "${PARTS}")
set(content "")
foreach(part IN LISTS parts)
  get_filename_component(name "${part}" NAME)
  file(READ "${part}" text)
  string(APPEND content "// ---- ${name}\n${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND content "\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
