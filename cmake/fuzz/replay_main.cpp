// The plain driver of a fuzz target: runs every file of the directories (or the files) named on
// the command line through LLVMFuzzerTestOneInput once, in name order, so that builds without
// libFuzzer (gcc, the cross builds under their emulators) check the corpus too. A failing input
// aborts inside the target, which names its oracle; the driver names the file first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_target.h"

// A target without an initialiser leaves it null.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> &out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    out.clear();
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    fclose(f);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int k = 1; k < argc; k++) {
        std::error_code ec;
        if (std::filesystem::is_directory(argv[k], ec)) {
            for (const auto &entry : std::filesystem::directory_iterator(argv[k], ec)) {
                if (entry.is_regular_file())
                    files.push_back(entry.path().string());
            }
            if (ec) {
                fprintf(stderr, "cannot list %s: %s\n", argv[k], ec.message().c_str());
                return 2;
            }
        } else {
            files.push_back(argv[k]);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "no input to replay\n");
        return 2;
    }
    std::vector<uint8_t> data;
    for (const std::string &path : files) {
        if (!read_file(path, data)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 2;
        }
        fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), data.size());
        fflush(stderr);
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    fprintf(stderr, "%zu inputs replayed\n", files.size());
    return 0;
}
