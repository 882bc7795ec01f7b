// The built module as applications load it (dlopen, C_GetFunctionList), with
// simulated tokens in a private directory of this process.
#pragma once

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace lifecycle {

inline std::string BuildDir()
{
    const char* dir = std::getenv("TALVO_BUILD_DIR");
    return dir != nullptr && dir[0] != 0 ? dir : ".";
}

// Runs build/talvo-sim quietly; its exit status.
inline int Sim(const std::string& args)
{
    return std::system((BuildDir() + "/talvo-sim " + args + " >/dev/null 2>&1").c_str());
}

// A private token directory (TALVO_SIM_DIR), removed at exit, and the
// module's function list. NULL when either could not be had.
inline CK_FUNCTION_LIST* LoadModule()
{
    static CK_FUNCTION_LIST* list = [] () -> CK_FUNCTION_LIST* {
        static std::string dir;
        char tmpl[] = "/tmp/talvo-lifecycle-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return nullptr;
        dir = tmpl;
        setenv("TALVO_SIM_DIR", tmpl, 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        void* handle = dlopen((BuildDir() + "/TalvoPkcs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return nullptr;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST* f = nullptr;
        return get != nullptr && get(&f) == CKR_OK ? f : nullptr;
    }();
    return list;
}

constexpr const char* kUserPin = "30571946";
constexpr const char* kSoPin = "12345678";

}  // namespace lifecycle
