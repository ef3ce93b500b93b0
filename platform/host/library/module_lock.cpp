#include "module_lock.h"

#include "bus_host.h"

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond;
static pthread_once_t cond_once = PTHREAD_ONCE_INIT;

static pthread_t first_thread, loop_owner, loop_last, ender;
static int ending; // the process ends: only ender goes on
static int have_first, threaded, have_owner, have_last, reader;
static int users;
enum { MAX_CLOSING = 64 };
static int closing[MAX_CLOSING], n_closing;

// The condition waits on CLOCK_MONOTONIC, which the clock of
// get_tick_count need not be (it may count from the program's start): a
// wait's end is turned into a time from now, then into the condition's
// clock.
static void make_cond(void) {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &a);
    pthread_condattr_destroy(&a);
}

void lib_lock(void) {
    pthread_mutex_lock(&lock);
}

void lib_end_process(void) {
    ender = pthread_self();
    ending = 1;
}

void lib_unlock(void) {
    pthread_mutex_unlock(&lock);
}

void lib_wait(uint64_t end_ms) {
    pthread_once(&cond_once, make_cond);
    if (end_ms == UINT64_MAX) {
        pthread_cond_wait(&cond, &lock);
        return;
    }
    uint64_t now = get_tick_count(1);
    if (end_ms <= now) return;
    uint64_t ms = end_ms - now;
    if (ms > 3600000) ms = 3600000; // the caller looks at the clock again anyway
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += (time_t)(ms / 1000);
    at.tv_nsec += (long)(ms % 1000) * 1000000;
    if (at.tv_nsec >= 1000000000) at.tv_sec++, at.tv_nsec -= 1000000000;
    pthread_cond_timedwait(&cond, &lock, &at);
}

void lib_wake_all(void) {
    if (!threaded) return; // nobody else can be waiting
    pthread_once(&cond_once, make_cond);
    pthread_cond_broadcast(&cond);
}

void note_thread(void) {
    // The process ends: a call of another thread stays here until it is
    // gone. A thread already inside the library goes on to the end of its
    // call: it may be the one reading the connections, which the ending
    // thread's last waits need.
    while (ending && !pthread_equal(ender, pthread_self())) {
        pthread_once(&cond_once, make_cond);
        pthread_cond_wait(&cond, &lock);
    }
    if (threaded) return;
    pthread_t self = pthread_self();
    if (!have_first) {
        first_thread = self;
        have_first = 1;
    } else if (!pthread_equal(self, first_thread)) {
        threaded = 1;
    }
}

int lib_threaded(void) {
    return threaded;
}

int loop_take(uint64_t end_ms) {
    pthread_t self = pthread_self();
    while (have_owner && !pthread_equal(loop_owner, self)) {
        if (end_ms != UINT64_MAX && get_tick_count(1) >= end_ms) return -1;
        lib_wait(end_ms);
    }
    loop_owner = self;
    have_owner++; // a hook may turn the loop again within a turn
    loop_last = self;
    have_last = 1;
    return 0;
}

void loop_give(void) {
    if (--have_owner == 0) lib_wake_all();
}

int may_serve(void) {
    pthread_t self = pthread_self();
    if (have_owner) return pthread_equal(loop_owner, self);
    return !have_last || pthread_equal(loop_last, self);
}

int reader_take(void) {
    if (reader) return 0;
    reader = 1;
    users++;
    return 1;
}

void reader_give(void) {
    reader = 0;
    fd_unuse();
    lib_wake_all();
}

void fd_use(void) {
    users++;
}

void fd_unuse(void) {
    if (--users > 0) return;
    while (n_closing)
        close(closing[--n_closing]);
}

void fd_close(int fd) {
    if (!users || n_closing == MAX_CLOSING) {
        close(fd);
        return;
    }
    // Another thread may wait on it or write to it: it hears the end now,
    // and the number is not given to a new descriptor under it.
    shutdown(fd, SHUT_RDWR);
    closing[n_closing++] = fd;
}
