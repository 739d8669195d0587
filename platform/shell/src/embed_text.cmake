# Writes INPUT into OUTPUT as a C++ raw string returned by NAME (a qualified function name).
# Run with cmake -P at build time, so the script stays a real file.
file(READ "${INPUT}" text)
string(FIND "${text}" ")embedded\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
string(REGEX REPLACE "::[^:]+$" "" namespace "${NAME}")
string(REGEX REPLACE "^.*::" "" function "${NAME}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}.\n#include <string_view>\n\nnamespace ${namespace} {\n\n"
  "std::string_view ${function}() {\n    static constexpr std::string_view text = R\"embedded(${text})embedded\";\n"
  "    return text;\n}\n\n} // namespace ${namespace}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
