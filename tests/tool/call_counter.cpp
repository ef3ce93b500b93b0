// A shared object to load in front of the C library (LD_PRELOAD): each call
// of malloc, calloc or realloc adds one line, "NAME SIZE CALLER", to the file
// CALL_COUNTER_FILE names, and is then served by the C library's allocator;
// so does each call of clock_gettime (SIZE 0), served by the system call.
// A line is written at the call, not at exit, so a program that ends in
// _exit or on a signal still leaves its record; no line, no call.
//
// Built as C (no C++ library: its start-up allocates) and calls nothing that
// allocates, or it would count itself.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
}

static int record_fd(void) {
    static int fd = -2;
    if (fd == -2) {
        const char *path = getenv("CALL_COUNTER_FILE");
        fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }
    return fd;
}

// value in base 16 (with 16) or 10 at the end of buf; its first character.
static char *digits(char *end, uintptr_t value, unsigned base) {
    do {
        *--end = "0123456789abcdef"[value % base];
        value /= base;
    } while (value);
    return end;
}

static void record(const char *name, size_t size, void *caller) {
    int fd = record_fd();
    if (fd < 0) return;
    char line[96], *end = line + sizeof line;
    *--end = '\n';
    end = digits(end, (uintptr_t)caller, 16);
    *--end = 'x';
    *--end = '0';
    *--end = ' ';
    end = digits(end, size, 10);
    *--end = ' ';
    size_t n = 0;
    while (name[n])
        n++;
    end -= n;
    for (size_t i = 0; i < n; i++)
        end[i] = name[i];
    ssize_t w = write(fd, end, (size_t)(line + sizeof line - end));
    (void)w; // a lost line cannot be reported from in here
}

extern "C" void *malloc(size_t size) {
    record("malloc", size, __builtin_return_address(0));
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size) {
    record("calloc", n * size, __builtin_return_address(0));
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t size) {
    record("realloc", size, __builtin_return_address(0));
    return __libc_realloc(p, size);
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) {
    record("clock_gettime", 0, __builtin_return_address(0));
    return (int)syscall(SYS_clock_gettime, clock, ts);
}
