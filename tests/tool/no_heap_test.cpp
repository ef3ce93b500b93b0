// A whole run of busprobe never calls malloc, calloc or realloc: starting
// the C library's allocator costs more than the run's request on the bus,
// and one new call of a function that allocates (strdup, a buffered stdio
// stream, operator new) would bring that cost back without anything else
// showing it. Nor does it read the clock, whose first reading costs as
// much on a virtual machine. The run goes through call_counter
// (LD_PRELOAD), which writes a line for each such call to a file.
#include "tool_bus.h"

#include <fstream>
#include <sstream>

using no_heap = bus_test;

namespace {

std::string contents(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifdef CALL_COUNTER
const char *const counter = CALL_COUNTER;
#else
// Sanitizer builds put their own allocator in front of the C library's,
// and their start-up in every program allocates.
const char *const counter = nullptr;
#endif

// The environment that puts the counter in front of a program's C library.
// An emulator (qemu-arm) would take LD_PRELOAD for itself and refuse the
// target's library; QEMU_SET_ENV hands it to the program alone.
std::vector<std::string> counted(const std::string &record) {
    std::string preload = std::string("LD_PRELOAD=") + counter;
    return {"CALL_COUNTER_FILE=" + record, emulated() ? "QEMU_SET_ENV=" + preload : preload};
}

} // namespace

TEST_F(no_heap, PostAndSendRunsNeverStartMallocNorReadTheClock) {
    if (!counter) GTEST_SKIP() << "no allocation counter in sanitizer builds";
    // The listener allocates a line for each message it prints: its record
    // shows that the counter sees our programs' calls at all.
    std::string listener_record = dir + "/buslisten.allocs";
    child *plym = listen({"PLYM"}, counted(listener_record));
    ASSERT_TRUE(plym);
    const struct {
        const char *mode, *kind;
    } cases[] = {{"-p", "post"}, {"-s", "send"}, {"-b", "broadcast"}};
    size_t n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string record = dir + "/busprobe" + c.mode + ".allocs";
        auto r =
            probe({"-t", "PLYM", "-c", "MSG_PLAY_STATUS", "-m", "0a0b", c.mode}, counted(record));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(contents(record), "") << "busprobe's calls (function, bytes, caller)";
        expect_arrival(line_at(plym, n++),
                       {c.kind, c.kind[0] == 'b' ? 0 : 81, 24008, 0xFFFFFFFFu, "0a0b"});
    }
    EXPECT_NE(contents(listener_record).find("malloc "), std::string::npos);
}
