// The payload of a log-level request (message MSG_APP_SETLOG).
#pragma once

enum { LOGLEVEL_PAYLOAD_SIZE = 8 };

// "all": level and mask 0xFFFFFFFF; "none": both 0; "err": level 1, mask
// 0xFFFFFFFF; else "level=<hex>:mask=<hex>", what is missing being 0.
// The level then the mask, each as 4 little-endian bytes. 0, or -1 when arg
// is none of these, not even "level=<hex>" (out is then not written).
int build_loglevel(const char *arg, unsigned char out[LOGLEVEL_PAYLOAD_SIZE]);
