# Compiled-in configuration, warnings, sanitizers and the test helper shared by every folder.

# Reserved example domains by default, so that no build sends anything to a host we do not own.
set(LANTERNFIELD_CLOUD_ORIGIN "https://cloud.lanternfield.example" CACHE STRING "Cloud service origin")
set(LANTERNFIELD_LOG_SERVICE_ORIGIN "https://logs.lanternfield.example" CACHE STRING "Crash-report service origin")
set(LANTERNFIELD_DOWNLOADS_ORIGIN "https://downloads.lanternfield.example" CACHE STRING "Release server origin")
set(LANTERNFIELD_TEAM "EXAMPLE000" CACHE STRING "Code-signing team of the released client")
# Empty: crash reports trust the system's certificates. A loopback build names the certificate file
# of its local log service here, since that service's certificate is its own trust anchor.
set(LANTERNFIELD_LOG_SERVICE_CA "" CACHE FILEPATH "Certificates the crash-report posts trust instead of the system's")

foreach(origin LANTERNFIELD_CLOUD_ORIGIN LANTERNFIELD_LOG_SERVICE_ORIGIN LANTERNFIELD_DOWNLOADS_ORIGIN)
  if(NOT ${origin} MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "${origin} must be an https origin without a trailing '/': '${${origin}}'")
  endif()
endforeach()
if(LANTERNFIELD_LOG_SERVICE_CA MATCHES "[\"\\\\]")
  message(FATAL_ERROR "LANTERNFIELD_LOG_SERVICE_CA cannot hold quotes or backslashes")
endif()
if(NOT LANTERNFIELD_TEAM MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "LANTERNFIELD_TEAM must be letters and digits: '${LANTERNFIELD_TEAM}'")
endif()

# Build metadata: 8 hex digits of the commit, or zeros outside a git checkout.
include(${CMAKE_CURRENT_LIST_DIR}/build_id.cmake)
lanternfield_build_id(LANTERNFIELD_BUILD_ID ${PROJECT_SOURCE_DIR})
add_test(NAME build_id_from_git
         COMMAND ${CMAKE_COMMAND} -DWORK=${PROJECT_BINARY_DIR}/build_id_test
                 -P ${CMAKE_CURRENT_LIST_DIR}/tests/build_id_test.cmake)

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${PROJECT_BINARY_DIR}/generated/lanternfield/build_config.hpp @ONLY)
add_library(lanternfield_build_config INTERFACE)
add_library(lanternfield::build_config ALIAS lanternfield_build_config)
target_include_directories(lanternfield_build_config INTERFACE ${PROJECT_BINARY_DIR}/generated)

option(LANTERNFIELD_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(LANTERNFIELD_TSAN "Build with ThreadSanitizer" OFF)
if(LANTERNFIELD_SANITIZE AND LANTERNFIELD_TSAN)
  message(FATAL_ERROR "LANTERNFIELD_SANITIZE and LANTERNFIELD_TSAN cannot be combined")
endif()
if(LANTERNFIELD_SANITIZE)
  # No vptr check: the web engine is built without type information, and a shared pointer it
  # releases while another thread holds a weak reference ends in the standard library's code
  # compiled into our program, whose check then aborts on the engine's untyped object. Runtime
  # suppressions cannot name an untyped object; our code has almost no virtual functions to check.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(LANTERNFIELD_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Properties every test that opens a window gets. Under AddressSanitizer the exit-time leak check
# stops every thread to scan them, and this toolchain's tracer now and then crashes when one of the
# web view's threads is ending at that moment; those tests keep every other check.
set(LANTERNFIELD_DISPLAY_TEST_PROPERTIES LABELS display SKIP_RETURN_CODE 77)
if(LANTERNFIELD_SANITIZE)
  list(APPEND LANTERNFIELD_DISPLAY_TEST_PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()

# Warnings are errors in our own targets only.
function(lanternfield_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Werror)
endfunction()

# lanternfield_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest binary; every case becomes its own CTest entry. Label "concurrency" marks the
# tests that also run under ThreadSanitizer; "display" marks those that need an X display.
function(lanternfield_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  lanternfield_warnings(${name})
  find_package(GTest REQUIRED)
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Case names, not printed parameter values: those may hold raw bytes and addresses.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS "${arg_LABELS}")
endfunction()

# lanternfield_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program, built but not run
# by CTest; people read its figures.
function(lanternfield_bench name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${arg_SOURCES})
  lanternfield_warnings(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} benchmark::benchmark)
endfunction()
