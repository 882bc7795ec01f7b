// A device module whose getter fills part of the table and then fails.
#include "pklib/source/pklib_device.h"

namespace {
uint32_t Enum(uint32_t*, uint32_t* count)
{
    *count = 0;
    return 0;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t QLKGetFunctionList(
    DeviceFunctionList* table)
{
    table->EnumSlots = Enum;
    return 0xC0450005u;
}
