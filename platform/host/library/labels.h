// How the platform's own lines name modules and messages.
#pragma once

// "module 81 (PLYM)", or "module 999" when the id has no name. The text
// stays valid for the next three calls.
const char *mod_label(int id);
// "MSG_PLAY_STATUS", or "message 999" when the id has no name. The text
// stays valid until the next call.
const char *msg_label(unsigned id);
// A request, for the line about its failure: "post MSG_PLAY_STATUS to
// module 81 (PLYM)", "broadcast MSG_APP_HB". type is BUS_SEND, BUS_POST or
// BUS_BROADCAST. The text stays valid until the next call.
const char *request_label(int type, int to, unsigned msg);
