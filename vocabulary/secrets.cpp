/*
 * Only the Wi-Fi password field is marked; a short payload marks what it holds.
 */
#include "secrets.h"

#include "ids.h"

int payload_secret(unsigned msg, int len, int *start, int *end) {
    if (msg != MSG_NETWORK_WIFI_CMDSET || len <= WIFI_PASSWORD_OFFSET) return 0;
    *start = WIFI_PASSWORD_OFFSET;
    *end = len < WIFI_BLOCK_SIZE ? len : WIFI_BLOCK_SIZE;
    return 1;
}
