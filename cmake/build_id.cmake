# lanternfield_build_id(<var> <source dir>): the first 8 hex digits of the commit checked out in
# <source dir>, or 00000000 outside a git checkout. Not `git rev-parse --short=8`: git prints more
# digits when 8 are ambiguous, and the version in every log record must keep its 14 characters.
#
#   git rev-parse HEAD => 3f9c2e41d0...    build id 3f9c2e41
#   no git, no checkout, anything else     build id 00000000
function(lanternfield_build_id var source_dir)
  execute_process(
    COMMAND git rev-parse HEAD
    WORKING_DIRECTORY ${source_dir}
    OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE git_result)
  string(SUBSTRING "${commit}" 0 8 id)
  string(REPEAT "[0-9a-f]" 8 eight_hex_digits)
  if(NOT git_result EQUAL 0 OR NOT id MATCHES "^${eight_hex_digits}$")
    set(id "00000000")
  endif()
  set(${var} ${id} PARENT_SCOPE)
endfunction()
