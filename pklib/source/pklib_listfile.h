// Token files that hold attribute lists (data objects, secret keys, the
// attribute files of keys and certificates), written so that a device call
// that fails, a call that acted but answered a failure, a write cut short at
// any byte or a process killed between two calls never leaves a list that is
// neither the old one nor the new one.
//
// Every list file F has a journal name J(F) beside it:
//
//   data objects, secret keys   "J" in place of the prefix's first letter
//                               ("J34C78B7-...-0000002A" beside "D34C78B7-...-0000002A")
//   attribute files             "T" in place of the "A" ("KPubkT1" beside "KPubkA1")
//
// F holds the bare list, as every reader of the token expects. A journal
// holds the list behind a header that says when it is whole:
//
//   offset 0   4   kJournalMagic
//          4   4   length of the list, little-endian
//          8  20   SHA-1 of the list
//         28       the list
//
// A journal is whole when its size, length and digest agree; anything else
// under its name (a write cut short, a new file's first content) is debris.
// What F holds reads as:
//
//   J(F) whole                                J(F)'s list
//   otherwise, F a finished list              F
//   F absent or unfinished, J(F) an older     J(F) (a replacement of the module
//   journal (a bare finished list)            before this one passed its commit)
//   otherwise                                 no list (F, if there, is debris
//                                             when all zeros, else damaged)
//
// Every write goes through a whole journal: the new list is written under
// J(F) (the commit, once the write answered success), then F is replaced and
// J(F) deleted. So F on its own has always been written whole, and a journal
// is deleted only once F holds what it held. Where a journal is the truth, F
// is rewritten first and the journal's deletion commits. A device answer
// that may hide an act (a deletion that answered a failure) is checked on the
// token before the call answers.
//
// Only the device's "no such file" (kDevErrNotFound) means absent; any
// other failure of a device call is the result.
#pragma once

#include "pklib/source/pklib_layout.h"

#include <string>
#include <vector>

// ---------------------------------------------------------------- names

enum class ObjectFileKind { kNone, kPublicData, kPrivateData, kSecretKey };

// A listed name by its whole form: a data-object or secret-key file (prefix
// "-" eight upper-case hex digits), or the journal of one (*journal true);
// any other name, one that only begins with a prefix included, is kNone.
ObjectFileKind ObjectFileKindOf(const std::string& name, bool* journal = nullptr);
// The journal name of a list file; empty for a name that has none.
std::string JournalName(const std::string& name);
// The data-object or secret-key file a journal name stands beside, or empty
// when the name is not such a journal name.
std::string DataFileOfJournal(const std::string& name);
// Whether a name is the journal of a data object, secret key or attribute
// file.
bool IsJournalName(const std::string& name);

// ---------------------------------------------------------------- content

// Whether a bare list was written to its end by the rule the module before
// the journal header used (well formed, every CKA_CLASS 4 bytes).
bool IsFinishedList(ByteList list);
// A journal's content for a list.
uint32_t MakeJournal(ByteList list, backend::SecureBuffer* out);
// The list of a whole journal; false for anything else.
bool JournalList(ByteList content, ByteList* list);

// ---------------------------------------------------------------- device calls

// Dev_OpenFile that tells "no such file" (0, *found false) from a failure.
uint32_t OpenAppFile(DevHandle app, const std::string& name, DevObject* file, bool* found);
// The same without keeping the file open.
uint32_t AppFileExists(DevHandle app, const std::string& name, bool* exists);
// Dev_DeleteFile where "no such file" is success; *existed (when given)
// says whether there was one.
uint32_t DeleteAppFileIfAny(DevHandle app, const std::string& name, bool* existed = nullptr);
// Dev_DeleteFile for a deletion whose answer matters: a failure is looked
// at on the token, and the file found gone (the device acted and the answer
// was lost) is success.
uint32_t DeleteAppFileChecked(DevHandle app, const std::string& name);

// ---------------------------------------------------------------- listings

// Remembers which journal names a listing of the slot's files showed, for
// reads under the same hold of the bracket: while it lasts no other
// process writes, and this process's own writes forget it. Reads then look
// for a journal only where the listing showed one.
void NoteListedJournals(uint32_t slotId, DevHandle app, const std::vector<std::string>& files);

// ---------------------------------------------------------------- lists

enum class JournalState : uint8_t {
    kAbsent,
    kWhole,   // holds a list
    kDebris,  // a journal cut short, or a new file never written
    kBare,    // a bare list: the journal of the module before the header
};

// What a list file holds now.
struct StoredList {
    bool present = false;      // a list, in content (or the caller's buffer)
    bool fromJournal = false;  // it is J(F)'s
    bool fileExists = false;   // F exists, whatever it holds
    JournalState journal = JournalState::kAbsent;
    bool damaged = false;  // no list, and F holds content that is not one
    backend::SecureBuffer content;
};
uint32_t ReadStoredList(DevHandle app, const std::string& name, StoredList* out);
// The same, F read straight into the caller's buffer when it fits: a list
// there is then left there (*inBuffer true, *length its size, out->content
// empty). buffer may be NULL.
uint32_t ReadStoredListInto(DevHandle app, const std::string& name, uint8_t* buffer, uint32_t* length,
                            bool* inBuffer, StoredList* out);
// Whether the journal `name` (one listed without its file) holds a list.
// Debris holds none.
uint32_t JournalHoldsList(DevHandle app, const std::string& name, bool* holds);

// Makes F hold the list, whatever was there. 0 once F reads as the new list
// (even if tidying after the commit failed); on a failure F reads as before,
// or, where the device left it unknown, the failure is the device's and F
// reads as one of the two.
uint32_t WriteStoredList(DevHandle app, const std::string& name, ByteList list, FileAccess access);
// The same where `now` is what ReadStoredList just gave for the name.
uint32_t WriteStoredListOver(DevHandle app, const std::string& name, const StoredList& now,
                             ByteList list, FileAccess access);

// Deletes F and J(F), the one that holds the list last. 0 once neither
// holds a list; on a failure F reads as before. *removed (when given) says
// whether a list (or damaged content) was there.
uint32_t DeleteStoredList(DevHandle app, const std::string& name, bool* removed = nullptr);
