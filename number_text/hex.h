// Hexadecimal payload text to bytes.
#pragma once

#include <stddef.h>

// Byte k is characters 2k and 2k+1 read as base-16 strtol (low 8 bits; an
// invalid pair gives the value of its valid leading part, or 0); an odd last
// character is the high half of one more byte ("f0a" gives f0 a0). Bytes past
// the result are left as they were. The number of bytes, or -1 when they
// would not fit in size (nothing is written then).
int hex_to_bytes(const char *hex, unsigned char *out, size_t size);

// The index of the first character of text that is not a hexadecimal
// digit, or -1 when there is none.
int first_non_hex(const char *text);
