// Host-process flags: set once at C_Initialize when the executable is one of
// the two browser hosts, never cleared. They change how CKA_SERIAL_NUMBER is
// matched and returned.
#pragma once

#include <cstdint>

extern uint8_t g_hostIsNetscape;  // executable is "netscape.exe" (any case)
extern uint8_t g_hostIsNetscp;    // executable is "netscp.exe" (any case)
