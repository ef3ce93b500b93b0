// A module's console lines on a terminal appear as they are printed, as the
// C library would have it, although the platform gives standard output its
// own buffer.
#include "bus.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class console : public bus_test {};

TEST_F(console, LinesReachATerminalWithoutWaitingForTheEnd) {
    child_io on_terminal;
    on_terminal.terminal = true;
    // The module stays on the bus without flushing: the line can only come
    // through a line-buffered standard output.
    child *c = spawn({program("testmod"), "73", "say-and-wait"}, {}, on_terminal);
    EXPECT_TRUE(wait_lines(c, 1)) << "terminal showed: " << c->out;
    EXPECT_EQ(c->out, "ready\n");
}

} // namespace
