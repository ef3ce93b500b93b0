// A program built on the platform headers must call the same vtable slots as
// the device's library: every virtual operation sits in its fixed slot.
#include "zq_module.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

// The Itanium C++ ABI's pointer to member function. For a virtual function
// it holds the slot's byte offset in the vtable: as 1 + offset on most
// targets, and on 32-bit ARM as the plain offset with the low bit of adj set.
struct member_ptr {
    uintptr_t ptr;
    ptrdiff_t adj;
};

template <class F> static long slot_of(F f) {
    static_assert(sizeof(F) == sizeof(member_ptr), "Itanium ABI member pointer");
    member_ptr m;
    memcpy(&m, &f, sizeof m);
#if defined(__arm__)
    EXPECT_EQ(m.adj & 1, 1) << "not a virtual function";
    return (long)(m.ptr / sizeof(void *));
#else
    EXPECT_EQ(m.ptr & 1, 1u) << "not a virtual function";
    return (long)((m.ptr - 1) / sizeof(void *));
#endif
}

TEST(Vtable, EveryOperationSitsInItsSlot) {
    // Slots 1 and 2 are the destructor's (complete and deleting).
    EXPECT_EQ(slot_of(&zq_mod_base::filter), 0);
    EXPECT_EQ(slot_of(&zq_mod_base::create), 3);
    EXPECT_EQ(slot_of(&zq_mod_base::destroy), 4);
    EXPECT_EQ(slot_of(&zq_mod_base::dump), 5);
    EXPECT_EQ(slot_of(&zq_mod_base::send_msg_async), 6);
    EXPECT_EQ(slot_of(&zq_mod_base::send_msg), 7);
    EXPECT_EQ(slot_of(&zq_mod_base::post_msg), 8);
    EXPECT_EQ(slot_of(&zq_mod_base::broadcast_msg), 9);
    EXPECT_EQ(slot_of(&zq_mod_base::register2router), 10);
    EXPECT_EQ(slot_of(&zq_mod_base::unregister2router), 11);
    EXPECT_EQ(slot_of(&zq_mod_base::on_init), 12);
    EXPECT_EQ(slot_of(&zq_mod_base::on_release), 13);
    EXPECT_EQ(slot_of(&zq_mod_base::on_prepare), 14);
    EXPECT_EQ(slot_of(&zq_mod_base::on_finished), 15);
    EXPECT_EQ(slot_of(&zq_mod_base::on_tick), 16);
    EXPECT_EQ(slot_of(&zq_mod_base::on_run), 17);
}

// A module class adds no slot of its own in front of the platform's: its
// overrides land in the same places.
TEST(Vtable, ModuleKeepsTheBaseLayout) {
    EXPECT_EQ(slot_of(&zq_module::filter), 0);
    EXPECT_EQ(slot_of(&zq_module::send_msg), 7);
    EXPECT_EQ(slot_of(&zq_module::on_run), 17);
}

// The destructor's two slots, seen through a real object: slot 1 destroys
// without freeing, slot 2 destroys and frees.
static int destroyed;
struct probe_module : zq_module {
    probe_module() : zq_module(51, 0, 16, 16, 0) {}
    ~probe_module() override { destroyed++; }
};

TEST(Vtable, DestructorTakesSlotsOneAndTwo) {
    using dtor_fn = void (*)(zq_mod_base *);
    zq_mod_base *m = new probe_module;
    void **vtable;
    memcpy(&vtable, m, sizeof vtable);
    destroyed = 0;
    ((dtor_fn)vtable[2])(m); // deleting destructor
    EXPECT_EQ(destroyed, 1);
}
