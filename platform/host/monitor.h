// Host bus only: watching the bus instead of joining it.
#pragma once

// create(ZQBUS_MONITOR, nullptr) attaches the module as a monitor: it gets no
// id, sends nothing, and its filter() sees a copy of every message the router
// routes (sends, posts and broadcasts), none of which it acknowledges.
enum : unsigned { ZQBUS_MONITOR = 0xFFFFFFFEu };
