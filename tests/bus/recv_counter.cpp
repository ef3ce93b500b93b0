// A shared object to load in front of the C library (LD_PRELOAD): each call
// of recv adds a line "recv RESULT" to the file RECV_COUNTER_FILE names,
// and is then served by the system call. The line is written at the call,
// so a program ended by a signal still leaves its record.
//
// Built as C (no C++ library) and calls nothing that reads a socket.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static int record_fd(void) {
    static int fd = -2;
    if (fd == -2) {
        const char *path = getenv("RECV_COUNTER_FILE");
        fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }
    return fd;
}

static void record(ssize_t result) {
    int fd = record_fd();
    if (fd < 0) return;
    char line[32], *end = line + sizeof line;
    *--end = '\n';
    size_t value = result < 0 ? (size_t)-result : (size_t)result;
    do {
        *--end = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    if (result < 0) *--end = '-';
    const char name[] = "recv ";
    end -= sizeof name - 1;
    for (size_t i = 0; i < sizeof name - 1; i++)
        end[i] = name[i];
    ssize_t w = write(fd, end, (size_t)(line + sizeof line - end));
    (void)w; // a lost line cannot be reported from in here
}

extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags) {
    ssize_t r = (ssize_t)syscall(SYS_recvfrom, fd, buf, n, flags, NULL, NULL);
    int saved = errno;
    record(r);
    errno = saved;
    return r;
}
