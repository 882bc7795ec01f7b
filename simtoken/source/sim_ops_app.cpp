// The token's application, its PINs, files and containers.
//
// Rights: a file's access words are 0 (anyone) or 1 (the user PIN verified
// through the application handle the file was opened with). Private-key
// use, private-key import, key generation and deleting a container that
// holds a private key need the user PIN; deleting the application needs the
// SO PIN verified on some open handle of this process. A missing right is
// the card's "security status not satisfied" word.
#include "simtoken/source/sim_crypto.h"
#include "simtoken/source/sim_ops.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// A null pointer or an empty PIN fails, so callers reject malformed input before CheckPin runs,
// and such input costs no try.
bool ValidPin(const uint8_t* pin, uint32_t len)
{
    return pin != nullptr && len >= 1 && len <= kMaxPinLen;
}

// Compares a PIN and keeps the try counter: a wrong PIN costs one try and
// is stored before the answer is given, a right one restores the count.
uint32_t CheckPin(HandleOp& f, PinRecord& p, const uint8_t* pin, uint32_t len)
{
    // A blocked record answers without comparing, so even the right PIN is refused once the count
    // is zero. The test also keeps the decrement below from going under zero.
    if (p.triesLeft == 0)
        return kSwPinBlocked;
    if (PinMatches(p, pin, len)) {
        // Nothing is written when the count is already full. If storing the restored count fails,
        // the caller gets the store's error instead of kOk and does not treat the PIN as verified.
        if (p.triesLeft != p.maxTries) {
            p.triesLeft = p.maxTries;
            const uint32_t rc = f.br->Commit();
            if (rc != kOk)
                return rc;
        }
        return kOk;
    }
    // With 3 tries left a wrong PIN stores 2 and answers kSwPinWrongBase | 2. With 1 left it
    // stores 0 and still answers "wrong" with 0 tries; the next call is the first to answer
    // kSwPinBlocked.
    --p.triesLeft;
    const uint32_t rc = f.br->Commit();
    if (rc != kOk)
        return rc;
    return kSwPinWrongBase | p.triesLeft;
}

// Returns a pointer into the application's own list, or null when no name matches exactly. Use it
// before the list is changed, as adding or erasing a file may move the elements.
SimFile* FindFileByName(SimApp& app, const std::string& name)
{
    for (SimFile& f : app.files)
        if (f.name == name)
            return &f;
    return nullptr;
}

// Works as FindFileByName does, and its pointer has the same short life.
SimContainer* FindContainerByName(SimApp& app, const std::string& name)
{
    for (SimContainer& c : app.containers)
        if (c.name == name)
            return &c;
    return nullptr;
}

// A device promises nothing about what a new file holds before it is
// written. With the token's fill switch on, the simulated one fills it with
// random bytes none of which is zero, so that a caller reading back what it
// never wrote sees garbage rather than the zeros it may have hoped for.
bool FillNewFile(uint8_t* data, uint32_t size)
{
    if (!RandomBytes(data, size))
        return false;
    for (uint32_t i = 0; i < size; ++i)
        if (data[i] == 0)
            data[i] = 0xA5;
    return true;
}

// Makes a file or container handle from an operation on an application handle; f.rec must be the
// application's record, because it becomes the child's parent. The child keeps the object's id,
// not a pointer, so later calls look the object up again in freshly loaded state.
std::shared_ptr<HandleRec> OpenChild(const HandleOp& f, HandleKind kind, uint64_t objectId)
{
    auto h = NewHandle(kind, f.rec->slot);
    // Epoch and instance are copied from the parent, so HandleOp refuses the child as soon as the
    // token was taken out or the application replaced, just as it refuses the parent.
    h->epoch = f.rec->epoch;
    h->appInstance = f.rec->appInstance;
    // The child keeps its parent's record alive, and with it the record of which PINs were
    // verified.
    h->app = f.rec;
    h->objectId = objectId;
    return h;
}

}  // namespace

// ---------------------------------------------------------------- application

uint32_t Sim_CreateApplication(uint32_t slot, const char* name, const uint8_t* soPin,
                               uint32_t soPinLen, uint32_t soTries, const uint8_t* userPin,
                               uint32_t userPinLen, uint32_t userTries, uint32_t createRights)
{
    SlotOp f(Op::CreateApplication, slot, true);
    if (f.rc != kOk)
        return f.rc;
    std::string appName;
    if (!ValidObjectName(name, &appName) || !ValidPin(soPin, soPinLen) ||
        !ValidPin(userPin, userPinLen) || soTries < 1 || soTries > kMaxTries || userTries < 1 ||
        userTries > kMaxTries)
        return kErrInvalidArg;
    // A slot holds one application at most: a second one is refused whatever its name.
    if (f.st->app)
        return kErrExists;
    // The application is built aside and moved into the state only after the random id and both
    // PIN hashes succeeded, so a failure there leaves the slot as it was.
    SimApp app;
    app.name = appName;
    app.createRights = createRights;
    // The random instance id is what handles are matched against. After a delete and a new create
    // under the same name, old handles carry the former id and HandleOp refuses them.
    if (!RandomBytes(reinterpret_cast<uint8_t*>(&app.instanceId), sizeof(app.instanceId)) ||
        !HashPin(soPin, soPinLen, &app.so) || !HashPin(userPin, userPinLen, &app.user))
        return kErrFailed;
    // Both counters start full, and they are set after hashing so that they hold whatever HashPin
    // wrote to the record.
    app.so.maxTries = app.so.triesLeft = soTries;
    app.user.maxTries = app.user.triesLeft = userTries;
    f.st->app = std::move(app);
    return f.br->Commit();
}

uint32_t Sim_OpenApplication(uint32_t slot, const char* name, DevHandle* app)
{
    SlotOp f(Op::OpenApplication, slot, true);
    if (f.rc != kOk)
        return f.rc;
    std::string appName;
    if (app == nullptr || !ValidObjectName(name, &appName))
        return kErrInvalidArg;
    // No application and an application of another name get the same answer.
    if (!f.st->app || f.st->app->name != appName)
        return kErrNoApplication;
    // No PIN is asked for here. Sim_VerifyPIN grants rights later, on this handle's record.
    auto h = NewHandle(HandleKind::App, slot);
    h->epoch = f.st->epoch;
    h->appInstance = f.st->app->instanceId;
    *app = h->value;
    return kOk;
}

uint32_t Sim_DeleteApplication(uint32_t slot, const char* name)
{
    SlotOp f(Op::DeleteApplication, slot, true);
    if (f.rc != kOk)
        return f.rc;
    std::string appName;
    if (!ValidObjectName(name, &appName))
        return kErrInvalidArg;
    if (!f.st->app || f.st->app->name != appName)
        return kErrNoApplication;
    // The id is kept in a local because ForgetApplication needs it after the application is gone
    // from the state.
    const uint64_t instance = f.st->app->instanceId;
    // The caller passes no handle, so the SO right is looked for among this process's handles, for
    // this slot, this token epoch and this very application.
    if (!SoVerifiedInProcess(slot, f.st->epoch, instance))
        return kSwSecurityStatus;
    f.st->app.reset();
    const uint32_t rc = f.br->Commit();
    // Handles are forgotten only once the deletion is stored; if the commit fails, they are left
    // alone.
    if (rc == kOk)
        ForgetApplication(slot, instance);
    return rc;
}

// ---------------------------------------------------------------- PINs

uint32_t Sim_VerifyPIN(DevHandle app, const uint8_t* pin, uint32_t length, uint32_t type)
{
    HandleOp f(Op::VerifyPIN, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    // Bad types and lengths are turned away before the counter is touched.
    if ((type != kDevPinUser && type != kDevPinSo) || !ValidPin(pin, length))
        return kErrInvalidArg;
    const bool so = type == kDevPinSo;
    // The flag is then overwritten with the outcome: a wrong PIN, a blocked one or a failed store
    // also takes away a right this handle had gained earlier.
    const uint32_t rc = CheckPin(f, so ? f.app->so : f.app->user, pin, length);
    (so ? f.rec->soVerified : f.rec->userVerified) = rc == kOk;
    return rc;
}

uint32_t Sim_ChangePIN(DevHandle app, const uint8_t* oldPin, uint32_t oldLen,
                       const uint8_t* newPin, uint32_t newLen, uint32_t type)
{
    HandleOp f(Op::ChangePIN, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    // Both PINs are checked for length first, so an unacceptable new PIN cannot cost a try on the
    // old one.
    if ((type != kDevPinUser && type != kDevPinSo) || !ValidPin(oldPin, oldLen) ||
        !ValidPin(newPin, newLen))
        return kErrInvalidArg;
    const bool so = type == kDevPinSo;
    PinRecord& p = so ? f.app->so : f.app->user;
    // The old PIN goes through the same counter as a plain verification, and a failure drops the
    // handle's right for that PIN type.
    uint32_t rc = CheckPin(f, p, oldPin, oldLen);
    if (rc != kOk) {
        (so ? f.rec->soVerified : f.rec->userVerified) = false;
        return rc;
    }
    // The hash goes into a copy, so the old PIN stays in force if hashing fails.
    PinRecord fresh = p;
    if (!HashPin(newPin, newLen, &fresh))
        return kErrFailed;
    fresh.maxTries = p.maxTries;
    fresh.triesLeft = p.maxTries;
    p = fresh;
    // This can be the second commit of the call, as CheckPin stores a restored count on its own.
    // The handle becomes verified only when the new PIN is stored.
    rc = f.br->Commit();
    if (rc == kOk)
        (so ? f.rec->soVerified : f.rec->userVerified) = true;
    return rc;
}

uint32_t Sim_UnblockPIN(DevHandle app, const uint8_t* soPin, uint32_t soLen,
                        const uint8_t* newUserPin, uint32_t newLen)
{
    HandleOp f(Op::UnblockPIN, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    if (!ValidPin(soPin, soLen) || !ValidPin(newUserPin, newLen))
        return kErrInvalidArg;
    // Counts as an SO verification on this handle: a wrong SO PIN costs an SO try, and a right one
    // leaves the handle SO-verified.
    uint32_t rc = CheckPin(f, f.app->so, soPin, soLen);
    f.rec->soVerified = rc == kOk;
    if (rc != kOk)
        return rc;
    // The user record's own counter is not consulted, which is why this works with 0 user tries
    // left.
    PinRecord fresh = f.app->user;
    if (!HashPin(newUserPin, newLen, &fresh))
        return kErrFailed;
    // The limit is read from the copy after hashing, so HashPin has to leave maxTries as it found
    // it.
    fresh.triesLeft = fresh.maxTries;
    f.app->user = fresh;
    rc = f.br->Commit();
    // Whoever uses this handle must verify the new user PIN; flags on other handles are not
    // changed here.
    if (rc == kOk)
        f.rec->userVerified = false;
    return rc;
}

// ---------------------------------------------------------------- files

uint32_t Sim_EnumFiles(DevHandle app, char* buffer, uint32_t* length)
{
    HandleOp f(Op::EnumFiles, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    // The pointers borrow the names from the loaded state, so the list must be written while f is
    // alive. Files "a" and "bc" need 1 + 2 + 3 = 6 bytes: each name with its zero, then a closing
    // zero. No files need 1 byte.
    std::vector<const std::string*> names;
    names.reserve(f.app->files.size());
    for (const SimFile& file : f.app->files)
        names.push_back(&file.name);
    return WriteNameList(names, buffer, length);
}

uint32_t Sim_CreateFile(DevHandle app, const char* name, uint32_t size, uint32_t readAccess,
                        uint32_t writeAccess, uint32_t deleteAccess)
{
    HandleOp f(Op::CreateFile, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    std::string fileName;
    if (!ValidObjectName(name, &fileName) || readAccess > 1 || writeAccess > 1 ||
        deleteAccess > 1)
        return kErrInvalidArg;
    if (FindFileByName(*f.app, fileName) != nullptr)
        return kErrExists;
    if (f.app->files.size() >= kMaxFiles || !NameListHasRoom(f.app->files, fileName) ||
        !Fits(*f.st, size, 0))
        return kErrDeviceFull;
    SimFile file;
    file.id = f.st->nextObjectId++;
    file.name = fileName;
    file.readAccess = readAccess;
    file.writeAccess = writeAccess;
    file.deleteAccess = deleteAccess;
    file.data.resize(size);
    if (f.st->fillNewFiles && !FillNewFile(file.data.data(), size))
        return kErrFailed;
    f.app->files.push_back(std::move(file));
    return f.br->Commit();
}

uint32_t Sim_OpenFile(DevHandle app, const char* name, DevHandle* file)
{
    HandleOp f(Op::OpenFile, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    std::string fileName;
    if (file == nullptr || !ValidObjectName(name, &fileName))
        return kErrInvalidArg;
    // Opening succeeds without a PIN even for a protected file; the access words are tested at
    // each read or write.
    const SimFile* found = FindFileByName(*f.app, fileName);
    if (found == nullptr)
        return kErrNotFound;
    *file = OpenChild(f, HandleKind::File, found->id)->value;
    return kOk;
}

uint32_t Sim_GetFileInfo(DevHandle file, DeviceFileInfo* info)
{
    HandleOp f(Op::GetFileInfo, file, HandleKind::File);
    if (f.rc != kOk)
        return f.rc;
    if (info == nullptr)
        return kErrInvalidArg;
    // A handle may outlive its file. Once the file is deleted its id is not found, and the handle
    // is reported as invalid.
    const SimFile* found = FindFileById(*f.app, f.rec->objectId);
    if (found == nullptr)
        return kErrInvalidHandle;
    // The name is copied without a terminator, so the cleared bytes are what follow it.
    std::memset(info->bytes, 0, sizeof(info->bytes));
    std::memcpy(info->bytes + kFileInfoNameOffset, found->name.data(), found->name.size());
    DevStoreLe32(info->bytes + kFileInfoSizeOffset, static_cast<uint32_t>(found->data.size()));
    return kOk;
}

uint32_t Sim_ReadFile(DevHandle file, uint8_t* buffer, uint32_t offset, uint32_t length)
{
    HandleOp f(Op::ReadFile, file, HandleKind::File);
    if (f.rc != kOk)
        return f.rc;
    const SimFile* found = FindFileById(*f.app, f.rec->objectId);
    if (found == nullptr)
        return kErrInvalidHandle;
    // The sum is made in 64 bits: offset 4294967295 with length 2 would wrap to 1 in 32 bits and
    // pass. Reading 0 bytes exactly at the end is allowed, also with a null buffer.
    if ((length > 0 && buffer == nullptr) ||
        static_cast<uint64_t>(offset) + length > found->data.size())
        return kErrInvalidArg;
    // The range is tested before the right, so a bad range gets kErrInvalidArg even without the
    // PIN.
    if (found->readAccess != 0 && !f.UserVerified())
        return kSwSecurityStatus;
    if (length > 0)
        std::memcpy(buffer, found->data.data() + offset, length);
    return kOk;
}

uint32_t Sim_WriteFile(DevHandle file, const uint8_t* data, uint32_t offset, uint32_t length)
{
    HandleOp f(Op::WriteFile, file, HandleKind::File);
    if (f.rc != kOk)
        return f.rc;
    SimFile* found = FindFileById(*f.app, f.rec->objectId);
    if (found == nullptr)
        return kErrInvalidHandle;
    if ((length > 0 && data == nullptr) ||
        static_cast<uint64_t>(offset) + length > found->data.size())
        return kErrInvalidArg;
    if (found->writeAccess != 0 && !f.UserVerified())
        return kSwSecurityStatus;
    if (length == 0)
        return kOk;
    // A torn write stores its first bytes only; the frame's fault answers.
    const uint32_t written = f.torn ? std::min(*f.torn, length) : length;
    std::memcpy(found->data.data() + offset, data, written);
    return f.br->Commit();
}

uint32_t Sim_DeleteFile(DevHandle app, const char* name)
{
    HandleOp f(Op::DeleteFile, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    std::string fileName;
    if (!ValidObjectName(name, &fileName))
        return kErrInvalidArg;
    auto& files = f.app->files;
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it->name != fileName)
            continue;
        // The file is named through an application handle, so it is that handle's PIN state that
        // counts, not that of a handle the file was opened with.
        if (it->deleteAccess != 0 && !f.UserVerified())
            return kSwSecurityStatus;
        // Erasing ends the use of the iterator, so the function returns at once instead of going
        // on with the loop.
        files.erase(it);
        return f.br->Commit();
    }
    return kErrNotFound;
}

// ---------------------------------------------------------------- containers

uint32_t Sim_EnumContainers(DevHandle app, char* buffer, uint32_t* length)
{
    HandleOp f(Op::EnumContainers, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    // Built as in Sim_EnumFiles, with the same borrowed names and length protocol.
    std::vector<const std::string*> names;
    names.reserve(f.app->containers.size());
    for (const SimContainer& c : f.app->containers)
        names.push_back(&c.name);
    return WriteNameList(names, buffer, length);
}

uint32_t Sim_CreateContainer(DevHandle app, const char* name, DevHandle* container)
{
    HandleOp f(Op::CreateContainer, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    std::string cname;
    if (!ValidObjectName(name, &cname))
        return kErrInvalidArg;
    if (FindContainerByName(*f.app, cname) != nullptr)
        return kErrExists;
    // Memory is not tested for the empty container; keys and certificates are tested with Fits
    // when they are put in.
    if (f.app->containers.size() >= kMaxContainers ||
        !NameListHasRoom(f.app->containers, cname))
        return kErrDeviceFull;
    SimContainer c;
    c.id = f.st->nextObjectId++;
    c.name = cname;
    // Taken before the container is moved into the list, as the handle below needs the id.
    const uint64_t id = c.id;
    f.app->containers.push_back(std::move(c));
    const uint32_t rc = f.br->Commit();
    // The output is optional: null creates the container without opening it. A failed commit gives
    // out no handle.
    if (rc == kOk && container != nullptr)
        *container = OpenChild(f, HandleKind::Container, id)->value;
    return rc;
}

uint32_t Sim_OpenContainer(DevHandle app, const char* name, DevHandle* container)
{
    HandleOp f(Op::OpenContainer, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    std::string cname;
    if (container == nullptr || !ValidObjectName(name, &cname))
        return kErrInvalidArg;
    const SimContainer* found = FindContainerByName(*f.app, cname);
    if (found == nullptr)
        return kErrNotFound;
    *container = OpenChild(f, HandleKind::Container, found->id)->value;
    return kOk;
}

uint32_t Sim_GetContainerInfo(DevHandle container, DeviceContainerInfo* info)
{
    HandleOp f(Op::GetContainerInfo, container, HandleKind::Container);
    if (f.rc != kOk)
        return f.rc;
    if (info == nullptr)
        return kErrInvalidArg;
    const SimContainer* c = FindContainerById(*f.app, f.rec->objectId);
    if (c == nullptr)
        return kErrInvalidHandle;
    std::memset(info->bytes, 0, sizeof(info->bytes));
    std::memcpy(info->bytes + kContainerInfoNameOffset, c->name.data(), c->name.size());
    // Offsets of the three fields each key place has in the record, so one loop can fill both
    // places.
    struct Fields {
        size_t certLen, pair, keys;
    };
    const Fields fields[2] = {
        {kContainerInfoCertLen1Offset, kContainerInfoPair1Offset, kContainerInfoKeys1Offset},
        {kContainerInfoCertLen2Offset, kContainerInfoPair2Offset, kContainerInfoKeys2Offset}};
    for (int i = 0; i < 2; ++i) {
        const KeyPlace& k = c->place[i];
        // Each half has its own bit, and either one sets the pair word to 1. With the public key
        // deleted and the private one kept, keys is kContainerKeyPrivate alone.
        const uint8_t keys = static_cast<uint8_t>((k.pubBlob.empty() ? 0 : kContainerKeyPublic) |
                                                  (k.priBlob.empty() ? 0 : kContainerKeyPrivate));
        DevStoreLe32(info->bytes + fields[i].certLen, static_cast<uint32_t>(k.cert.size()));
        DevStoreLe32(info->bytes + fields[i].pair, keys != 0 ? 1 : 0);
        info->bytes[fields[i].keys] = keys;
    }
    return kOk;
}

uint32_t Sim_DeleteContainer(DevHandle app, const char* name)
{
    HandleOp f(Op::DeleteContainer, app, HandleKind::App);
    if (f.rc != kOk)
        return f.rc;
    std::string cname;
    if (!ValidObjectName(name, &cname))
        return kErrInvalidArg;
    auto& cs = f.app->containers;
    for (auto it = cs.begin(); it != cs.end(); ++it) {
        if (it->name != cname)
            continue;
        // One private key in either place is enough to need the PIN. A container with only public
        // keys or certificates can be deleted without it.
        if ((!it->place[0].priBlob.empty() || !it->place[1].priBlob.empty()) &&
            !f.UserVerified())
            return kSwSecurityStatus;
        cs.erase(it);
        return f.br->Commit();
    }
    return kErrNotFound;
}

}  // namespace sim
