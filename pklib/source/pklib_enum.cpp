#include "pklib/source/pklib_enum.h"

#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"

#include <p11-kit/pkcs11.h>

#include <cstring>

namespace {

struct ContainerObject {
    uint32_t keySpec;
    uint32_t type;
};

// The rows of the listing table, in output order.
template <typename Visit>
void ForEachContainerObject(const DeviceContainerInfo& info, uint32_t filter, Visit visit)
{
    const bool publicOnes = filter == kPklibFilterAll || filter == kPklibFilterPublic;
    const bool privateOnes = filter == kPklibFilterAll || filter == kPklibFilterPrivate;
    const uint8_t keys2 = ContainerInfo_KeyBits(info, 2);
    const uint8_t keys1 = ContainerInfo_KeyBits(info, 1);
    if (publicOnes) {
        if (keys2 & kContainerKeyPublic)
            visit(ContainerObject{2, kPklibTypePubKey});
        if (ContainerInfo_CertLength(info, 2) != 0)
            visit(ContainerObject{2, kPklibTypeCert});
        if (keys1 & kContainerKeyPublic)
            visit(ContainerObject{1, kPklibTypePubKey});
        if (ContainerInfo_CertLength(info, 1) != 0)
            visit(ContainerObject{1, kPklibTypeCert});
    }
    if (privateOnes) {
        if (keys2 & kContainerKeyPrivate)
            visit(ContainerObject{2, kPklibTypePriKey});
        if (keys1 & kContainerKeyPrivate)
            visit(ContainerObject{1, kPklibTypePriKey});
    }
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

uint32_t EnumContainers(uint32_t slotIndex, std::vector<std::string>* names)
{
    DevHandle app = 0;
    const uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    return rv != 0 ? rv : ListAppContainers(app, names);
}

uint32_t EnumFiles(uint32_t slotIndex, std::vector<std::string>* names)
{
    DevHandle app = 0;
    const uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    return rv != 0 ? rv : ListAppFiles(app, names);
}

void ReadContainerListings(DevHandle app, const std::vector<std::string>& names,
                           std::vector<ContainerListing>* out)
{
    out->clear();
    out->reserve(names.size());
    for (const std::string& name : names) {
        ContainerListing l{name, {}};
        if (GetContainerInfoByName(app, name, &l.info) == 0)
            out->push_back(std::move(l));
    }
}

void EnumContainerObjects(uint32_t slotIndex, const std::vector<ContainerListing>& containers,
                          uint32_t* handles, uint32_t room, uint32_t* count, uint32_t filter)
{
    uint32_t found = 0;
    // Counting registers nothing; it takes the free rows that a filling
    // call would take, so that both leave out the same objects.
    uint32_t freeRows = handles == nullptr ? FreeContainerObjectRows(slotIndex) : 0;
    for (const ContainerListing& c : containers) {
        ForEachContainerObject(c.info, filter, [&](const ContainerObject& o) {
            if (handles == nullptr) {
                if (HasContainerObjectRow(slotIndex, c.name.c_str(), o.keySpec, o.type)) {
                    ++found;
                } else if (freeRows > 0) {
                    --freeRows;
                    ++found;
                }
                return;
            }
            const uint32_t h = GetContainerObjectHandle(slotIndex, c.name.c_str(), o.keySpec, o.type);
            if (h == kPklibNoHandle)
                return;
            if (found < room)
                handles[found] = h;
            ++found;
        });
    }
    *count = found;
}

void EnumStandaloneCerts(uint32_t slotIndex, const std::vector<std::string>& files,
                         std::vector<uint32_t>* handles)
{
    constexpr size_t kEnding = 5;  // "Cert0"
    handles->clear();
    for (const std::string& name : files) {
        if (name.size() < kEnding || name.compare(name.size() - kEnding, kEnding, "Cert0") != 0)
            continue;
        const std::string container = name.substr(0, name.size() - kEnding);
        const uint32_t h = GetContainerObjectHandle(slotIndex, container.c_str(), 0, kPklibTypeCert);
        if (h != kPklibNoHandle)
            handles->push_back(h);
    }
}

void EnumFileObjects(uint32_t slotIndex, const std::vector<std::string>& files, uint32_t filter,
                     std::vector<uint32_t>* handles)
{
    handles->clear();
    auto add = [&](const std::string& name, uint32_t type) {
        const uint32_t h = GetFileObjectHandle(slotIndex, name.c_str(), type == kPklibTypeSecret, type);
        if (h != kPklibNoHandle)
            handles->push_back(h);
    };
    if (filter == kPklibFilterAll || filter == kPklibFilterPublic)
        for (const std::string& name : files)
            if (StartsWith(name, kPublicDataPrefix))
                add(name, kPklibTypeData);
    if (filter == kPklibFilterAll || filter == kPklibFilterPrivate) {
        for (const std::string& name : files) {
            if (StartsWith(name, kPrivateDataPrefix))
                add(name, kPklibTypeData);
            else if (StartsWith(name, kSecretKeyPrefix))
                add(name, kPklibTypeSecret);
        }
    }
}

uint32_t PKLib_FindObjects(uint32_t slotId, uint32_t* handles, uint32_t* count, uint32_t /*unused*/,
                           uint32_t filter)
{
    TRACE(LOG_INFO, "PKLib_FindObjects()->begin, [in]lSlotID: %ld, [in]filter: %ld",
          static_cast<long>(slotId), static_cast<long>(filter));
    uint32_t slotIndex = 0;
    if (count == nullptr || filter > kPklibFilterPrivate || GetSlotIndex(slotId, &slotIndex) != 0)
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    DevHandle app = 0;
    std::vector<std::string> containerNames;
    std::vector<std::string> files;
    if (rv == 0)
        rv = AppHandleOfIndex(slotIndex, &app);
    if (rv == 0)
        rv = ListAppContainers(app, &containerNames);
    if (rv == 0)
        rv = ListAppFiles(app, &files);
    if (rv != 0)
        return bracket.Finish(rv);

    std::vector<uint32_t> certs;
    EnumStandaloneCerts(slotIndex, files, &certs);
    // Each container is read once; counting and filling both go by what
    // that read showed.
    std::vector<ContainerListing> containers;
    ReadContainerListings(app, containerNames, &containers);
    uint32_t inContainers = 0;
    EnumContainerObjects(slotIndex, containers, nullptr, 0, &inContainers, filter);
    std::vector<uint32_t> fileObjects;
    EnumFileObjects(slotIndex, files, filter, &fileObjects);

    const auto totalOf = [&](uint32_t containerCount) {
        return containerCount + static_cast<uint32_t>(fileObjects.size() + certs.size());
    };
    uint32_t total = totalOf(inContainers);
    if (handles == nullptr || *count < total) {
        rv = handles == nullptr ? 0 : CKR_BUFFER_TOO_SMALL;
        *count = total;
        return bracket.Finish(rv);
    }
    const uint32_t room = *count;
    EnumContainerObjects(slotIndex, containers, handles, room, &inContainers, filter);
    total = totalOf(inContainers);
    if (total > room) {
        *count = total;
        return bracket.Finish(CKR_BUFFER_TOO_SMALL);
    }
    uint32_t* next = handles + inContainers;
    for (uint32_t h : fileObjects)
        *next++ = h;
    for (uint32_t h : certs)
        *next++ = h;
    *count = total;
    TRACE(LOG_INFO, "PKLib_FindObjects()->end, [out]count: %ld", static_cast<long>(total));
    return bracket.Finish(0);
}
