// Console output: every line a module prints goes through here.
#pragma once

extern "C" int __wrap_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
