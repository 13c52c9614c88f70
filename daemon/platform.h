// The single place where the daemon runs a platform command line or reads its output.
//
// Both calls wait for the command to finish and do not examine its exit status. By default
// they go through the shell (system, popen); tests install hooks that see every command line
// and supply the output, without a shell.
#ifndef ROVENDALE_PLATFORM_H
#define ROVENDALE_PLATFORM_H

// Runs the line through the shell. Returns 0 (the command's status is not examined).
int platform_run(const char *line);

// Runs the line with a read pipe: zero-fills out[0 .. max-1], then reads at most max bytes of
// the command's standard output into out and closes the pipe. Returns the count read (0 .. max),
// or -1 when the command cannot be started (out is then all zeros). A caller that wants a
// terminated text passes a buffer of max + 1 bytes with the last one zeroed.
int platform_read(const char *line, char *out, int max);

// Test seam. A hook that is set replaces the shell for its call. The read hook is given the
// already zero-filled out and max; what it returns is clamped to -1 .. max. Passing nullptr
// restores the shell. May be called while other threads run commands.
typedef int (*platform_run_hook)(const char *line);
typedef int (*platform_read_hook)(const char *line, char *out, int max);
void platform_set_hooks(platform_run_hook run, platform_read_hook read);

#endif
