// Which bytes of a payload hold a secret, for the programs that build such
// payloads and those that show payloads.
#pragma once

// The Wi-Fi credentials (MSG_NETWORK_WIFI_CMDSET): the SSID, then the
// password, each as text zero-filled to its field.
enum {
    WIFI_FIELD_SIZE = 128,
    WIFI_SSID_OFFSET = 0,
    WIFI_PASSWORD_OFFSET = WIFI_FIELD_SIZE,
    WIFI_BLOCK_SIZE = 2 * WIFI_FIELD_SIZE,
};

// The bytes [*start, *end) of a len-byte payload of message msg that hold a
// secret: 1 when there are any (a short payload holds only the start of its
// field, or none of it), else 0.
int payload_secret(unsigned msg, int len, int *start, int *end);
