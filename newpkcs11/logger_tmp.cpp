// Stand-in for the trace interface until the logger lands in this tree; it
// drops every record. This file goes with that merge.
#include "logger/source/Log.h"

void Log_Trace(uint32_t, const char*, uint32_t, const char*, ...) {}
void Log_HexDump(uint32_t, const char*, uint32_t, const uint8_t*, uint32_t) {}
