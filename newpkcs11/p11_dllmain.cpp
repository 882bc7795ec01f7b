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
        // Normally the exit handler has done this already. Otherwise the
        // device library's exit work may have run: the thread is stopped and
        // the table unbound, and no session is closed through it.
        P11_AtProcessExit(false);
    }
};

ModuleLifetime g_moduleLifetime;

}  // namespace
