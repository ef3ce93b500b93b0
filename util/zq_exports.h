// The five functions every program exports to the platform library, under
// the symbols the platform library links against.
#pragma once

#include <stdint.h>
#include <time.h>

#include "tz.h"

extern "C" {
int tm_cmp(const struct tm *a, const struct tm *b);
uint64_t get_tick_count(int refresh);
int zq_tz_set(const int *utc_offset, const dst_rule_t *rule);
int Md5_encode_string(const char *text, char *out);
}

// C++ linkage: the platform library looks it up as _Z10zq_gen_crcmPKcm.
unsigned long zq_gen_crc(unsigned long crc, const char *data, unsigned long len);
