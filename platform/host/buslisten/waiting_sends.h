// The sends a monitor has shown, remembered until their acknowledgement
// comes, so that the acknowledgement's line can say how long it took.
#pragma once

#include <stdint.h>

// A send from, to, with sequence number seq was shown at at_us (a monotonic
// clock's microseconds). A send of the same sender, receiver and seq shown
// before is forgotten: a sender that started again counts from 1 again.
void send_shown(int from, int to, uint32_t seq, int64_t at_us);
// The send that the acknowledgement by receiver to sender of seq, seen at
// at_us, answers: the microseconds from its line, and it is forgotten; -1
// when it was not shown (before the monitor attached, or so long ago that
// hundreds of sends still unanswered came after it).
int64_t send_acknowledged(int receiver, int sender, uint32_t seq, int64_t at_us);
