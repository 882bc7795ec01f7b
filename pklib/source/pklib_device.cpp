// Binding of the device library and the forwarders into its table.
#include "pklib/source/pklib_device.h"

#include "platform/platform.h"

#include <atomic>

namespace {

// Keeps one process-wide table of device functions and passes every Dev_* operation through it.
// Binding empties the table, lets the library's getter fill it and only then raises the bound
// flag; unbinding empties it again. Each forwarder names a table entry and hands its arguments to
// CallDevice, which tests the flag and the entry and returns the device's result unchanged. Some
// forwarders also turn a key spec into the code their entry takes. A binding must succeed before a
// forwarder can give anything but -1.
DeviceFunctionList g_deviceFunctions{};
// True only between a getter that returned 0 and the next ClearTable.
std::atomic<bool> g_deviceBound{false};

// Loaded at the first binding and never unloaded, nor destroyed at exit:
// a thread of this process may still be inside it (a call in flight at
// C_Finalize, an event thread that did not stop in time), it may hold the
// device's cross-process lock in memory it mapped, and its exit work must
// find it where it was.
plat::DynLib& DeviceLib()
{
    // Only the pointer is static, so no destructor runs for the object at exit. The language runs
    // this initialisation once, even when several threads arrive together.
    static plat::DynLib* lib = new plat::DynLib;
    return *lib;
}

void ClearTable()
{
    // The flag drops before the wipe, so a call that tests it after this store returns -1 without
    // looking at the entries.
    g_deviceBound.store(false);
    // This zeroes word1 and word2 too, so they have to be set again before each getter call.
    std::memset(&g_deviceFunctions, 0, sizeof(g_deviceFunctions));
}

// The one way into the table: unbound or an empty entry gives -1 instead of
// a call through NULL.
template <typename Fn, typename... Args>
uint32_t CallDevice(Fn DeviceFunctionList::*entry, Args... args)
{
    // A device function that itself returns 0xFFFFFFFF looks the same to the caller as an unbound
    // table.
    if (!g_deviceBound.load())
        return kDevNotBound;
    // The entry is copied once, so the pointer tested below is the very pointer that is called.
    const Fn fn = g_deviceFunctions.*entry;
    if (fn == nullptr)
        return kDevNotBound;
    return fn(args...);
}

// Codes for the private half of a pair: key spec 1 gives 1, and any other value, 0 included, gives
// 2.
constexpr uint32_t PrivateKeyCode(uint32_t keySpec)
{
    return keySpec == 1 ? kDevKeyPrivate1 : kDevKeyPrivate2;
}
// Codes for the public half: key spec 1 gives 4, any other value gives 8.
constexpr uint32_t PublicKeyCode(uint32_t keySpec)
{
    return keySpec == 1 ? kDevKeyPublic1 : kDevKeyPublic2;
}
// Names a pair as a whole. The numbers equal those of PrivateKeyCode, but they go to entries that
// do not tell the halves apart.
constexpr uint32_t PairCode(uint32_t keySpec) { return keySpec == 1 ? 1u : 2u; }

}  // namespace

// ---------------------------------------------------------------- binding

uint32_t Dev_BindGetter(PFN_DevGetFunctionList getter)
{
    // Clearing comes first, so a failed rebinding, even with a null getter, leaves nothing of the
    // earlier table in use.
    ClearTable();
    if (getter == nullptr)
        return kDevNotBound;
    // Both words must be in place when the getter runs, and must follow ClearTable, which would
    // erase them.
    g_deviceFunctions.word1 = 1;
    g_deviceFunctions.word2 = 2;
    if (getter(&g_deviceFunctions) != 0) {
        // A getter that failed may have filled part of the table: none of it
        // is trusted.
        ClearTable();
        return kDevNotBound;
    }
    // Raised last, once the entries are filled. Entries the getter left null are not looked for
    // here; CallDevice catches them call by call.
    g_deviceBound.store(true);
    return 0;
}

uint32_t Dev_BindLibrary(const std::string& libraryPath)
{
    plat::DynLib& lib = DeviceLib();
    // Remembers whether this call is the one that loads the library, because only then may a
    // failure unload it.
    const bool loadedHere = !lib.Loaded();
    // With a library already loaded, libraryPath is not looked at and the loaded one is used
    // again.
    if (loadedHere && !lib.Load(libraryPath)) {
        // A failed load also drops a table bound earlier through Dev_BindGetter.
        ClearTable();
        return kDevNotBound;
    }
    // A null symbol needs no test here: Dev_BindGetter turns it into -1 with an empty table.
    auto getter = reinterpret_cast<PFN_DevGetFunctionList>(lib.Symbol(kDevGetterName));
    const uint32_t rc = Dev_BindGetter(getter);
    // A library that could not be bound has run no call yet: it may go.
    if (rc != 0 && loadedHere)
        lib.Unload();
    // When rebinding fails on a library loaded earlier, the library stays mapped but the table is
    // left empty.
    return rc;
}

void Dev_Unbind() { ClearTable(); }

// Says that a getter succeeded, not that every entry is filled; a single forwarder may still
// return -1.
bool Dev_IsBound() { return g_deviceBound.load(); }
// Independent of Dev_IsBound: after Dev_Unbind the library can be loaded but unbound, and
// Dev_BindGetter can bind a table with no library loaded.
bool Dev_LibraryLoaded() { return DeviceLib().Loaded(); }

// ---------------------------------------------------------------- forwarders

uint32_t Dev_PollEvent(uint32_t* slot, uint32_t* event)
{
    return CallDevice(&DeviceFunctionList::PollEvent, slot, event, 0u);
}
uint32_t Dev_EnumSlots(uint32_t* ids, uint32_t* count)
{
    return CallDevice(&DeviceFunctionList::EnumSlots, ids, count);
}
uint32_t Dev_LockDevice(uint32_t slot, uint8_t* locked)
{
    return CallDevice(&DeviceFunctionList::LockDevice, slot, locked);
}
uint32_t Dev_UnlockDevice(uint32_t slot, uint8_t locked)
{
    return CallDevice(&DeviceFunctionList::UnlockDevice, slot, locked);
}
uint32_t Dev_GetDeviceInfo(uint32_t slot, DeviceInfo* info)
{
    return CallDevice(&DeviceFunctionList::GetDeviceInfo, slot, info);
}
uint32_t Dev_GenRandom(uint32_t slot, uint8_t* buffer, uint32_t length)
{
    return CallDevice(&DeviceFunctionList::GenRandom, slot, buffer, length);
}

uint32_t Dev_CreateApplication(uint32_t slot, const char* name, const uint8_t* soPin,
                               uint32_t soPinLen, uint32_t soTries, const uint8_t* userPin,
                               uint32_t userPinLen, uint32_t userTries, uint32_t createRights)
{
    return CallDevice(&DeviceFunctionList::CreateApplication, slot, name, soPin, soPinLen,
                      soTries, userPin, userPinLen, userTries, createRights);
}
uint32_t Dev_OpenApplication(uint32_t slot, const char* name, DevHandle* app)
{
    return CallDevice(&DeviceFunctionList::OpenApplication, slot, name, app);
}
uint32_t Dev_DeleteApplication(uint32_t slot, const char* name)
{
    return CallDevice(&DeviceFunctionList::DeleteApplication, slot, name);
}
// The result keeps the card's status, so the caller can read the tries left from the low four
// bits: 0x80C163C3 is a wrong PIN with 3 tries left.
uint32_t Dev_VerifyPIN(DevHandle app, const uint8_t* pin, uint32_t length, uint32_t type)
{
    return CallDevice(&DeviceFunctionList::VerifyPIN, app, pin, length, type);
}
uint32_t Dev_ChangePIN(DevHandle app, const uint8_t* oldPin, uint32_t oldLen,
                       const uint8_t* newPin, uint32_t newLen, uint32_t type)
{
    return CallDevice(&DeviceFunctionList::ChangePIN, app, oldPin, oldLen, newPin, newLen, type);
}
uint32_t Dev_UnblockPIN(DevHandle app, const uint8_t* soPin, uint32_t soLen,
                        const uint8_t* newUserPin, uint32_t newLen)
{
    return CallDevice(&DeviceFunctionList::UnblockPIN, app, soPin, soLen, newUserPin, newLen);
}

// Callers size the buffer with kDevNameListRoom: 256 names of 64 characters plus a NUL each, 256 *
// 65 = 16640 bytes.
uint32_t Dev_EnumFiles(DevHandle app, char* buffer, uint32_t* length)
{
    return CallDevice(&DeviceFunctionList::EnumFiles, app, buffer, length);
}
uint32_t Dev_CreateFile(DevHandle app, const char* name, uint32_t size, uint32_t readAccess,
                        uint32_t writeAccess, uint32_t deleteAccess)
{
    return CallDevice(&DeviceFunctionList::CreateFile, app, name, size, readAccess, writeAccess,
                      deleteAccess);
}
uint32_t Dev_OpenFile(DevHandle app, const char* name, DevHandle* file)
{
    return CallDevice(&DeviceFunctionList::OpenFile, app, name, file);
}
uint32_t Dev_GetFileInfo(DevHandle file, DeviceFileInfo* info)
{
    return CallDevice(&DeviceFunctionList::GetFileInfo, file, info);
}
// The offset comes before the length, here and in Dev_WriteFile. Both are uint32_t, so swapped
// arguments would compile without complaint.
uint32_t Dev_ReadFile(DevHandle file, uint8_t* buffer, uint32_t offset, uint32_t length)
{
    return CallDevice(&DeviceFunctionList::ReadFile, file, buffer, offset, length);
}
uint32_t Dev_WriteFile(DevHandle file, const uint8_t* data, uint32_t offset, uint32_t length)
{
    return CallDevice(&DeviceFunctionList::WriteFile, file, data, offset, length);
}
uint32_t Dev_DeleteFile(DevHandle app, const char* name)
{
    return CallDevice(&DeviceFunctionList::DeleteFile, app, name);
}

uint32_t Dev_EnumContainers(DevHandle app, char* buffer, uint32_t* length)
{
    return CallDevice(&DeviceFunctionList::EnumContainers, app, buffer, length);
}
uint32_t Dev_CreateContainer(DevHandle app, const char* name)
{
    // With a null third argument no handle comes back; a caller that needs one opens the container
    // by name with Dev_OpenContainer.
    return CallDevice(&DeviceFunctionList::CreateContainer, app, name,
                      static_cast<DevHandle*>(nullptr));
}
uint32_t Dev_OpenContainer(DevHandle app, const char* name, DevHandle* container)
{
    return CallDevice(&DeviceFunctionList::OpenContainer, app, name, container);
}
uint32_t Dev_GetContainerInfo(DevHandle container, DeviceContainerInfo* info)
{
    return CallDevice(&DeviceFunctionList::GetContainerInfo, container, info);
}
uint32_t Dev_DeleteContainer(DevHandle app, const char* name)
{
    return CallDevice(&DeviceFunctionList::DeleteContainer, app, name);
}

uint32_t Dev_GenRsaKeyPair(DevHandle container, DevHandle* out1, DevHandle* out2,
                           uint32_t algorithm, uint32_t keySpec)
{
    return CallDevice(&DeviceFunctionList::GenRsaKeyPair, container, out1, out2, algorithm,
                      PairCode(keySpec));
}
uint32_t Dev_GetKeyHandle(DevHandle container, uint32_t keySpec, bool publicKey, DevHandle* key)
{
    // The flag picks the half and the key spec the pair: spec 2 gives 8 for the public key and 2
    // for the private key.
    return CallDevice(&DeviceFunctionList::GetKeyHandle, container,
                      publicKey ? PublicKeyCode(keySpec) : PrivateKeyCode(keySpec), key);
}
uint32_t Dev_DeleteKey(DevHandle container, uint32_t keySpec, bool publicKey)
{
    return CallDevice(&DeviceFunctionList::DeleteKey, container,
                      publicKey ? PublicKeyCode(keySpec) : PrivateKeyCode(keySpec));
}
uint32_t Dev_ExportPublicKey(DevHandle container, uint32_t keySpec, uint8_t* buffer,
                             uint32_t* length)
{
    // The key spec moves from second place to last, and the code is always a public one.
    return CallDevice(&DeviceFunctionList::ExportPublicKey, container, buffer, length,
                      PublicKeyCode(keySpec));
}
uint32_t Dev_ImportCertificate(DevHandle container, uint32_t keySpec, const uint8_t* der,
                               uint32_t length)
{
    return CallDevice(&DeviceFunctionList::ImportCertificate, container, der, length,
                      PairCode(keySpec));
}
uint32_t Dev_ExportCertificate(DevHandle container, uint32_t keySpec, uint8_t* buffer,
                               uint32_t* length)
{
    return CallDevice(&DeviceFunctionList::ExportCertificate, container, buffer, length,
                      PairCode(keySpec));
}
uint32_t Dev_ImportPublicKey(DevHandle container, uint32_t keySpec, const uint8_t* blob,
                             uint32_t length)
{
    // Public and private imports share the ImportKey entry, so the code alone tells the device
    // what the blob is. These codes are not those of PublicKeyCode: spec 2 gives 0x80000004 here,
    // not 8.
    return CallDevice(&DeviceFunctionList::ImportKey, container, blob, length,
                      keySpec == 1 ? kDevImportPublic1 : kDevImportPublic2);
}
uint32_t Dev_ImportPrivateKey(DevHandle container, uint32_t keySpec, const uint8_t* blob,
                              uint32_t length)
{
    return CallDevice(&DeviceFunctionList::ImportKey, container, blob, length,
                      keySpec == 1 ? kDevImportPrivate1 : kDevImportPrivate2);
}
uint32_t Dev_DeleteCertificate(DevHandle container, uint32_t keySpec)
{
    // Without PairCode an odd key spec is not folded into 2: a 3 reaches the device as 3.
    return CallDevice(&DeviceFunctionList::DeleteCertificate, container, keySpec);
}

uint32_t Dev_SetKeyParam(DevHandle key, const uint8_t* value, uint32_t length,
                         uint32_t parameter)
{
    return CallDevice(&DeviceFunctionList::SetKeyParam, key, value, length, parameter);
}
uint32_t Dev_ImportSessionKey(uint32_t slot, const DeviceSessionKeyRecord* record,
                              uint32_t length, uint32_t flags, DevHandle* key)
{
    // The length is not sizeof(*record), which is 16, but the key length plus 8: 24 for a 16-byte
    // key, 40 for a 32-byte one. The record holds only a pointer to the key, so those bytes must
    // stay valid during the call.
    return CallDevice(&DeviceFunctionList::ImportSessionKey, slot, record, length, flags, key);
}
uint32_t Dev_Encrypt(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen, uint32_t flag)
{
    return CallDevice(&DeviceFunctionList::Encrypt, key, input, length, output, outputLen, flag);
}
uint32_t Dev_Decrypt(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen, uint32_t flag)
{
    // The flag is passed on unchecked; kDevCryptRawRsa has a meaning here but not in Dev_Encrypt.
    return CallDevice(&DeviceFunctionList::Decrypt, key, input, length, output, outputLen, flag);
}
uint32_t Dev_RsaSign(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen)
{
    return CallDevice(&DeviceFunctionList::RsaSign, key, input, length, output, outputLen);
}
uint32_t Dev_CloseHandle(DevHandle handle)
{
    // Applications, files, containers and keys all use the DevHandle type, so the compiler cannot
    // notice a handle of the wrong kind.
    return CallDevice(&DeviceFunctionList::CloseHandle, handle);
}
uint32_t Dev_DeviceControl(uint32_t slot, uint32_t code, void* data, uint32_t length)
{
    // Control codes are separate from import codes: kDevControlInitDone and kDevImportPrivate2 are
    // both 0x80000005, and only the entry called tells them apart.
    return CallDevice(&DeviceFunctionList::DeviceControl, slot, code, data, length);
}
