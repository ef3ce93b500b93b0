// The one request a run of busprobe makes: filled by the command line,
// carried out by the module's run hook.
#pragma once

#include <stdint.h>

typedef int send_mode_t;
enum {
    MODE_SEND = 0,
    MODE_POST = 1,
    MODE_BROADCAST = 2,
    MODE_UID = 3,
    MODE_WIFI = 4,
    MODE_SD_UPDATE = 5,
};

enum {
    PARAM_SIZE = 16384,
    TARGET_NAME_SIZE = 64,
    MESSAGE_NAME_SIZE = 64,
    UPDATE_ARG_SIZE = 128,
    UID_ARG_SIZE = 32,
    WIFI_ARG_SIZE = 256,
};

struct request_state_t {
    send_mode_t mode;
    int target;  // destination module id; -1: none
    int message; // message id; 0: none
    uint32_t channel_mask;
    int param_len;
    char target_name[TARGET_NAME_SIZE];
    char message_name[MESSAGE_NAME_SIZE];
    char update_arg[UPDATE_ARG_SIZE];
    char uid_arg[UID_ARG_SIZE];
    char wifi_arg[WIFI_ARG_SIZE];
    unsigned char param[PARAM_SIZE]; // last: a short payload shares a page with the rest
};

extern request_state_t request;
