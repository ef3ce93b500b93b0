// The module library's one lock, and who among a program's threads does
// what: any thread may send; one turns the loop and runs the modules' code;
// one at a time reads the connections outside the lock.
#pragma once

#include <stdint.h>

void lib_lock(void);
void lib_unlock(void);

// Holds the lock for a scope.
struct lib_locked {
    lib_locked() { lib_lock(); }
    ~lib_locked() { lib_unlock(); }
    lib_locked(const lib_locked &) = delete;
    lib_locked &operator=(const lib_locked &) = delete;
};

// The process ends on this thread (zq_module::terminate()), the lock held:
// from now on every call of another thread waits for ever in note_thread(),
// while this one goes on without holding the lock through exit(), whose
// destructors of global and static modules take it.
void lib_end_process(void);

// Waits on the library's condition, the lock held, until another thread
// calls lib_wake_all() or the clock (get_tick_count) reaches end_ms
// (UINT64_MAX: no limit). It may return sooner: callers look again.
void lib_wait(uint64_t end_ms);
void lib_wake_all(void);

// Notes the calling thread, at every call into the library; after a second
// thread has called, the library waits as a threaded program must
// (lib_threaded). Once the process ends on another thread, it never returns.
void note_thread(void);
int lib_threaded(void);

// The loop: taken by the thread that turns it, one at a time (0, or -1
// when end_ms came first), and given back.
int loop_take(uint64_t end_ms);
void loop_give(void);
// Whether this thread runs the modules' code: it turns the loop, or it is
// the thread that turned it last and nobody turns it now, or nobody has.
int may_serve(void);

// The right to wait for the connections outside the lock, one thread at a
// time: 1 taken, 0 another thread has it.
int reader_take(void);
void reader_give(void);

// A connection's descriptor that a thread may be using outside the lock
// (reading, or writing a frame) is shut down rather than closed, and
// closed once no thread is: users counts such threads.
void fd_use(void);
void fd_unuse(void);
void fd_close(int fd);
