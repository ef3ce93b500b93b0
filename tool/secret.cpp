#include "secret.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

void hold_secret(void) {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void wipe_password(char *arg) {
    char *colon = strchr(arg, ':');
    char *password = colon ? colon + 1 : arg;
    explicit_bzero(password, strlen(password));
}

// Reads up to the end of the line or of the input, one byte at a time: no
// buffer holds the password, and nothing after the line is taken.
static int read_line(char *buf, size_t size) {
    size_t n = 0;
    int result = 0;
    char c = 0;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) result = -1;
        if (got <= 0 || c == '\n') break;
        if (n + 1 >= size) {
            result = -2;
            break;
        }
        buf[n++] = c;
    }
    if (n && buf[n - 1] == '\r') n--;
    buf[n] = 0;
    return result < 0 ? result : (int)n;
}

int read_secret_line(char *buf, size_t size) {
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) < 0) return read_line(buf, size);
    struct termios quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    fputs("Wi-Fi SSID:PASSWORD: ", stderr);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    int n = read_line(buf, size);
    int e = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    fputs("\n", stderr);
    errno = e;
    return n;
}
