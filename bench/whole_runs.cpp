// Times whole program runs, interleaved: every round runs each command once,
// so a slow patch of the machine hits all of them alike, and in a new random
// order, so that the work a command leaves behind in its servers (a daemon
// still tidying up after its client) falls on every other command alike
// rather than always on the one after it. Prints the median wall time and
// the peak resident set of each command, and the ratios of the medians.
//   whole_runs ROUNDS NAME=COMMAND...   (COMMAND's words split on spaces)
//
// A child's peak resident set as the kernel reports it includes the memory
// of the process it was started from, so this program stays small: linked
// statically, plain arrays, no C++ library.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { MAX_COMMANDS = 16, MAX_WORDS = 32, MAX_ROUNDS = 10000 };

struct command {
    const char *name;
    char *argv[MAX_WORDS + 1];
    double *ms;
    long peak_kib;
    int failures;
};

static double now_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One run: its wall time, its peak resident set.
static double run_once(command *c) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    double start = now_ms();
    if (posix_spawnp(&pid, c->argv[0], &fa, nullptr, c->argv, environ) != 0) {
        fprintf(stderr, "whole_runs: cannot start %s\n", c->argv[0]);
        exit(1);
    }
    int status;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    double ms = now_ms() - start;
    posix_spawn_file_actions_destroy(&fa);
    if (ru.ru_maxrss > c->peak_kib) c->peak_kib = ru.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) c->failures++;
    return ms;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double median(double *v, int n) {
    qsort(v, (size_t)n, sizeof *v, by_value);
    return v[n / 2];
}

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 0, n = argc - 2;
    if (argc < 3 || rounds < 1 || rounds > MAX_ROUNDS || n > MAX_COMMANDS) {
        fprintf(stderr, "usage: whole_runs ROUNDS(1-%d) NAME=COMMAND... (at most %d)\n", MAX_ROUNDS,
                MAX_COMMANDS);
        return 1;
    }
    static command cmds[MAX_COMMANDS];
    for (int i = 0; i < n; i++) {
        command *c = &cmds[i];
        char *eq = strchr(argv[i + 2], '=');
        if (!eq) {
            fprintf(stderr, "whole_runs: '%s' is not NAME=COMMAND\n", argv[i + 2]);
            return 1;
        }
        *eq = 0;
        c->name = argv[i + 2];
        int w = 0;
        for (char *word = strtok(eq + 1, " "); word && w < MAX_WORDS; word = strtok(nullptr, " "))
            c->argv[w++] = word;
        c->ms = (double *)malloc(sizeof(double) * (size_t)rounds);
        if (!w || !c->ms) return 1;
    }
    for (int i = 0; i < n; i++) // warm the caches
        for (int w = 0; w < 5; w++)
            run_once(&cmds[i]);
    for (int i = 0; i < n; i++)
        cmds[i].peak_kib = 0, cmds[i].failures = 0;
    unsigned seed = 1;
    int order[MAX_COMMANDS];
    for (int i = 0; i < n; i++)
        order[i] = i;
    for (int r = 0; r < rounds; r++) {
        for (int i = n - 1; i > 0; i--) { // Fisher-Yates, a fixed sequence
            int j = (int)(rand_r(&seed) % (unsigned)(i + 1));
            int t = order[i];
            order[i] = order[j];
            order[j] = t;
        }
        for (int i = 0; i < n; i++)
            cmds[order[i]].ms[r] = run_once(&cmds[order[i]]);
    }

    double med[MAX_COMMANDS];
    int failed = 0;
    printf("%-26s %10s %13s %7s\n", "command", "median ms", "peak RSS KiB", "failed");
    for (int i = 0; i < n; i++) {
        med[i] = median(cmds[i].ms, rounds);
        failed += cmds[i].failures;
        printf("%-26s %10.2f %13ld %7d\n", cmds[i].name, med[i], cmds[i].peak_kib,
               cmds[i].failures);
    }
    printf("\nmedian time, row / column:\n%-26s", "");
    for (int i = 0; i < n; i++)
        printf(" %12.12s", cmds[i].name);
    printf("\n");
    for (int i = 0; i < n; i++) {
        printf("%-26s", cmds[i].name);
        for (int j = 0; j < n; j++)
            printf(" %12.2f", med[i] / med[j]);
        printf("\n");
    }
    return failed ? 1 : 0;
}
