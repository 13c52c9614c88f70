# Fuzz targets: one source file per target with LLVMFuzzerTestOneInput, kept beside the code it
# feeds (daemon/fuzz, bridge/fuzz), and a small corpus of inputs in the tree beside it.
#
# Two ways to build a target:
#  - FUZZING ON (the fuzz preset, clang): the libFuzzer program <name>, for tools/fuzz.sh.
#  - otherwise, with the tests: <name>_replay, the same target source with a plain main
#    (cmake/fuzz/replay_main.cpp) that runs every file of the corpus through it once; the ctest
#    fuzz_replay.<name> runs it. So every configuration (gcc, the sanitizers, the cross builds
#    under their emulators) checks that the inputs found so far still pass.
option(FUZZING "Build the fuzz targets as libFuzzer programs (clang only)" OFF)

# add_fuzz_target(<name> SOURCES <file>... LIBRARIES <lib>... [ENVIRONMENT <var=value>...])
# The corpus is fuzz/corpus/<name> beside the calling CMakeLists.txt.
function(add_fuzz_target name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;ENVIRONMENT")
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    if(FUZZING)
        add_executable(${name} ${arg_SOURCES})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    elseif(BUILD_TESTING)
        set(program ${name}_replay)
        add_executable(${program} ${arg_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz/replay_main.cpp)
        if(WIN32)
            target_link_options(${program} PRIVATE -static)
        endif()
        add_test(NAME fuzz_replay.${name} COMMAND ${program} ${corpus})
        set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300
                             ENVIRONMENT "${arg_ENVIRONMENT}")
        set(name ${program})
    else()
        return()
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz)
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
    project_warnings(${name})
endfunction()
