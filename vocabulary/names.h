// The device's module and message names.
#pragma once

// Registers every module name, then every message name, with the platform
// registry, in the device's order, repeats included.
void register_names(void);
