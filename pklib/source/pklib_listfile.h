// Token files that hold attribute lists (data objects, secret keys, the
// attribute files of keys and certificates), written so that a device
// failure, or a process killed between two device calls, never leaves a
// list that is neither the old one nor the new one.
//
// Every list file F has a journal name J(F) beside it:
//
//   data objects, secret keys   "J" in place of the prefix's first letter
//                               ("J34C78B7-...-0000002A" beside "D34C78B7-...-0000002A")
//   attribute files             "T" in place of the "A" ("KPubkT1" beside "KPubkA1")
//
// Replacing F writes the new list under J(F), deletes F (the commit), writes
// F again and deletes J(F). What F holds reads as:
//
//   F finished                                F
//   F absent or unfinished, J(F) finished     J(F) (a replacement passed its commit)
//   neither                                   no list: what is there is debris
//
// A file is finished when it is a well-formed list whose CKA_CLASS records
// hold 4 bytes. A file created but not yet written is all zero bytes (an
// empty CKA_CLASS record): it is debris, free to be deleted. Any other
// content is damaged: it holds no list, and is deleted only by a write or
// destroy of that object.
//
// Only the device's "no such file" (kDevErrNotFound) means absent; any
// other failure of a device call is the result, with nothing changed.
#pragma once

#include "pklib/source/pklib_layout.h"

#include <string>

// The journal name of a list file; empty for a name that has none.
std::string JournalName(const std::string& name);
// The data-object or secret-key file a journal name stands beside, or empty
// when the name is not such a journal name.
std::string DataFileOfJournal(const std::string& name);

// Whether a stored list was written to its end (see above).
bool IsFinishedList(ByteList list);

// Dev_OpenFile that tells "no such file" (0, *found false) from a failure.
uint32_t OpenAppFile(DevHandle app, const std::string& name, DevObject* file, bool* found);
// The same without keeping the file open.
uint32_t AppFileExists(DevHandle app, const std::string& name, bool* exists);
// Dev_DeleteFile where "no such file" is success; *existed (when given)
// says whether there was one.
uint32_t DeleteAppFileIfAny(DevHandle app, const std::string& name, bool* existed = nullptr);

// What a list file holds now.
struct StoredList {
    bool present = false;      // a finished list, in content
    bool fromJournal = false;  // it was J(F)'s
    bool fileExists = false;   // F exists, finished or not
    bool journalExists = false;  // J(F) exists (looked at only when F is not finished)
    bool damaged = false;      // no list, and F holds content that is not one
    backend::SecureBuffer content;
};
uint32_t ReadStoredList(DevHandle app, const std::string& name, StoredList* out);
// The same, F read straight into the caller's buffer when it fits: a
// finished one is then left there (*inBuffer true, *length its size,
// out->content empty). buffer may be NULL.
uint32_t ReadStoredListInto(DevHandle app, const std::string& name, uint8_t* buffer, uint32_t* length,
                            bool* inBuffer, StoredList* out);

// Makes F hold the list, whatever was there (a finished list is replaced
// through J(F); debris is deleted first). 0 once the new list is what F
// reads as, even if tidying J(F) failed; on a failure F reads as before.
uint32_t WriteStoredList(DevHandle app, const std::string& name, ByteList list, FileAccess access);
// The same where `now` is what ReadStoredList just gave for the name.
uint32_t WriteStoredListOver(DevHandle app, const std::string& name, const StoredList& now,
                             ByteList list, FileAccess access);

// Deletes F and J(F), the one that holds the list last. 0 once neither
// holds a list; on a failure F reads as before. *removed (when given) says
// whether a list (or damaged content) was there.
uint32_t DeleteStoredList(DevHandle app, const std::string& name, bool* removed = nullptr);
