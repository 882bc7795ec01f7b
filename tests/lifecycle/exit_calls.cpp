// An application that calls into the module from an exit handler it
// registered before it loaded the module, so the handler runs after the
// module's (and the device library's) own exit work. It prints one line
// "name rv" per late call; the test that runs it checks them and that the
// process ended normally.
//
// Usage: lifecycle_exit_calls BUILD_DIR [finalize]
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

CK_FUNCTION_LIST* g_f = nullptr;
CK_SESSION_HANDLE g_session = 0;

void Report(const char* name, CK_RV rv) { std::printf("%s 0x%lx\n", name, rv); }

void LateCalls()
{
    CK_TOKEN_INFO info{};
    CK_ULONG count = 0;
    CK_BYTE random[8];
    Report("C_CloseSession", g_f->C_CloseSession(g_session));
    Report("C_CloseAllSessions", g_f->C_CloseAllSessions(1));
    Report("C_Logout", g_f->C_Logout(g_session));
    Report("C_GetTokenInfo", g_f->C_GetTokenInfo(1, &info));
    Report("C_GetSlotList", g_f->C_GetSlotList(CK_FALSE, nullptr, &count));
    Report("C_GenerateRandom", g_f->C_GenerateRandom(g_session, random, sizeof random));
    Report("C_Initialize", g_f->C_Initialize(nullptr));
    Report("C_Finalize", g_f->C_Finalize(nullptr));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::atexit(&LateCalls);
    void* module = dlopen((std::string(argv[1]) + "/TalvoPkcs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return 3;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (get == nullptr || get(&g_f) != CKR_OK)
        return 4;
    // Outside the function list, and without an initialisation test of its
    // own: before the first C_Initialize it cannot lock.
    using SetTokenInfo = CK_RV (*)(CK_SLOT_ID, CK_ULONG, char*, CK_ULONG);
    auto setTokenInfo = reinterpret_cast<SetTokenInfo>(dlsym(module, "C_SetTokenInfo"));
    char text[] = "label";
    if (setTokenInfo == nullptr)
        return 5;
    Report("C_SetTokenInfo", setTokenInfo(1, 1, text, sizeof text));

    if (g_f->C_Initialize(nullptr) != CKR_OK)
        return 6;
    if (g_f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &g_session) != CKR_OK)
        return 7;
    char pin[] = "30571946";
    if (g_f->C_Login(g_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin), 8) != CKR_OK)
        return 8;
    if (argc > 2 && std::strcmp(argv[2], "finalize") == 0 && g_f->C_Finalize(nullptr) != CKR_OK)
        return 9;
    std::printf("main done\n");
    return 0;
}
