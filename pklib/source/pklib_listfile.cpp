#include "pklib/source/pklib_listfile.h"

#include "newpkcs11/source/attribute/attr_serial.h"
#include "pklib/source/pklib_new.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>

namespace {

// The largest list file read back; every object list is far below it.
constexpr uint32_t kMaxListFile = 1024 * 1024;

constexpr char kDataJournalMark = 'J';
constexpr char kAttrJournalMark = 'T';
constexpr size_t kDataNumberDigits = 8;

const char* const kObjectPrefixes[] = {kPublicDataPrefix, kPrivateDataPrefix, kSecretKeyPrefix};

bool IsUpperHex(const std::string& s, size_t from, size_t count)
{
    if (s.size() != from + count)
        return false;
    for (size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// prefix "-" eight hex digits, the prefix compared from `skip` on.
bool MatchesDataName(const std::string& name, const char* prefix, size_t skip)
{
    const size_t n = std::strlen(prefix);
    return name.size() > n && name.compare(skip, n - skip, prefix + skip) == 0 && name[n] == '-' &&
           IsUpperHex(name, n + 1, kDataNumberDigits);
}

bool EndsWithAttrFile(const std::string& name)
{
    static const char* const kEndings[] = {"CertA0", "CertA1", "CertA2", "PubkA1",
                                           "PubkA2", "PrikA1", "PrikA2"};
    for (const char* e : kEndings) {
        const size_t n = std::strlen(e);
        if (name.size() > n - 1 && name.compare(name.size() - n, n, e) == 0)
            return true;
    }
    return false;
}

// The whole of an open file of `size` bytes.
uint32_t ReadOpenFile(DevHandle file, uint32_t size, backend::SecureBuffer* out)
{
    if (size > kMaxListFile)
        return PKLIB_FAILURE;
    if (!out->Resize(size))
        return PKLIB_ERR_NO_MEMORY;
    return size == 0 ? 0 : ReadWholeFile(file, out->Data(), size);
}

// Opens and reads one file: *exists false when there is none.
uint32_t ReadIfAny(DevHandle app, const std::string& name, bool* exists, backend::SecureBuffer* out)
{
    DevObject f;
    uint32_t rv = OpenAppFile(app, name, &f, exists);
    uint32_t size = 0;
    if (rv == 0 && *exists)
        rv = GetOpenFileSize(f.Get(), &size);
    if (rv != 0 || !*exists)
        return rv;
    return ReadOpenFile(f.Get(), size, out);
}

}  // namespace

std::string JournalName(const std::string& name)
{
    for (const char* prefix : kObjectPrefixes)
        if (MatchesDataName(name, prefix, 0))
            return kDataJournalMark + name.substr(1);
    if (EndsWithAttrFile(name)) {
        std::string j = name;
        j[j.size() - 2] = kAttrJournalMark;
        return j;
    }
    return {};
}

std::string DataFileOfJournal(const std::string& name)
{
    if (name.empty() || name[0] != kDataJournalMark)
        return {};
    for (const char* prefix : kObjectPrefixes)
        if (MatchesDataName(name, prefix, 1))
            return prefix[0] + name.substr(1);
    return {};
}

bool IsFinishedList(ByteList list)
{
    ByteReader reader(list);
    SerializedRecord rec{};
    for (;;) {
        switch (SerializedTemplate_Next(&reader, &rec)) {
        case SerialStep::kRecord:
            if (rec.type == CKA_CLASS && rec.value.size() != 4)
                return false;
            break;
        case SerialStep::kEnd:
            return true;
        case SerialStep::kMalformed:
            return false;
        }
    }
}

uint32_t OpenAppFile(DevHandle app, const std::string& name, DevObject* file, bool* found)
{
    const uint32_t rv = Dev_OpenFile(app, name.c_str(), file->Out());
    *found = rv == 0;
    return rv == kDevErrNotFound ? 0 : rv;
}

uint32_t AppFileExists(DevHandle app, const std::string& name, bool* exists)
{
    DevObject f;
    return OpenAppFile(app, name, &f, exists);
}

uint32_t DeleteAppFileIfAny(DevHandle app, const std::string& name, bool* existed)
{
    const uint32_t rv = Dev_DeleteFile(app, name.c_str());
    if (existed != nullptr)
        *existed = rv == 0;
    return rv == kDevErrNotFound ? 0 : rv;
}

uint32_t ReadStoredList(DevHandle app, const std::string& name, StoredList* out)
{
    bool inBuffer = false;
    return ReadStoredListInto(app, name, nullptr, nullptr, &inBuffer, out);
}

uint32_t ReadStoredListInto(DevHandle app, const std::string& name, uint8_t* buffer, uint32_t* length,
                            bool* inBuffer, StoredList* out)
{
    *out = StoredList{};
    *inBuffer = false;
    ByteList held;
    bool direct = false;
    {
        DevObject f;
        uint32_t rv = OpenAppFile(app, name, &f, &out->fileExists);
        if (rv != 0)
            return rv;
        uint32_t size = 0;
        if (out->fileExists && (rv = GetOpenFileSize(f.Get(), &size)) != 0)
            return rv;
        if (out->fileExists && buffer != nullptr && size <= *length) {
            if (size > 0 && (rv = ReadWholeFile(f.Get(), buffer, size)) != 0)
                return rv;
            held = ByteList(buffer, size);
            direct = true;
        } else if (out->fileExists) {
            if ((rv = ReadOpenFile(f.Get(), size, &out->content)) != 0)
                return rv;
            held = out->content.Span();
        }
    }
    if (out->fileExists && IsFinishedList(held)) {
        out->present = true;
        if (direct) {
            *inBuffer = true;
            *length = static_cast<uint32_t>(held.size());
        }
        return 0;
    }
    const bool damaged = std::any_of(held.begin(), held.end(), [](uint8_t b) { return b != 0; });
    out->content.Clear();
    const std::string journal = JournalName(name);
    if (!journal.empty()) {
        const uint32_t rv = ReadIfAny(app, journal, &out->journalExists, &out->content);
        if (rv != 0)
            return rv;
        if (out->journalExists && IsFinishedList(out->content.Span())) {
            out->present = true;
            out->fromJournal = true;
            return 0;
        }
        out->content.Clear();
    }
    out->damaged = damaged;
    return 0;
}

uint32_t WriteStoredList(DevHandle app, const std::string& name, ByteList list, FileAccess access)
{
    StoredList now;
    const uint32_t rv = ReadStoredList(app, name, &now);
    return rv != 0 ? rv : WriteStoredListOver(app, name, now, list, access);
}

uint32_t WriteStoredListOver(DevHandle app, const std::string& name, const StoredList& now,
                             ByteList list, FileAccess access)
{
    uint32_t rv = 0;
    const std::string journal = JournalName(name);
    if (now.present && !now.fromJournal && !journal.empty()) {
        // The new list goes beside the old one; deleting the old commits.
        if ((rv = DeleteAppFileIfAny(app, journal)) != 0)
            return rv;
        if ((rv = CreateAppFile(app, journal, list, access)) != 0)
            return rv;
        if ((rv = Dev_DeleteFile(app, name.c_str())) != 0) {
            DeleteAppFileIfAny(app, journal);
            return rv;
        }
        // From here the journal holds the new list; the file is tidied up.
        if (CreateAppFile(app, name, list, access) == 0)
            DeleteAppFileIfAny(app, journal);
        return 0;
    }
    // No finished file: what is under the name is debris, or the journal of
    // a replacement that passed its commit and holds the list until the
    // file is written whole.
    if (now.fileExists && (rv = Dev_DeleteFile(app, name.c_str())) != 0)
        return rv;
    if (!now.present && now.journalExists && (rv = Dev_DeleteFile(app, journal.c_str())) != 0)
        return rv;
    if ((rv = CreateAppFile(app, name, list, access)) != 0)
        return rv;
    if (now.fromJournal)
        DeleteAppFileIfAny(app, journal);
    return 0;
}

uint32_t DeleteStoredList(DevHandle app, const std::string& name, bool* removed)
{
    StoredList now;
    uint32_t rv = ReadStoredList(app, name, &now);
    if (rv != 0)
        return rv;
    if (removed != nullptr)
        *removed = now.present || now.damaged;
    const std::string journal = JournalName(name);
    // The journal goes first: deleting the file first would leave a journal
    // that reads as the list again.
    if (!journal.empty() && (rv = DeleteAppFileIfAny(app, journal)) != 0)
        return rv;
    if (!now.fileExists)
        return 0;
    rv = Dev_DeleteFile(app, name.c_str());
    // An unwritten file held nothing: the list went with the journal.
    const bool held = (now.present && !now.fromJournal) || now.damaged;
    return held ? (rv == kDevErrNotFound ? 0 : rv) : 0;
}
