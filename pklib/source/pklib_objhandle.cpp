/*
 * Keeps the two per-slot tables that tie a 32-bit handle to an object's name, key spec and type,
 * without ever calling the device itself. Registering hashes the name, returns the handle of a row
 * that already matches, or else takes a free row and builds a handle from its position and
 * generation. Later calls go the other way: the handle's low bits pick the row, and the whole
 * value must equal what the row stores. A row whose handle is 0 is free, so freeing writes only
 * that field and leaves the generation for the next taking.
 */
#include "pklib/source/pklib_objhandle.h"

#include "pklib/source/pklib_new.h"

#include <p11-kit/pkcs11.h>

#include <cstring>

namespace {

// The hash only spares most name comparisons; RowMatches still compares the bytes, so two names
// with the same hash get separate rows.
uint32_t NameHash(const char* name, size_t n)
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<uint8_t>(name[i]);
        h *= 16777619u;
    }
    return h;
}

// A slot index past the records gives NULL, which the functions below turn into a refusal or a
// count of zero.
PklibObjectTable* ContainerTable(uint32_t slotIndex)
{
    return slotIndex < kPklibSlotRecords ? &g_pblkPklibSlot[slotIndex].ContainerObjectTable
                                         : nullptr;
}
PklibObjectTable* FileTable(uint32_t slotIndex)
{
    return slotIndex < kPklibSlotRecords ? &g_pblkPklibSlot[slotIndex].FileObjectTable : nullptr;
}

// A name that fits a row: NUL within 65 bytes.
bool NameFits(const char* name, size_t* length)
{
    if (name == nullptr)
        return false;
    *length = strnlen(name, kPklibObjectNameMax + 1);
    // A name with no NUL in the first 65 bytes measures 65 here and is refused, and strnlen reads
    // no further than that.
    return *length <= kPklibObjectNameMax;
}

// Borrows the caller's name for one call. The length must be set by NameFits before the hash can
// be computed.
struct Key {
    const char* name;
    size_t length;
    uint32_t hash;
    uint32_t keySpec;
    uint32_t type;
};

bool RowMatches(const PklibObjectRow& r, const Key& k)
{
    // The last test stops a prefix from matching: looking for "AB" in a row named "ABC" passes the
    // two-byte comparison but finds 'C' where the NUL must be.
    return r.handle != 0 && r.nameHash == k.hash && r.objectType == k.type &&
           r.keySpec == k.keySpec && std::memcmp(r.name, k.name, k.length) == 0 &&
           r.name[k.length] == 0;
}

PklibObjectRow* FindRow(PklibObjectTable* t, const Key& k)
{
    for (PklibObjectRow& r : t->rows)
        if (RowMatches(r, k))
            return &r;
    return nullptr;
}

// The first free row from where the last taking stopped.
PklibObjectRow* NextFreeRow(PklibObjectTable* t)
{
    for (uint32_t i = 0; i < kPklibObjectTableRows; ++i) {
        // The scan wraps: with nextRow at 255 it tries row 255, then 0, 1 and so on, visiting each
        // row once.
        PklibObjectRow& r = t->rows[(t->nextRow + i) % kPklibObjectTableRows];
        if (r.handle == 0)
            return &r;
    }
    return nullptr;
}

PklibObjectRow* RowOfHandle(PklibObjectTable* t, uint32_t handle)
{
    if (t == nullptr || handle == 0)
        return nullptr;
    // Low bits of 0 wrap to 0xFFFFFFFF and fail the range check, as do 257 to 511; 0x100 gives row
    // 255, the last.
    const uint32_t row = (handle & 0x1FF) - 1;
    if (row >= kPklibObjectTableRows)
        return nullptr;
    PklibObjectRow& r = t->rows[row];
    // Comparing the whole value refuses a handle of an earlier generation: if row 0 was freed and
    // taken again, the old handle ends in 0x001 and the new one in 0x201.
    return r.handle == handle ? &r : nullptr;
}

uint32_t Register(PklibObjectTable* t, uint32_t slotIndex, const char* name, uint32_t keySpec,
                  uint32_t type)
{
    Key k{name, 0, 0, keySpec, type};
    if (t == nullptr || !NameFits(name, &k.length))
        return kPklibNoHandle;
    k.hash = NameHash(name, k.length);
    // Registering the same object twice gives the same handle and leaves the row, its fingerprint
    // included, as it was.
    if (PklibObjectRow* r = FindRow(t, k))
        return r->handle;
    PklibObjectRow* r = NextFreeRow(t);
    if (r == nullptr)
        return kPklibNoHandle;
    // A row's first taking keeps its generation; each later one adds one, and 127 goes back to 0.
    if (r->everUsed)
        r->generation = static_cast<uint8_t>((r->generation + 1) & kPklibHandleGenerationMask);
    r->everUsed = 1;
    const uint32_t row = static_cast<uint32_t>(r - t->rows);
    r->handle = PklibMakeHandle(slotIndex, keySpec, type, r->generation, row);
    std::memset(r->name, 0, sizeof r->name);
    std::memcpy(r->name, name, k.length);
    r->nameHash = k.hash;
    r->objectType = type;
    r->keySpec = keySpec;
    // A fingerprint left by the previous holder would make MatchContainerObject free this row as a
    // different object.
    r->fingerprint = 0;
    t->nextRow = (row + 1) % kPklibObjectTableRows;
    return r->handle;
}

// Makes the same tests as Register but writes nothing, so the answer holds only until another row
// is taken.
bool CanRegister(PklibObjectTable* t, const char* name, uint32_t keySpec, uint32_t type)
{
    Key k{name, 0, 0, keySpec, type};
    if (t == nullptr || !NameFits(name, &k.length))
        return false;
    k.hash = NameHash(name, k.length);
    return FindRow(t, k) != nullptr || NextFreeRow(t) != nullptr;
}

uint32_t Lookup(PklibObjectTable* t, uint32_t handle, char* name)
{
    const PklibObjectRow* r = RowOfHandle(t, handle);
    if (r == nullptr)
        return PKLIB_NO_OBJECT;
    // Copies the full row width whatever the name's length, so the caller's buffer must have room
    // for all 65 bytes.
    if (name != nullptr)
        std::memcpy(name, r->name, sizeof r->name);
    return 0;
}

}  // namespace

uint32_t GetContainerObjectHandle(uint32_t slotIndex, const char* name, uint32_t keySpec,
                                  uint32_t type)
{
    return Register(ContainerTable(slotIndex), slotIndex, name, keySpec, type);
}

uint32_t GetFileObjectHandle(uint32_t slotIndex, const char* name, bool /*isPrivate*/,
                             uint32_t type)
{
    return Register(FileTable(slotIndex), slotIndex, name, 0, type);
}

bool CanRegisterContainerObject(uint32_t slotIndex, const char* name, uint32_t keySpec,
                                uint32_t type)
{
    return CanRegister(ContainerTable(slotIndex), name, keySpec, type);
}

bool CanRegisterFileObject(uint32_t slotIndex, const char* name, uint32_t type)
{
    return CanRegister(FileTable(slotIndex), name, 0, type);
}

bool HasContainerObjectRow(uint32_t slotIndex, const char* name, uint32_t keySpec, uint32_t type)
{
    PklibObjectTable* t = ContainerTable(slotIndex);
    Key k{name, 0, 0, keySpec, type};
    if (t == nullptr || !NameFits(name, &k.length))
        return false;
    k.hash = NameHash(name, k.length);
    return FindRow(t, k) != nullptr;
}

uint32_t FreeContainerObjectRows(uint32_t slotIndex)
{
    PklibObjectTable* t = ContainerTable(slotIndex);
    uint32_t n = 0;
    if (t != nullptr)
        for (const PklibObjectRow& r : t->rows)
            n += r.handle == 0 ? 1 : 0;
    return n;
}

uint32_t LookupContainerObject(uint32_t slotIndex, uint32_t handle,
                               char name[kPklibObjectNameMax + 1], uint32_t* keySpec)
{
    const uint32_t rv = Lookup(ContainerTable(slotIndex), handle, name);
    if (rv == 0 && keySpec != nullptr)
        *keySpec = PklibHandleKeySpec(handle);
    return rv;
}

uint32_t LookupFileObject(uint32_t slotIndex, uint32_t handle,
                          char name[kPklibObjectNameMax + 1], uint32_t* type)
{
    const uint32_t rv = Lookup(FileTable(slotIndex), handle, name);
    // The mask also covers the key spec bits, but file rows are registered with key spec 0, so the
    // result is the type alone.
    if (rv == 0 && type != nullptr)
        *type = (handle >> 16) & 0xFF;
    return rv;
}

// A stale or unknown handle frees nothing and still gives 0, so freeing twice cannot release a row
// that has since been taken again.
uint32_t FreeContainerObjectHandle(uint32_t slotIndex, uint32_t handle)
{
    if (PklibObjectRow* r = RowOfHandle(ContainerTable(slotIndex), handle))
        r->handle = 0;
    return 0;
}

uint32_t FreeFileObjectHandle(uint32_t slotIndex, uint32_t handle)
{
    if (PklibObjectRow* r = RowOfHandle(FileTable(slotIndex), handle))
        r->handle = 0;
    return 0;
}

uint32_t ContainerObjectFingerprint(uint32_t slotIndex, uint32_t handle, uint64_t* fingerprint)
{
    const PklibObjectRow* r = RowOfHandle(ContainerTable(slotIndex), handle);
    if (r == nullptr)
        return PKLIB_NO_OBJECT;
    *fingerprint = r->fingerprint;
    return 0;
}

uint32_t MatchContainerObject(uint32_t slotIndex, uint32_t handle, uint64_t fingerprint)
{
    PklibObjectRow* r = RowOfHandle(ContainerTable(slotIndex), handle);
    if (r == nullptr)
        return PKLIB_NO_OBJECT;
    if (fingerprint == 0)
        return 0;
    if (r->fingerprint == 0) {
        r->fingerprint = fingerprint;
        return 0;
    }
    if (r->fingerprint == fingerprint)
        return 0;
    // With 5 stored and 7 passed in, the row is freed; registering the same name afterwards gives
    // a new handle, and the old one stays refused.
    r->handle = 0;
    return PKLIB_NO_OBJECT;
}

PklibObjectTable* ContainerObjectTableOf(uint32_t slotIndex) { return ContainerTable(slotIndex); }
PklibObjectTable* FileObjectTableOf(uint32_t slotIndex) { return FileTable(slotIndex); }

// Looks only at the bits, not at a table: handle 0 passes as type 0, and only a row lookup tells
// whether the object exists.
uint32_t GetObjectTypeFromHandle(uint32_t handle, uint32_t* type)
{
    const uint32_t t = PklibHandleType(handle);
    if (t > kPklibTypeSecret)
        return CKR_OBJECT_HANDLE_INVALID;
    if (type != nullptr)
        *type = t;
    return 0;
}
