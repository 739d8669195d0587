# lanternfield_build_id against a fake git first on PATH. Run as
#   cmake -DWORK=<empty folder> -P build_id_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../build_id.cmake)

# name | what the fake git does for `rev-parse HEAD` (`--short` gets 10 digits: 8 are ambiguous) | id
set(cases
  "FullCommit|echo 0123456789abcdef0123456789abcdef01234567|01234567"
  "Sha256Commit|echo fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210|fedcba98"
  "NotACheckout|echo 'fatal: not a git repository' >&2 && exit 128|00000000"
  "UpperCase|echo ABCDEF0123456789ABCDEF0123456789ABCDEF01|00000000"
  "TooShort|echo 0123456|00000000")

file(MAKE_DIRECTORY ${WORK})
set(ENV{PATH} "${WORK}:$ENV{PATH}")
set(failed 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 answer)
  list(GET fields 2 expected)
  file(WRITE ${WORK}/git.tmp
       "#!/bin/sh\ncase \"$*\" in\n*--short*) echo 0123456789 ;;\n*) ${answer} ;;\nesac\n")
  file(CHMOD ${WORK}/git.tmp PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(RENAME ${WORK}/git.tmp ${WORK}/git)
  lanternfield_build_id(id ${WORK})
  if(NOT id STREQUAL expected)
    message(SEND_ERROR "${name}: build id '${id}', expected '${expected}'")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "build id cases failed")
endif()
