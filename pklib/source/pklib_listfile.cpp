#include "pklib/source/pklib_listfile.h"

#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/crypto/backend/backend_digest.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_settings.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// The largest list file read back; every object list is far below it.
constexpr uint32_t kMaxListFile = 1024 * 1024;

constexpr char kDataJournalMark = 'J';
constexpr char kAttrJournalMark = 'T';
constexpr size_t kDataNumberDigits = 8;

// Not the start of any list this library writes: no attribute has this
// type.
constexpr uint8_t kJournalMagic[4] = {0x89, 'J', 'R', 'L'};
constexpr size_t kJournalDigest = 20;
constexpr size_t kJournalHeader = sizeof kJournalMagic + 4 + kJournalDigest;

struct Prefix {
    std::string_view text;
    ObjectFileKind kind;
};
constexpr Prefix kObjectPrefixes[] = {{kPublicDataPrefix, ObjectFileKind::kPublicData},
                                      {kPrivateDataPrefix, ObjectFileKind::kPrivateData},
                                      {kSecretKeyPrefix, ObjectFileKind::kSecretKey}};
// Every prefix has the same length, and the names of files and journals
// one length: prefix "-" eight hex digits.
constexpr size_t kPrefixLength = sizeof kPublicDataPrefix - 1;
constexpr size_t kDataNameLength = kPrefixLength + 1 + kDataNumberDigits;
static_assert(sizeof kPrivateDataPrefix - 1 == kPrefixLength && sizeof kSecretKeyPrefix - 1 == kPrefixLength);

bool IsUpperHex(std::string_view s)
{
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// The attribute-file ending of a name ("CertA0" ... "PrikA2"), with `mark`
// in place of the "A".
bool EndsWithAttrFile(const std::string& name, char mark)
{
    const size_t n = name.size();
    if (n < 6 || name[n - 2] != mark)
        return false;
    const std::string_view stem(name.data() + n - 6, 4);
    const char digit = name[n - 1];
    if (stem == "Cert")
        return digit >= '0' && digit <= '2';
    return (stem == "Pubk" || stem == "Prik") && (digit == '1' || digit == '2');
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

JournalState JournalStateOf(ByteList content)
{
    ByteList list;
    if (JournalList(content, &list))
        return JournalState::kWhole;
    // Shorter than the magic, or with it: one of this module's, cut short
    // or never written.
    if (content.size() < sizeof kJournalMagic ||
        std::memcmp(content.data(), kJournalMagic, sizeof kJournalMagic) == 0)
        return JournalState::kDebris;
    return JournalState::kBare;
}

// The journal names a listing showed, while the hold of the bracket it was
// taken under lasts.
struct ListedJournals {
    uint32_t slotId = 0;
    uint64_t hold = 0;
    DevHandle app = 0;
    std::vector<std::string> names;  // sorted
};
ListedJournals g_listedJournals;

void ForgetListedJournals()
{
    g_listedJournals.hold = 0;
    g_listedJournals.names.clear();
}

// The journal of a list file, or empty when a listing under the present
// hold showed there is none (or the name has none).
std::string JournalToLookFor(DevHandle app, const std::string& name)
{
    const ListedJournals& l = g_listedJournals;
    const bool listed = l.hold != 0 && l.app == app && PKLib_BracketHold(l.slotId) == l.hold;
    if (listed && l.names.empty())
        return {};
    std::string journal = JournalName(name);
    if (listed && !std::binary_search(l.names.begin(), l.names.end(), journal))
        return {};
    return journal;
}

}  // namespace

// ---------------------------------------------------------------- names

ObjectFileKind ObjectFileKindOf(const std::string& name, bool* journal)
{
    if (journal != nullptr)
        *journal = false;
    if (name.size() != kDataNameLength || name[kPrefixLength] != '-')
        return ObjectFileKind::kNone;
    const bool isJournal = name[0] == kDataJournalMark;
    const std::string_view view(name);
    for (const Prefix& p : kObjectPrefixes) {
        if ((isJournal || name[0] == p.text[0]) && view.substr(1, kPrefixLength - 1) == p.text.substr(1) &&
            IsUpperHex(view.substr(kPrefixLength + 1))) {
            if (journal != nullptr)
                *journal = isJournal;
            return p.kind;
        }
    }
    return ObjectFileKind::kNone;
}

std::string JournalName(const std::string& name)
{
    bool journal = false;
    if (ObjectFileKindOf(name, &journal) != ObjectFileKind::kNone && !journal)
        return kDataJournalMark + name.substr(1);
    if (EndsWithAttrFile(name, 'A')) {
        std::string j = name;
        j[j.size() - 2] = kAttrJournalMark;
        return j;
    }
    return {};
}

std::string DataFileOfJournal(const std::string& name)
{
    bool journal = false;
    const ObjectFileKind kind = ObjectFileKindOf(name, &journal);
    if (kind == ObjectFileKind::kNone || !journal)
        return {};
    for (const Prefix& p : kObjectPrefixes)
        if (p.kind == kind)
            return p.text[0] + name.substr(1);
    return {};
}

bool IsJournalName(const std::string& name)
{
    if (EndsWithAttrFile(name, kAttrJournalMark))
        return true;
    bool journal = false;
    return !name.empty() && name[0] == kDataJournalMark &&
           ObjectFileKindOf(name, &journal) != ObjectFileKind::kNone && journal;
}

// ---------------------------------------------------------------- content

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

uint32_t MakeJournal(ByteList list, backend::SecureBuffer* out)
{
    if (list.size() > kMaxListFile)
        return PKLIB_FAILURE;
    if (!out->Resize(kJournalHeader + list.size()))
        return PKLIB_ERR_NO_MEMORY;
    uint8_t* p = out->Data();
    std::memcpy(p, kJournalMagic, sizeof kJournalMagic);
    DevStoreLe32(p + sizeof kJournalMagic, static_cast<uint32_t>(list.size()));
    if (backend::DigestOnce(backend::DigestAlg::Sha1, list, p + 8, kJournalDigest) != CKR_OK)
        return PKLIB_FAILURE;
    if (!list.empty())
        std::memcpy(p + kJournalHeader, list.data(), list.size());
    return 0;
}

bool JournalList(ByteList content, ByteList* list)
{
    if (content.size() < kJournalHeader ||
        std::memcmp(content.data(), kJournalMagic, sizeof kJournalMagic) != 0 ||
        DevLoadLe32(content.data() + sizeof kJournalMagic) != content.size() - kJournalHeader)
        return false;
    const ByteList body = content.subspan(kJournalHeader);
    uint8_t digest[kJournalDigest];
    if (backend::DigestOnce(backend::DigestAlg::Sha1, body, digest, sizeof digest) != CKR_OK ||
        std::memcmp(digest, content.data() + 8, sizeof digest) != 0)
        return false;
    *list = body;
    return true;
}

// ---------------------------------------------------------------- device calls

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

uint32_t DeleteAppFileChecked(DevHandle app, const std::string& name)
{
    const uint32_t rv = DeleteAppFileIfAny(app, name);
    if (rv == 0)
        return 0;
    bool exists = true;
    return AppFileExists(app, name, &exists) == 0 && !exists ? 0 : rv;
}

// ---------------------------------------------------------------- listings

void NoteListedJournals(uint32_t slotId, DevHandle app, const std::vector<std::string>& files)
{
    ForgetListedJournals();
    const uint64_t hold = PKLib_BracketHold(slotId);
    if (hold == 0)
        return;
    for (const std::string& name : files)
        if (IsJournalName(name))
            g_listedJournals.names.push_back(name);
    std::sort(g_listedJournals.names.begin(), g_listedJournals.names.end());
    g_listedJournals.slotId = slotId;
    g_listedJournals.app = app;
    g_listedJournals.hold = hold;
}

// ---------------------------------------------------------------- lists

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
    // The journal first: a whole one is the list, whatever F holds.
    backend::SecureBuffer journalContent;
    const std::string journal = JournalToLookFor(app, name);
    if (!journal.empty()) {
        bool exists = false;
        uint32_t rv = ReadIfAny(app, journal, &exists, &journalContent);
        if (rv != 0)
            return rv;
        if (exists)
            out->journal = JournalStateOf(journalContent.Span());
        if (out->journal == JournalState::kWhole) {
            ByteList list;
            (void)JournalList(journalContent.Span(), &list);
            if (!out->content.Assign(list))
                return PKLIB_ERR_NO_MEMORY;
            out->present = true;
            out->fromJournal = true;
            return AppFileExists(app, name, &out->fileExists);
        }
    }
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
    if (out->journal == JournalState::kBare && IsFinishedList(journalContent.Span())) {
        out->content = std::move(journalContent);
        out->present = true;
        out->fromJournal = true;
        return 0;
    }
    out->damaged = damaged;
    return 0;
}

uint32_t JournalHoldsList(DevHandle app, const std::string& name, bool* holds)
{
    *holds = false;
    backend::SecureBuffer content;
    bool exists = false;
    const uint32_t rv = ReadIfAny(app, name, &exists, &content);
    if (rv != 0 || !exists)
        return rv;
    const JournalState state = JournalStateOf(content.Span());
    *holds = state == JournalState::kWhole || (state == JournalState::kBare && IsFinishedList(content.Span()));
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
    const std::string journal = JournalName(name);
    if (journal.empty())
        return PKLIB_FAILURE;
    ForgetListedJournals();
    uint32_t rv = 0;
    if (now.fromJournal) {
        // The journal holds the list and F does not: F takes the new list
        // first, and deleting the journal commits. Until then F is not read.
        if (now.fileExists && (rv = DeleteAppFileIfAny(app, name)) != 0)
            return rv;
        if ((rv = CreateAppFile(app, name, list, access)) != 0)
            return rv;
        rv = DeleteAppFileChecked(app, journal);
        // A bare journal gives way to F as soon as F is finished.
        return now.journal == JournalState::kBare ? 0 : rv;
    }
    // F holds the list, or nothing does. What is under the journal's name
    // is debris, or an older journal that F's list outdates.
    if (now.journal != JournalState::kAbsent && (rv = DeleteAppFileIfAny(app, journal)) != 0)
        return rv;
    backend::SecureBuffer content;
    if ((rv = MakeJournal(list, &content)) != 0)
        return rv;
    // The commit: once the journal is written whole, it is the list.
    if ((rv = CreateAppFile(app, journal, content.Span(), access)) != 0)
        return rv;
    // From here F is tidied up to match; the journal holds the list until F
    // is written whole, and goes only then.
    bool fileGone = !now.fileExists;
    if (!fileGone)
        fileGone = DeleteAppFileIfAny(app, name) == 0;
    if (fileGone && CreateAppFile(app, name, list, access) == 0)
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
    ForgetListedJournals();
    const std::string journal = JournalName(name);
    // The file that does not hold the list goes first (a bare journal would
    // read as the list once F is gone), the one that holds it last.
    if (now.fromJournal) {
        if (now.fileExists && (rv = DeleteAppFileIfAny(app, name)) != 0)
            return rv;
        return DeleteAppFileChecked(app, journal);
    }
    if (!journal.empty() && now.journal != JournalState::kAbsent &&
        (rv = DeleteAppFileIfAny(app, journal)) != 0)
        return rv;
    return now.fileExists ? DeleteAppFileChecked(app, name) : 0;
}
