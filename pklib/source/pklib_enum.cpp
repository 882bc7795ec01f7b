#include "pklib/source/pklib_enum.h"

#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_listfile.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_objops.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

uint32_t ReadContainerListings(DevHandle app, const std::vector<std::string>& names,
                               const std::vector<std::string>& files,
                               std::vector<ContainerListing>* out)
{
    out->clear();
    out->reserve(names.size());
    for (const std::string& name : names) {
        ContainerListing l{name, {}};
        const uint32_t rv = GetContainerInfoByName(app, name, &l.info);
        if (rv == kDevErrNotFound)
            continue;
        if (rv != 0)
            return rv;
        if (ContainerInfo_Empty(l.info)) {
            TidyEmptyContainer(app, name, &files);
            continue;
        }
        out->push_back(std::move(l));
    }
    return 0;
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

namespace {

bool EndsWith(const std::string& s, const char* ending)
{
    const size_t n = std::strlen(ending);
    return s.size() >= n && s.compare(s.size() - n, n, ending) == 0;
}

// Marks the row a handle names in a table-sized set.
void Mark(RowSet* seen, uint32_t handle)
{
    const uint32_t row = (handle & 0x1FF) - 1;
    if (seen != nullptr && row < kPklibObjectTableRows)
        seen->set(row);
}

enum class FileKind { kNone, kPublicData, kPrivateData, kSecretKey };

// What a listed name is by its prefix (the first letter tells the
// candidates apart cheaply).
FileKind KindOf(const std::string& name)
{
    switch (name.empty() ? 0 : name[0]) {
    case 'D':
        return StartsWith(name, kPublicDataPrefix) ? FileKind::kPublicData : FileKind::kNone;
    case 'B':
        return StartsWith(name, kPrivateDataPrefix) ? FileKind::kPrivateData : FileKind::kNone;
    case 'E':
        return StartsWith(name, kSecretKeyPrefix) ? FileKind::kSecretKey : FileKind::kNone;
    default:
        return FileKind::kNone;
    }
}

}  // namespace

bool EnumStandaloneCerts(uint32_t slotIndex, DevHandle app, const std::vector<std::string>& files,
                         std::vector<uint32_t>* handles, RowSet* seen)
{
    handles->clear();
    std::vector<const std::string*> certs;
    std::unordered_set<std::string_view> attrs;
    for (const std::string& name : files) {
        if (EndsWith(name, "Cert0"))
            certs.push_back(&name);
        else if (EndsWith(name, "CertA0") || EndsWith(name, "CertT0"))
            attrs.insert(name);
    }
    bool full = false;
    for (const std::string* name : certs) {
        const std::string container = name->substr(0, name->size() - 5);
        // Without its attribute file (or that file's journal) the
        // certificate file is what an interrupted creation or destroy left:
        // it goes.
        const std::string attr = MakeCertAttrFileName(container, 0);
        if (attrs.count(attr) == 0 && attrs.count(JournalName(attr)) == 0) {
            DeleteAppFileIfAny(app, *name);
            continue;
        }
        const uint32_t h = GetContainerObjectHandle(slotIndex, container.c_str(), 0, kPklibTypeCert);
        full = full || h == kPklibNoHandle;
        if (h != kPklibNoHandle) {
            handles->push_back(h);
            Mark(seen, h);
        }
    }
    return !full;
}

bool EnumFileObjects(uint32_t slotIndex, const std::vector<std::string>& files, uint32_t filter,
                     std::vector<uint32_t>* handles, RowSet* seen)
{
    handles->clear();
    // A journal stands for its file (a replacement was interrupted after its
    // commit); listed beside that file it is the same object. Journals are
    // rare: they are looked for only when there is one.
    std::vector<std::string> journals;
    for (const std::string& name : files)
        if (!name.empty() && name[0] == 'J')
            if (std::string file = DataFileOfJournal(name); !file.empty())
                if (std::find(files.begin(), files.end(), file) == files.end())
                    journals.push_back(std::move(file));
    bool full = false;
    auto add = [&](const std::string& name, uint32_t type) {
        const uint32_t h = GetFileObjectHandle(slotIndex, name.c_str(), type == kPklibTypeSecret, type);
        full = full || h == kPklibNoHandle;
        if (h != kPklibNoHandle) {
            handles->push_back(h);
            Mark(seen, h);
        }
    };
    const auto pass = [&](bool privateOnes) {
        for (const auto* list : {&files, static_cast<const std::vector<std::string>*>(&journals)}) {
            for (const std::string& name : *list) {
                const FileKind kind = KindOf(name);
                if (kind == FileKind::kPublicData && !privateOnes)
                    add(name, kPklibTypeData);
                else if (kind == FileKind::kPrivateData && privateOnes)
                    add(name, kPklibTypeData);
                else if (kind == FileKind::kSecretKey && privateOnes)
                    add(name, kPklibTypeSecret);
            }
        }
    };
    if (filter == kPklibFilterAll || filter == kPklibFilterPublic)
        pass(false);
    if (filter == kPklibFilterAll || filter == kPklibFilterPrivate)
        pass(true);
    return !full;
}

void FreeRowsNotListed(uint32_t slotIndex, const std::vector<ContainerListing>& containers,
                       const RowSet& standaloneSeen, const RowSet& filesSeen, uint32_t filter)
{
    const bool publicOnes = filter == kPklibFilterAll || filter == kPklibFilterPublic;
    const bool privateOnes = filter == kPklibFilterAll || filter == kPklibFilterPrivate;
    std::unordered_map<std::string_view, const DeviceContainerInfo*> infos;
    for (const ContainerListing& c : containers)
        infos.emplace(c.name, &c.info);
    FreeRowsUnless(ContainerObjectTableOf(slotIndex), [&](const PklibObjectRow& r, uint32_t row) {
        if (r.keySpec == 0)
            return standaloneSeen.test(row);
        const bool covered = r.objectType == kPklibTypePriKey ? privateOnes : publicOnes;
        if (!covered)
            return true;
        const auto it = infos.find(r.name);
        if (it == infos.end())
            return false;
        bool listed = false;
        ForEachContainerObject(*it->second, filter, [&](const ContainerObject& o) {
            listed = listed || (o.keySpec == r.keySpec && o.type == r.objectType);
        });
        return listed;
    });
    FreeRowsUnless(FileObjectTableOf(slotIndex), [&](const PklibObjectRow& r, uint32_t row) {
        const bool covered = StartsWith(r.name, kPublicDataPrefix) ? publicOnes : privateOnes;
        return !covered || filesSeen.test(row);
    });
}

// ---------------------------------------------------------------- sweeping

namespace {

// Whether the object of a container-table row is still on the token: false
// only when the device says its container or file is not there, or the
// container no longer holds it.
bool ContainerRowStands(DevHandle app, const PklibObjectRow& r,
                        std::unordered_map<std::string, std::pair<uint32_t, DeviceContainerInfo>>* cache)
{
    if (r.keySpec == 0) {
        bool exists = true;
        return AppFileExists(app, MakeCert0FileName(r.name), &exists) != 0 || exists;
    }
    auto it = cache->find(r.name);
    if (it == cache->end()) {
        DeviceContainerInfo info{};
        const uint32_t rv = GetContainerInfoByName(app, r.name, &info);
        it = cache->emplace(r.name, std::make_pair(rv, info)).first;
    }
    const auto& [rv, info] = it->second;
    if (rv == kDevErrNotFound)
        return false;
    if (rv != 0)
        return true;
    bool present = false;
    ForEachContainerObject(info, kPklibFilterAll, [&](const ContainerObject& o) {
        present = present || (o.keySpec == r.keySpec && o.type == r.objectType);
    });
    return present;
}

bool FileRowStands(DevHandle app, const PklibObjectRow& r)
{
    bool exists = true;
    if (AppFileExists(app, r.name, &exists) != 0 || exists)
        return true;
    const std::string journal = JournalName(r.name);
    return !journal.empty() && (AppFileExists(app, journal, &exists) != 0 || exists);
}

}  // namespace

uint32_t EnsureFreeContainerRows(uint32_t slotIndex, DevHandle app, uint32_t count)
{
    if (FreeContainerObjectRows(slotIndex) >= count)
        return 0;
    std::unordered_map<std::string, std::pair<uint32_t, DeviceContainerInfo>> cache;
    FreeRowsUnless(ContainerObjectTableOf(slotIndex),
                   [&](const PklibObjectRow& r, uint32_t) { return ContainerRowStands(app, r, &cache); });
    return FreeContainerObjectRows(slotIndex) >= count ? 0 : static_cast<uint32_t>(CKR_DEVICE_MEMORY);
}

uint32_t EnsureContainerRow(uint32_t slotIndex, DevHandle app, const std::string& name,
                            uint32_t keySpec, uint32_t type)
{
    if (HasContainerObjectRow(slotIndex, name.c_str(), keySpec, type))
        return 0;
    return EnsureFreeContainerRows(slotIndex, app, 1);
}

uint32_t EnsureFileRow(uint32_t slotIndex, DevHandle app, const std::string& name, uint32_t type)
{
    if (CanRegisterFileObject(slotIndex, name.c_str(), type))
        return 0;
    FreeRowsUnless(FileObjectTableOf(slotIndex),
                   [&](const PklibObjectRow& r, uint32_t) { return FileRowStands(app, r); });
    return CanRegisterFileObject(slotIndex, name.c_str(), type) ? 0 : static_cast<uint32_t>(CKR_DEVICE_MEMORY);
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

    // Each container is read once; counting and filling both go by what
    // that read showed.
    std::vector<ContainerListing> containers;
    if ((rv = ReadContainerListings(app, containerNames, files, &containers)) != 0)
        return bracket.Finish(rv);
    // Rows of objects this listing does not show are freed before any
    // counting: their objects are gone. A table that was full when the
    // file objects were registered gets them once those rows are free.
    RowSet standaloneSeen;
    RowSet filesSeen;
    std::vector<uint32_t> certs;
    std::vector<uint32_t> fileObjects;
    const bool certsRegistered = EnumStandaloneCerts(slotIndex, app, files, &certs, &standaloneSeen);
    const bool filesRegistered = EnumFileObjects(slotIndex, files, filter, &fileObjects, &filesSeen);
    FreeRowsNotListed(slotIndex, containers, standaloneSeen, filesSeen, filter);
    if (!certsRegistered)
        EnumStandaloneCerts(slotIndex, app, files, &certs, nullptr);
    if (!filesRegistered)
        EnumFileObjects(slotIndex, files, filter, &fileObjects, nullptr);
    uint32_t inContainers = 0;
    EnumContainerObjects(slotIndex, containers, nullptr, 0, &inContainers, filter);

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
