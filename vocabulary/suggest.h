// The registered name a mistyped one was probably meant to be.
#pragma once

// The first module (message) name at the smallest edit distance from typed,
// compared without case, when that distance is 2 or less; else null.
const char *closest_mod_name(const char *typed);
const char *closest_msg_name(const char *typed);
