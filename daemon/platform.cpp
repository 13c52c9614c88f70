// Running platform command lines: through the shell, or through a test's hooks.
#include "platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static std::atomic<platform_run_hook> run_hook{nullptr};
static std::atomic<platform_read_hook> read_hook{nullptr};

void platform_set_hooks(platform_run_hook run, platform_read_hook read) {
    run_hook.store(run);
    read_hook.store(read);
}

int platform_run(const char *line) {
    platform_run_hook hook = run_hook.load();
    if (hook != nullptr) {
        hook(line);
        return 0;
    }
    int ignored = system(line);
    (void)ignored;
    return 0;
}

int platform_read(const char *line, char *out, int max) {
    if (max < 0)
        max = 0;
    memset(out, 0, static_cast<size_t>(max));
    platform_read_hook hook = read_hook.load();
    if (hook != nullptr) {
        int n = hook(line, out, max);
        if (n < -1)
            n = -1;
        if (n > max)
            n = max;
        return n;
    }
    FILE *pipe = popen(line, "r");
    if (pipe == nullptr)
        return -1;
    size_t n = max > 0 ? fread(out, 1, static_cast<size_t>(max), pipe) : 0;
    pclose(pipe);
    return static_cast<int>(n);
}
