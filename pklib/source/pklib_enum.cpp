#include "pklib/source/pklib_enum.h"

#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_listfile.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_objops.h"
#include "pklib/source/pklib_settings.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <deque>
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
        if (!ContainerInfo_Empty(l.info))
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

uint32_t TypeOf(ObjectFileKind kind)
{
    return kind == ObjectFileKind::kSecretKey ? kPklibTypeSecret : kPklibTypeData;
}

// A data object or secret key of a listing, by its file's name (a listed
// name, or one kept in the listing's own store).
struct ListedFileObject {
    const std::string* file;
    ObjectFileKind kind;
};
struct ListedFileObjects {
    std::vector<ListedFileObject> objects;
    std::deque<std::string> fromJournals;  // stays where it is as it grows
};

// The data objects and secret keys among the listed names, in list order
// (journals standing alone after the files), those of kinds `wanted` says.
// A journal alone is read: it stands for its file when it holds a list.
// With `lenient`, one that cannot be read counts as holding one (a count
// that must not come out short); otherwise its failure is the result.
// Journals alone that hold nothing go to *debris when given.
template <typename Wanted>
uint32_t ListFileObjects(DevHandle app, const std::vector<std::string>& files, Wanted wanted, bool lenient,
                         ListedFileObjects* out, std::vector<std::string>* debris)
{
    out->objects.clear();
    out->objects.reserve(files.size());
    std::vector<const std::string*> journals;
    for (const std::string& name : files) {
        bool journal = false;
        const ObjectFileKind kind = ObjectFileKindOf(name, &journal);
        if (kind == ObjectFileKind::kNone || !wanted(kind))
            continue;
        if (journal)
            journals.push_back(&name);
        else
            out->objects.push_back({&name, kind});
    }
    for (const std::string* j : journals) {
        std::string file = DataFileOfJournal(*j);
        if (std::find(files.begin(), files.end(), file) != files.end())
            continue;
        bool holds = false;
        const uint32_t rv = JournalHoldsList(app, *j, &holds);
        if (rv != 0 && !lenient)
            return rv;
        if (rv != 0 || holds) {
            const ObjectFileKind kind = ObjectFileKindOf(file);
            out->fromJournals.push_back(std::move(file));
            out->objects.push_back({&out->fromJournals.back(), kind});
        } else if (debris != nullptr) {
            debris->push_back(*j);
        }
    }
    return 0;
}

// The certificate files C "Cert0" that have their attribute list C
// "CertA" 0 listed, or its journal: with `readJournals`, a journal alone
// counts only when it holds a list (else its failure is the result).
uint32_t ListStandaloneCerts(DevHandle app, const std::vector<std::string>& files, bool readJournals,
                             std::vector<std::string>* containers)
{
    containers->clear();
    std::vector<const std::string*> certs;
    std::unordered_set<std::string_view> attrs;
    for (const std::string& name : files) {
        if (EndsWith(name, "Cert0"))
            certs.push_back(&name);
        else if (EndsWith(name, "CertA0") || EndsWith(name, "CertT0"))
            attrs.insert(name);
    }
    for (const std::string* name : certs) {
        std::string container = name->substr(0, name->size() - 5);
        const std::string attr = MakeCertAttrFileName(container, 0);
        bool listed = attrs.count(attr) != 0;
        if (!listed && attrs.count(JournalName(attr)) != 0) {
            listed = true;
            if (readJournals) {
                const uint32_t rv = JournalHoldsList(app, JournalName(attr), &listed);
                if (rv != 0)
                    return rv;
            }
        }
        if (listed)
            containers->push_back(std::move(container));
    }
    return 0;
}

}  // namespace

uint32_t EnumStandaloneCerts(uint32_t slotIndex, DevHandle app, const std::vector<std::string>& files,
                             std::vector<uint32_t>* handles, RowSet* seen, bool* complete)
{
    handles->clear();
    *complete = true;
    std::vector<std::string> containers;
    const uint32_t rv = ListStandaloneCerts(app, files, true, &containers);
    if (rv != 0)
        return rv;
    for (const std::string& container : containers) {
        const uint32_t h = GetContainerObjectHandle(slotIndex, container.c_str(), 0, kPklibTypeCert);
        if (h == kPklibNoHandle) {
            *complete = false;
            continue;
        }
        handles->push_back(h);
        Mark(seen, h);
    }
    return 0;
}

uint32_t EnumFileObjects(uint32_t slotIndex, DevHandle app, const std::vector<std::string>& files,
                         uint32_t filter, std::vector<uint32_t>* handles, RowSet* seen, bool* complete)
{
    handles->clear();
    *complete = true;
    const bool publicOnes = filter == kPklibFilterAll || filter == kPklibFilterPublic;
    const bool privateOnes = filter == kPklibFilterAll || filter == kPklibFilterPrivate;
    ListedFileObjects listed;
    const uint32_t rv = ListFileObjects(
        app, files,
        [&](ObjectFileKind k) { return k == ObjectFileKind::kPublicData ? publicOnes : privateOnes; },
        false, &listed, nullptr);
    if (rv != 0)
        return rv;
    const auto pass = [&](bool privatePass) {
        for (const ListedFileObject& o : listed.objects) {
            if ((o.kind != ObjectFileKind::kPublicData) != privatePass)
                continue;
            const uint32_t type = TypeOf(o.kind);
            const uint32_t h = GetFileObjectHandle(slotIndex, o.file->c_str(), type == kPklibTypeSecret, type);
            if (h == kPklibNoHandle) {
                *complete = false;
                continue;
            }
            handles->push_back(h);
            Mark(seen, h);
        }
    };
    pass(false);
    pass(true);
    return 0;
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
        const bool covered = ObjectFileKindOf(r.name) == ObjectFileKind::kPublicData ? publicOnes : privateOnes;
        return !covered || filesSeen.test(row);
    });
}

// ---------------------------------------------------------------- room

uint32_t CheckFileObjectRoom(DevHandle app, const std::vector<std::string>& files)
{
    ListedFileObjects listed;
    std::vector<std::string> debris;
    const uint32_t rv =
        ListFileObjects(app, files, [](ObjectFileKind) { return true; }, true, &listed, &debris);
    if (rv != 0)
        return rv;
    for (const std::string& d : debris)
        DeleteAppFileIfAny(app, d);
    return listed.objects.size() < kPklibObjectTableRows ? 0 : static_cast<uint32_t>(CKR_DEVICE_MEMORY);
}

uint32_t CheckContainerObjectRoom(DevHandle app, uint32_t adding)
{
    std::vector<std::string> names;
    std::vector<std::string> files;
    uint32_t rv = ListAppContainers(app, &names);
    if (rv == 0)
        rv = ListAppFiles(app, &files);
    if (rv != 0)
        return rv;
    std::vector<std::string> certs;
    if ((rv = ListStandaloneCerts(app, files, false, &certs)) != 0)
        return rv;
    // Six objects at most in a container: only a token near the limit needs
    // its containers read.
    constexpr uint64_t kPerContainer = 6;
    uint64_t count = certs.size() + adding;
    if (count + kPerContainer * names.size() <= kPklibObjectTableRows)
        return 0;
    std::vector<ContainerListing> containers;
    if ((rv = ReadContainerListings(app, names, &containers)) != 0)
        return rv;
    for (const ContainerListing& c : containers)
        ForEachContainerObject(c.info, kPklibFilterAll, [&](const ContainerObject&) { ++count; });
    return count <= kPklibObjectTableRows ? 0 : static_cast<uint32_t>(CKR_DEVICE_MEMORY);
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
    // that read showed. Nothing on the token is changed by a listing.
    NoteListedJournals(slotId, app, files);
    std::vector<ContainerListing> containers;
    if ((rv = ReadContainerListings(app, containerNames, &containers)) != 0)
        return bracket.Finish(rv);
    // Rows of objects this listing does not show are freed before any
    // counting: their objects are gone. A table that was full when the
    // file objects were registered gets them once those rows are free.
    RowSet standaloneSeen;
    RowSet filesSeen;
    std::vector<uint32_t> certs;
    std::vector<uint32_t> fileObjects;
    bool certsRegistered = true;
    bool filesRegistered = true;
    if ((rv = EnumStandaloneCerts(slotIndex, app, files, &certs, &standaloneSeen, &certsRegistered)) != 0 ||
        (rv = EnumFileObjects(slotIndex, app, files, filter, &fileObjects, &filesSeen, &filesRegistered)) != 0)
        return bracket.Finish(rv);
    FreeRowsNotListed(slotIndex, containers, standaloneSeen, filesSeen, filter);
    bool complete = true;
    if (!certsRegistered &&
        (rv = EnumStandaloneCerts(slotIndex, app, files, &certs, nullptr, &complete)) != 0)
        return bracket.Finish(rv);
    if (!filesRegistered &&
        (rv = EnumFileObjects(slotIndex, app, files, filter, &fileObjects, nullptr, &complete)) != 0)
        return bracket.Finish(rv);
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
