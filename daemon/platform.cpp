// Running platform command lines: through the shell, or through a test's hooks.
#include "platform.h"

#include "link.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static std::atomic<platform_run_hook> run_hook{nullptr};
static std::atomic<platform_read_hook> read_hook{nullptr};

void platform_set_hooks(platform_run_hook run, platform_read_hook read) {
    run_hook.store(run);
    read_hook.store(read);
}

int platform_run(const char *line) {
    link_pass_flush(); // what a handler has sent goes out before the command holds it up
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
    link_pass_flush();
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
    // As popen(line, "r"), fread and pclose do, with a pipe made close-on-exec at once: another
    // thread's command started meanwhile must not inherit its end (and keep the read going
    // until that command ends), which popen does not promise on every C library.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(line), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    int n = 0;
    while (n < max) {
        ssize_t got = read(fds[0], out + n, static_cast<size_t>(max - n));
        if (got > 0)
            n += static_cast<int>(got);
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return n;
}
