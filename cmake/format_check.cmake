# The format_check test: fails when a C or C++ file that git tracks differs from what
# clang-format makes of it with the repository's .clang-format.
#
#   cmake -DSOURCE_DIR=<checkout> -DCLANG_FORMAT=<program or empty> -P format_check.cmake
#
# Without clang-format, or outside a git checkout, it prints a line beginning with
# "format_check skipped:", which the test's SKIP_REGULAR_EXPRESSION turns into a skipped test.

if(NOT CLANG_FORMAT)
    message("format_check skipped: clang-format not found (Debian: clang-format)")
    return()
endif()
find_program(GIT git)
if(GIT)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} ls-files -- *.c *.cc *.cpp *.h *.hpp
                    OUTPUT_VARIABLE listed RESULT_VARIABLE listed_result ERROR_QUIET)
endif()
if(NOT GIT OR NOT listed_result EQUAL 0)
    message("format_check skipped: ${SOURCE_DIR} is not a git checkout, no tracked files")
    return()
endif()

# One path a line, relative to the checkout; files deleted from the working tree are left out.
string(REGEX MATCHALL "[^\n]+" listed "${listed}")
set(files "")
foreach(f IN LISTS listed)
    if(NOT f STREQUAL "" AND EXISTS ${SOURCE_DIR}/${f})
        list(APPEND files ${f})
    endif()
endforeach()

execute_process(COMMAND ${CLANG_FORMAT} --style=file --dry-run --Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
list(LENGTH files count)
if(NOT result EQUAL 0)
    string(REGEX MATCHALL "[^\n:]+:[0-9]+:[0-9]+: (warning|error)" places "${out}")
    set(differ "")
    foreach(p IN LISTS places)
        string(REGEX REPLACE ":[0-9]+:[0-9]+: (warning|error)$" "" p "${p}")
        list(APPEND differ ${p})
    endforeach()
    list(REMOVE_DUPLICATES differ)
    list(JOIN differ "\n  " differ)
    message(FATAL_ERROR "format_check: these files differ from .clang-format (clang-format "
                        "--dry-run <file> shows where, clang-format -i <file> fixes them):\n"
                        "  ${differ}")
endif()
message("format_check: ${count} files match .clang-format")
