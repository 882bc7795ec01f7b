// Load and unload of the module. The static object below is built when the
// module is loaded and destroyed when it is unloaded or the process exits.
// The global logger is built before it (a priority constructor) and detaches
// only after every static destructor, so the event thread may trace until it
// has stopped.
#include "newpkcs11/p11_library.h"
#include "pklib/source/pklib_new.h"

namespace {

struct ModuleLifetime {
    ModuleLifetime()
    {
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
