// The fixed payloads of the shortcut requests. Every byte not written is zero.
#pragma once

#include "secrets.h" // the Wi-Fi block's layout

enum {
    UID_BLOCK_SIZE = 22,
    UID_MIN_LEN = 20, // a UID is sent only when it has at least this many characters
    UPDATE_BLOCK_SIZE = 128,
};

// The text shown wherever a Wi-Fi password would be: the same for every
// password, so not even its length shows.
extern const char wifi_password_mask[];

// Characters 1-16 of uid in bytes 0-15, characters 17-20 in bytes 17-20.
// uid must have at least UID_MIN_LEN characters.
void build_uid_block(const char *uid, unsigned char block[UID_BLOCK_SIZE]);

// "ssid:password" as two zero-filled 128-byte fields; the password is all
// after the first ':'. -1 when there is no ':' or a part has more than
// WIFI_FIELD_SIZE - 1 bytes (the block is then not written), else 0.
int build_wifi_block(const char *text, unsigned char block[WIFI_BLOCK_SIZE]);

// The update path, zero-filled to 128 bytes (at most 127 characters used).
void build_update_block(const char *path, unsigned char block[UPDATE_BLOCK_SIZE]);
