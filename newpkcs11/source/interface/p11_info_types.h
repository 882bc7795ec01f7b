// Internal forms of the Cryptoki information structures: every CK_ULONG
// field is 32 bits. The boundary (source/abi/) copies them into the native
// structures field by field.
#pragma once

#include "newpkcs11/source/p11_types.h"

struct CK_INFO32 {
    CK_VERSION cryptokiVersion;
    CK_UTF8CHAR manufacturerID[32];
    CK_U32 flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
};

struct CK_SLOT_INFO32 {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_U32 flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
};

struct CK_TOKEN_INFO32 {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_U32 flags;
    CK_U32 ulMaxSessionCount;
    CK_U32 ulSessionCount;
    CK_U32 ulMaxRwSessionCount;
    CK_U32 ulRwSessionCount;
    CK_U32 ulMaxPinLen;
    CK_U32 ulMinPinLen;
    CK_U32 ulTotalPublicMemory;
    CK_U32 ulFreePublicMemory;
    CK_U32 ulTotalPrivateMemory;
    CK_U32 ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    CK_CHAR utcTime[16];
};

struct CK_SESSION_INFO32 {
    CK_U32 slotID;
    CK_U32 state;
    CK_U32 flags;
    CK_U32 ulDeviceError;
};

struct CK_MECHANISM_INFO32 {
    CK_U32 ulMinKeySize;
    CK_U32 ulMaxKeySize;
    CK_U32 flags;
};

// CK_C_INITIALIZE_ARGS with a 32-bit flags word.
struct CK_C_INITIALIZE_ARGS32 {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_U32 flags;
    void* pReserved;
};
