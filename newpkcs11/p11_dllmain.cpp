// Load and unload of the module. The static object below is built when the
// module is loaded (after the global logger, which its constructor touches
// first) and destroyed when it is unloaded or the process exits, before the
// logger goes.
#include "logger/source/Log.h"
#include "newpkcs11/p11_library.h"
#include "pklib/source/pklib_new.h"

namespace {

struct ModuleLifetime {
    ModuleLifetime()
    {
        // A NULL format makes no record; the call only makes sure the logger
        // exists before this object, so that it outlives it.
        Log_Trace(LOG_INFO, nullptr, 0, nullptr);
        PKLib_SetModuleHandle(this);
    }
    ~ModuleLifetime()
    {
        // Token access is not shut down here; only the event thread is asked
        // to stop, with a bounded wait.
        P11_StopEventThreadBounded();
    }
};

ModuleLifetime g_moduleLifetime;

}  // namespace
