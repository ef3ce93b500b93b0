// A program built on the platform headers must call the same vtable slots as
// the device's library: every virtual operation sits in its fixed slot.
#include "zq_module.h"

#include <dlfcn.h>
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

// The destructor's two slots, seen through a real object: slot 1 destroys
// without freeing, slot 2 destroys and frees.
static int destroyed;
struct probe_module : zq_module {
    probe_module() : zq_module(51, 0, 16, 16, 0) {}
    ~probe_module() override { destroyed++; }
};

static void **vtable_of(const void *object) {
    void **vtable;
    memcpy(&vtable, object, sizeof vtable);
    return vtable;
}

// The library's own view: the vtable its constructor gives a zq_module
// holds, in each slot, the library's function for that operation, under the
// operation's symbol. A library built from other declarations, or one that
// adds or moves a virtual, fails here.
TEST(Vtable, LibrarySlotsHoldItsOperations) {
    static const char *slots[] = {
        "_ZN11zq_mod_base6filterEPvS0_i13ZQ_RPC_FLAG_EiiP9rpc_msg_tS0_i",
        "_ZN9zq_moduleD1Ev",
        "_ZN9zq_moduleD0Ev",
        "_ZN11zq_mod_base6createEjPS_",
        "_ZN11zq_mod_base7destroyEv",
        "_ZN11zq_mod_base4dumpEiPi",
        "_ZN11zq_mod_base14send_msg_asyncEijjPciPFi19rpc_ack_param_set_tEPvi",
        "_ZN11zq_mod_base8send_msgEPvijjPciS1_Pii",
        "_ZN11zq_mod_base8post_msgEijjPci",
        "_ZN11zq_mod_base13broadcast_msgEjjPci",
        "_ZN11zq_mod_base15register2routerEv",
        "_ZN11zq_mod_base17unregister2routerEv",
        "_ZN11zq_mod_base7on_initEv",
        "_ZN11zq_mod_base10on_releaseEv",
        "_ZN11zq_mod_base10on_prepareEv",
        "_ZN11zq_mod_base11on_finishedEv",
        "_ZN11zq_mod_base7on_tickEPv",
        "_ZN11zq_mod_base6on_runEPv",
    };
    zq_module plain(51, 0, 16, 16, 0);
    void **vtable = vtable_of(&plain);
    auto *symbol = (void **)dlsym(RTLD_DEFAULT, "_ZTV9zq_module");
    ASSERT_NE(symbol, nullptr) << dlerror();
    EXPECT_EQ(vtable, symbol + 2) << "past the offset to top and the type record";
    for (size_t i = 0; i < sizeof slots / sizeof *slots; i++) {
        void *function = dlsym(RTLD_DEFAULT, slots[i]);
        ASSERT_NE(function, nullptr) << slots[i];
        EXPECT_EQ(vtable[i], function) << "slot " << i << " is not " << slots[i];
    }
}

// A module class compiled here against the platform headers inherits, in
// every slot it does not override, exactly what the library put there.
TEST(Vtable, ModuleInheritsTheLibrarySlots) {
    zq_module plain(51, 0, 16, 16, 0);
    probe_module derived;
    void **library = vtable_of(&plain), **ours = vtable_of(&derived);
    for (int i = 0; i <= 17; i++) {
        if (i == 1 || i == 2) continue; // the destructors are probe_module's
        EXPECT_EQ(ours[i], library[i]) << "slot " << i;
    }
}

TEST(Vtable, DestructorTakesSlotsOneAndTwo) {
    using dtor_fn = void (*)(zq_mod_base *);
    zq_mod_base *m = new probe_module;
    void **vtable = vtable_of(m);
    destroyed = 0;
    ((dtor_fn)vtable[2])(m); // deleting destructor
    EXPECT_EQ(destroyed, 1);
}
