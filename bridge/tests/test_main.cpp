// Test main of the library's test programs: runs the tests, then removes this process's
// claim table when it was a private one (its name came from KT750A_SHARE_NAME) or when this
// process created it (for example when ctest only lists the tests).
#include <gtest/gtest.h>

#include <stdlib.h>

#ifndef _WIN32
#include <sys/mman.h>
#include <windows.h>
#endif

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
#ifndef _WIN32
    const char *name = Win32SharedSectionName("ShareArr");
    if (name != nullptr &&
        (getenv("KT750A_SHARE_NAME") != nullptr || Win32SharedSectionCreated("ShareArr"))) {
        shm_unlink(name);
    }
#endif
    return result;
}
