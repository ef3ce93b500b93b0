// Whether console lines keep their colour: on a terminal, unless NO_COLOR
// is set and not empty; ZQBUS_COLOR=always or never decides instead.
#pragma once

#include <stddef.h>

// The format to print: fmt itself when colour is on or fmt has no escape,
// else fmt without its colour sequences ("\33[...m"), copied into buf. A
// format too long for buf is printed as it is.
const char *console_format(const char *fmt, char *buf, size_t size);
