// One received message as one line of JSON.
#pragma once

#include <stddef.h>

// Writes {"kind":..,"from":..,"to":..,"msg":..,"mask":..,"len":..,"data":"<hex>",
// "from_name":..,"to_name":..,"msg_name":..} and a newline into out, with
// "redacted":true after the data when redacted is set. The length of the
// line, or -1 when it does not fit in size.
int json_line(char *out, size_t size, const char *kind, int from, int to, unsigned msg,
              unsigned mask, const unsigned char *data, int len, bool redacted);
