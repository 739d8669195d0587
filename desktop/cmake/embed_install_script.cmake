# Writes the install script as a C++ byte array, with the release server and the signing team of
# this build filled in, and a copy of the filled-in script beside it for running by hand.
#
#   cmake -DINPUT=install.sh -DOUTPUT_CPP=x.cpp -DOUTPUT_SCRIPT=install.sh
#         -DDOWNLOADS_ORIGIN=https://... -DTEAM=ABCDE12345 -P embed_install_script.cmake
#
# The bytes go through as hex, so any byte of the file survives unchanged.
foreach(var INPUT OUTPUT_CPP OUTPUT_SCRIPT DOWNLOADS_ORIGIN TEAM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_install_script: ${var} is not set")
  endif()
endforeach()

# "ab" => "0x61,0x62," : one token per byte, so a replacement can only ever match whole bytes.
function(to_bytes out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

foreach(pair "@LANTERNFIELD_DOWNLOADS_ORIGIN@=${DOWNLOADS_ORIGIN}" "@LANTERNFIELD_TEAM@=${TEAM}")
  string(FIND "${pair}" "=" split)
  string(SUBSTRING "${pair}" 0 ${split} placeholder)
  math(EXPR split "${split} + 1")
  string(SUBSTRING "${pair}" ${split} -1 value)
  to_bytes(placeholder_bytes "${placeholder}")
  to_bytes(value_bytes "${value}")
  string(FIND "${bytes}" "${placeholder_bytes}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "embed_install_script: ${INPUT} lacks ${placeholder}")
  endif()
  string(REPLACE "${placeholder_bytes}" "${value_bytes}" bytes "${bytes}")
endforeach()

# Sixteen bytes per line as "\xNN" escapes: every byte is escaped, so no escape runs into the
# next character, and the literal's own final NUL stays out of the view.
string(REGEX REPLACE "0x(..)," "\\\\x\\1" bytes "${bytes}")
string(LENGTH "${bytes}" length)
set(lines "")
foreach(at RANGE 0 ${length} 64)
  string(SUBSTRING "${bytes}" ${at} 64 line)
  if(NOT line STREQUAL "")
    string(APPEND lines "    \"${line}\"\n")
  endif()
endforeach()
file(WRITE "${OUTPUT_CPP}.tmp"
     "// Generated at build time from desktop/src/install.sh; edit that file instead.\n"
     "#include \"install_script.hpp\"\n\n"
     "namespace lanternfield_gui {\n\n"
     "namespace {\n"
     "constexpr char bytes[] =\n${lines};\n"
     "} // namespace\n\n"
     "constinit const std::string_view INSTALL_SCRIPT{bytes, sizeof bytes - 1};\n\n"
     "} // namespace lanternfield_gui\n")
file(COPY_FILE "${OUTPUT_CPP}.tmp" "${OUTPUT_CPP}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT_CPP}.tmp")

file(READ "${INPUT}" text)
string(REPLACE "@LANTERNFIELD_DOWNLOADS_ORIGIN@" "${DOWNLOADS_ORIGIN}" text "${text}")
string(REPLACE "@LANTERNFIELD_TEAM@" "${TEAM}" text "${text}")
file(WRITE "${OUTPUT_SCRIPT}" "${text}")
