# The product library. On Linux KT750A is complete in core.cmake. On Windows it becomes the
# DLL that ships: no C runtime (it imports only KERNEL32, USER32 and SETUPAPI), the 64
# exports by ordinal from the architecture's definition file, and on 32-bit an import
# library for __stdcall callers built from the decorated definition file.
if(NOT WIN32)
    return()
endif()
