// The ids that code refers to by name: the bus's own modules and the modules
// and messages of the probe's shortcuts. The vocabulary's tables take these
// entries from here, so each number is written once.
#pragma once

enum : int {
    MOD_ROUT = 51,  // the router; every module hands it to its constructor
    MOD_PRBE = 61,  // busprobe
    MOD_UPDM = 75,  // update
    MOD_LINK = 110, // network link
    MOD_SYS_ = 115, // system
};

enum : unsigned {
    MSG_APP_SETLOG = 6,
    MSG_NETWORK_WIFI_CMDSET = 10017,
    MSG_SYS_UID_SET = 14013,
    MSG_UPDATE_SDC = 23004,
};
