// A second program on the same simulated token: lists every object it can
// see after logging in, one line per object ("type keyspec label digest",
// sorted by the caller), or creates one data object; or, for a test that
// kills it part-way, writes "go" and then generates a pair or stores a
// certificate.
//
//   objects_peer list
//   objects_peer create LABEL
//   objects_peer genpair LABEL BITS
//   objects_peer cert LABEL DERFILE
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_token.h"
#include "tests/objects/objects_peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t Getter(DeviceFunctionList* table)
{
    static plat::DynLib lib;
    if (!lib.Loaded() && !lib.Load(simtest::SimLibraryPath()))
        return PKLIB_FAILURE;
    auto getter = reinterpret_cast<PFN_DevGetFunctionList>(lib.Symbol(kDevGetterName));
    return getter != nullptr ? getter(table) : PKLIB_FAILURE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    PKLib_SetDeviceGetterForTests(Getter);
    if (PKLib_Initialize() != 0)
        return 1;
    const uint32_t rv = PKLib_Login(1, reinterpret_cast<const uint8_t*>(simtest::kUserPin),
                                    static_cast<uint8_t>(std::strlen(simtest::kUserPin)), 1);
    if (rv != 0)
        return 1;
    const std::string cmd = argv[1];
    if (cmd == "create" && argc == 3) {
        const std::vector<uint8_t> list = objpeer::DataObjectList(argv[2]);
        PklibObjectDesc desc{0, list.data(), static_cast<uint32_t>(list.size())};
        uint32_t h = 0;
        return PKLib_CreateObject(1, &h, &desc) == 0 ? 0 : 1;
    }
    if (cmd == "genpair" && argc == 4) {
        const std::vector<uint8_t> pub = objpeer::PairList(CKO_PUBLIC_KEY, argv[2], std::atoi(argv[3]));
        const std::vector<uint8_t> pri = objpeer::PairList(CKO_PRIVATE_KEY, argv[2], 0);
        PklibObjectDesc pubDesc{CKO_PUBLIC_KEY, pub.data(), static_cast<uint32_t>(pub.size())};
        PklibObjectDesc priDesc{CKO_PRIVATE_KEY, pri.data(), static_cast<uint32_t>(pri.size())};
        uint32_t h1 = 0, h2 = 0;
        std::printf("go\n");
        std::fflush(stdout);
        return PKLib_GenerateKeyPair(0, 1, &pubDesc, &priDesc, &h1, &h2) == 0 ? 0 : 1;
    }
    if (cmd == "cert" && argc == 4) {
        const std::vector<uint8_t> list = objpeer::CertList(argv[2], argv[3]);
        PklibObjectDesc desc{CKO_CERTIFICATE, list.data(), static_cast<uint32_t>(list.size())};
        uint32_t h = 0;
        std::printf("go\n");
        std::fflush(stdout);
        return PKLib_CreateObject(1, &h, &desc) == 0 ? 0 : 1;
    }
    if (cmd != "list")
        return 2;
    std::vector<uint32_t> handles(256);
    uint32_t count = 256;
    if (PKLib_FindObjects(1, handles.data(), &count, 0xFFFFFFFF, 0) != 0)
        return 1;
    for (uint32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> list(32768);
        uint32_t length = 32768;
        const uint32_t rv = PKLib_ReadObject(1, handles[i], list.data(), &length);
        if (rv == CKR_OBJECT_HANDLE_INVALID)
            continue;  // gone since it was listed: a search leaves it out
        if (rv != 0)
            return 1;
        list.resize(length);
        std::printf("%s\n", objpeer::Describe(handles[i], list).c_str());
    }
    PKLib_Finalize();
    return 0;
}
