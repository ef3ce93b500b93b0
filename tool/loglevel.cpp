#include "loglevel.h"

#include "num32.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

// Reads "<literal><hex>" as scanf's "<literal>%x" would. 1 when matched.
static int scan_field(const char **p, const char *literal, uint32_t *value) {
    size_t n = strlen(literal);
    if (strncmp(*p, literal, n) != 0) return 0;
    const char *start = *p + n, *end;
    uint32_t v = strtoul32(start, &end, 16);
    if (end == start) return 0;
    // %x also takes the "x" of a "0x" that no digit follows ("0x:" reads
    // as 0 and the scan goes on at ':'); strtoul leaves it.
    const char *digits = start;
    while (isspace((unsigned char)*digits))
        digits++;
    if (*digits == '+' || *digits == '-') digits++;
    if (end == digits + 1 && *digits == '0' && (*end == 'x' || *end == 'X')) end++;
    *value = v;
    *p = end;
    return 1;
}

static void put_le32(unsigned char *out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out[i] = (unsigned char)(v >> (8 * i));
}

int build_loglevel(const char *arg, unsigned char out[LOGLEVEL_PAYLOAD_SIZE]) {
    uint32_t level = 0, mask = 0;
    if (strncmp(arg, "all", 3) == 0) {
        level = mask = 0xFFFFFFFFu;
    } else if (strncmp(arg, "none", 4) == 0) {
    } else if (strncmp(arg, "err", 3) == 0) {
        level = 1;
        mask = 0xFFFFFFFFu;
    } else {
        const char *p = arg;
        if (!scan_field(&p, "level=", &level)) return -1;
        scan_field(&p, ":mask=", &mask);
    }
    put_le32(out, level);
    put_le32(out + 4, mask);
    return 0;
}
