// The platform library's memory: one static block handed out in order, with
// the heap behind it once the block is spent.
//
// A one-shot program (busprobe) takes everything it needs while it starts
// (standard output's buffer, the name lists, its module's state and its
// connection's buffer) from here, and so never starts malloc: malloc's
// set-up (its system calls, its code, the heap's first pages) costs more
// than the program's whole request on the bus. Pages of the block that a
// program never touches cost nothing.
//
// The library owns the block rather than the programs: the library does
// all of a run's allocations, and its programs' own allocation functions
// (util/new_delete.cpp) cannot reach into it without widening the fixed
// set of functions a program exports, nor could they with another
// platform library (the device's). busprobe keeps its one object off
// operator new instead (tool/main.cpp).
//
// Not thread-safe, like the event loop and the name registry it serves.
#pragma once

#include <stddef.h>

// size bytes aligned for any type: from the block while it has room, else
// from the heap. Null only when the heap is out of memory.
void *arena_alloc(size_t size);

// p (from these functions, or null) resized to size bytes, of which the
// first kept bytes stay as they were: a block's size is not recorded, the
// caller says how much of it is in use. The block's last piece grows where
// it lies while there is room behind it. Null when out of memory, p
// unchanged.
void *arena_realloc(void *p, size_t kept, size_t size);

// Gives p back. Heap memory goes back to the heap; of the block, only the
// last piece handed out is taken back for reuse (an allocation freed before
// the next one, such as a deferred call's record): any other's place stays
// unused.
void arena_free(void *p);
