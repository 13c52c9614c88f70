# Writes the Windows SDK zip from the two Windows build trees (run by the `package` target):
#
#   cmake -DSOURCE_DIR=<source tree> -DOUTPUT=<zip> -DNAME=<its top folder> -DDLLTOOL=<llvm-dlltool>
#         -DX86_TREE=<win32 tree> -DX64_TREE=<win64 tree>
#         [-DOTHER_TREE=<one of them> -DOTHER_PRESET=<its preset>] -P package.cmake
#
# The tree that runs the target has built its library and tool already. OTHER_TREE, the
# other width's, is brought up to date here: configured with OTHER_PRESET when it has no
# cache yet, then its library and tool built. Each tree names its files in
# kt750a-sdk-files.cmake (written when it is configured).
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR OUTPUT NAME X86_TREE X64_TREE)
    if(NOT ${var})
        message(FATAL_ERROR "package.cmake: ${var} not given")
    endif()
endforeach()
if(NOT DLLTOOL)
    message(FATAL_ERROR "the SDK needs llvm-dlltool for the MSVC import libraries "
                        "(Debian package llvm)")
endif()

if(OTHER_TREE)
    if(NOT EXISTS ${OTHER_TREE}/CMakeCache.txt)
        execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${OTHER_TREE}
                                --preset ${OTHER_PRESET} COMMAND_ERROR_IS_FATAL ANY)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${OTHER_TREE} --target KT750A kt750a-tool
                    COMMAND_ERROR_IS_FATAL ANY)
endif()

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
set(stage ${output_dir}/kt750a-sdk-stage)
set(top ${stage}/${NAME})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${top}/include ${top}/def ${top}/example)

set(bridge ${SOURCE_DIR}/bridge)
file(COPY ${bridge}/sdk/README.txt DESTINATION ${top})
file(COPY ${bridge}/KT750A.h DESTINATION ${top}/include)
file(COPY ${bridge}/KT750A_x86.def ${bridge}/KT750A_x86_decorated.def ${bridge}/KT750A_x64.def
     DESTINATION ${top}/def)
file(COPY ${bridge}/sdk/example/kt750a_example.c DESTINATION ${top}/example)

# Per width: the tree, llvm-dlltool's machine and the definition file of the import libraries.
# 32-bit callers reference name@bytes: the decorated file, with the decoration killed (-k)
# in the names imported from the DLL.
set(x86_machine i386)
set(x86_def ${bridge}/KT750A_x86_decorated.def)
set(x86_kill -k)
set(x64_machine i386:x86-64)
set(x64_def ${bridge}/KT750A_x64.def)
set(x64_kill)
foreach(width x86 x64)
    string(TOUPPER ${width} WIDTH)
    set(tree ${${WIDTH}_TREE})
    if(NOT EXISTS ${tree}/kt750a-sdk-files.cmake)
        message(FATAL_ERROR "${tree} is not a configured Windows build tree of the library")
    endif()
    include(${tree}/kt750a-sdk-files.cmake) # kt750a_dll, kt750a_import_library, kt750a_tool
    file(MAKE_DIRECTORY ${top}/${width})
    file(COPY ${kt750a_dll} ${kt750a_tool} DESTINATION ${top}/${width})
    # mingw-w64: the import library of the build (on 32-bit the one made from the decorated
    # definition file).
    file(COPY_FILE ${kt750a_import_library} ${top}/${width}/libKT750A.dll.a)
    execute_process(COMMAND ${DLLTOOL} -m ${${width}_machine} -d ${${width}_def} -D KT750A.dll
                            ${${width}_kill} -l ${top}/${width}/KT750A.lib
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(REMOVE ${OUTPUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT} --format=zip ${NAME}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
message(STATUS "Windows SDK: ${OUTPUT}")
