// Storage of the host-process flags until the attribute code that reads them
// defines them; this file goes when that code lands.
#include "newpkcs11/source/host_flags.h"

uint8_t g_hostIsNetscape = 0;
uint8_t g_hostIsNetscp = 0;
