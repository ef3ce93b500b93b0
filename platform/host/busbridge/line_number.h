// Each line the bridge publishes says which start of the bridge made it
// ("boot", 16 hex digits drawn at the start) and its number in that start
// ("line", from 1), so that a consumer can drop the duplicates that delivery
// at least once allows (the spool sends again what the broker did not
// acknowledge) and tell a gap from a restart.
#pragma once

#include <stddef.h>
#include <string>

// Draws this start's boot.
void line_number_start(void);
const char *line_boot(void);
// The line (a JSON object, without its newline) with ,"boot":"..","line":N
// before its closing brace, N the next number. Called by the bus's thread alone.
std::string line_numbered(const char *line, size_t len);
