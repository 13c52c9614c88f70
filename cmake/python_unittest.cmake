# Python unittest scripts as ctest tests, one test per test case, discovered rather than listed.
#
#   add_python_unittest_cases(PREFIX <prefix> SCRIPT <file.py>
#                             [ARGS <arg>...] [ENVIRONMENT <VAR=value>...] [TIMEOUT <seconds>])
#
# Registers <prefix>.<Class>.<test_method> for every case that unittest finds in the script,
# running "python3 <script> <args>... <Class>.<test_method>" (the script hands its command line
# to unittest.main). The cases are listed each time ctest reads the tests, by unittest's own
# loader (unittest_cases.py), so a test method added to a script runs without being named here
# and without a new configure; a script that cannot be listed, or lists no case, shows as the
# failing test <prefix>.discovery. ARGS and ENVIRONMENT may hold generator expressions.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(python_unittest_lister ${CMAKE_CURRENT_LIST_DIR}/unittest_cases.py)
set(python_unittest_template ${CMAKE_CURRENT_LIST_DIR}/python_unittest_cases.cmake.in)

function(add_python_unittest_cases)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;SCRIPT;TIMEOUT" "ARGS;ENVIRONMENT")
    if(NOT arg_PREFIX OR NOT arg_SCRIPT)
        message(FATAL_ERROR "add_python_unittest_cases: PREFIX and SCRIPT are required")
    endif()
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 300)
    endif()
    get_filename_component(SCRIPT ${arg_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(PREFIX ${arg_PREFIX})
    set(PYTHON ${Python3_EXECUTABLE})
    set(LISTER ${python_unittest_lister})
    # Every value goes into the generated file as a bracket argument: taken as it stands.
    set(ARGS "")
    foreach(a IN LISTS arg_ARGS)
        string(APPEND ARGS " [==[${a}]==]")
    endforeach()
    set(PROPERTIES "TIMEOUT ${arg_TIMEOUT}")
    if(arg_ENVIRONMENT)
        string(APPEND PROPERTIES " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
    endif()

    file(READ ${python_unittest_template} template)
    string(CONFIGURE "${template}" content @ONLY)
    get_filename_component(script_name ${SCRIPT} NAME_WE)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${PREFIX}.${script_name}.cases.cmake)
    file(GENERATE OUTPUT ${include_file} CONTENT "${content}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
