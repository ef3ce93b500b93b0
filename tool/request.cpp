/*
 * Defines the one request, starting in send mode with target -1 and every channel bit set.
 */
#include "request.h"

request_state_t request = {MODE_SEND, -1, 0, 0xFFFFFFFFu, 0, {}, {}, {}, {}, {}, {}};
