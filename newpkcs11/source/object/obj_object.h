// The object store: objects in memory, their handles, and the operations
// behind the object entry points, key generation and unwrapping.
//
// An ObjectRecord is nothing but an attribute template. Session objects live
// in the object list of the session that created them; token objects are
// never kept: each use reads a fresh copy from the token (obj_token.h) that
// the user frees, and a change is written back as a whole.
//
// Object handle (32 bits inside the library):
//
//   bit 31   names                 low 31 bits
//   1        a session object      its number, 1..0xFFFE
//   0        a token object        the token access library's own handle,
//                                  passed to it unchanged (never 0)
//
// Session-object numbers are unique among all open sessions of the process,
// so a handle names at most one object: a number of another session, or of
// another slot, never resolves to an object that happens to share it.
//
// Everything here runs under the library mutex and the device bracket of the
// calling session's slot; nothing here locks.
#pragma once

#include "newpkcs11/source/attribute/attr_template.h"
#include "newpkcs11/source/p11_types.h"

#include <cstdint>
#include <memory>

struct SessionRecord;

struct ObjectRecord {
    AttributeTemplate* tmpl;  // never NULL in a record made here
};

constexpr CK_U32 kSessionObjectBit = 0x80000000u;
constexpr CK_U32 kSessionObjectNumberMax = 0xFFFE;
// The longest serialised list of one token object: what the store reads back,
// and so the most it ever writes.
constexpr CK_U32 kTokenObjectListMax = 32768;

constexpr bool Handle_IsSessionObject(CK_U32 handle) { return (handle & kSessionObjectBit) != 0; }

// ---- records ----

// An object with an empty template; NULL when out of memory.
ObjectRecord* Object_New();
// Frees the template (value bytes wiped first) and the cell; NULL accepted.
void Object_Free(ObjectRecord* object);

struct ObjectDeleter {
    void operator()(ObjectRecord* object) const { Object_Free(object); }
};
using ObjectPtr = std::unique_ptr<ObjectRecord, ObjectDeleter>;

// Flags by their first value byte (non-zero is TRUE):
//   Object_IsToken       CKA_TOKEN       absent: FALSE
//   Object_IsPrivate     CKA_PRIVATE     absent: FALSE
//   Object_IsModifiable  CKA_MODIFIABLE  absent: TRUE
//   IsAttributeTrue      any type        absent: FALSE
bool Object_IsToken(const ObjectRecord* object);
bool Object_IsSessionObject(const ObjectRecord* object);
bool Object_IsPrivate(const ObjectRecord* object);
bool Object_IsModifiable(const ObjectRecord* object);
bool IsAttributeTrue(const ObjectRecord* object, CK_U32 type);

// Class and certificate or key type; true when CKA_CLASS could be read.
bool Object_GetClassAndKeyType(const ObjectRecord* object, CK_U32* cls, CK_U32* subtype);

// A private key must be private: CKR_TEMPLATE_INCONSISTENT for an object of
// class CKO_PRIVATE_KEY whose CKA_PRIVATE is not TRUE, else CKR_OK. Applied to
// every private key before it is stored, created or copied.
[[nodiscard]] CK_RV32 Object_CheckPrivateKeyIsPrivate(const ObjectRecord* object);

// ---- building and changing ----

// A new object from the defaults of class and subtype and the caller's
// attributes (mask kOpCreate, kOpGenerate or kOpUnwrap; unwrap skips the
// per-attribute checks). Completeness is judged on the caller's attributes
// alone. The template lists the caller's attributes in array order, then the
// defaults the caller did not give. The first failure is returned and
// nothing is left behind.
[[nodiscard]] CK_RV32 Object_Create(const CK_ATTRIBUTE32* attrs, CK_U32 count, CK_U32 mask, CK_U32 cls,
                                    CK_U32 subtype, ObjectPtr* out);

// A new object from a source and the caller's changes: attributes that the
// source holds unchanged are dropped before the copy rules judge the rest;
// completeness is judged on the merged object.
[[nodiscard]] CK_RV32 Object_Copy(const CK_ATTRIBUTE32* attrs, CK_U32 count, const ObjectRecord* source,
                                  ObjectPtr* out);

// Checks the caller's values in set mode and merges them in; on any failure
// the object is as it was.
[[nodiscard]] CK_RV32 Object_SetAttributes(ObjectRecord* object, const CK_ATTRIBUTE32* attrs, CK_U32 count);

// Fills the caller's array, entry by entry; every entry is handled, and the
// code of the last failing entry is the result:
//   may not be revealed   ulValueLen 0xFFFFFFFF, CKR_ATTRIBUTE_SENSITIVE
//   absent                ulValueLen 0xFFFFFFFF, CKR_ATTRIBUTE_TYPE_INVALID
//   pValue NULL           ulValueLen = the value's length
//   buffer too small      ulValueLen 0xFFFFFFFF, CKR_BUFFER_TOO_SMALL
//   else                  value copied, ulValueLen = its length
// In a recognised browser host CKA_SERIAL_NUMBER hands out the contents of
// the stored DER INTEGER (length 0 when the value is not one), while the
// length query and the room test use the whole stored length.
[[nodiscard]] CK_RV32 Object_GetAttributeValue(const ObjectRecord* object, CK_ATTRIBUTE32* attrs, CK_U32 count);

// ---- the stored form ----

// A new heap list of the object (free with std::free), newest record first.
[[nodiscard]] CK_RV32 Object_Serialize(uint8_t** list, CK_U32* length, const ObjectRecord* object);
// Builds the template of an empty object from a list read from the token.
// A malformed list gives CKR_FUNCTION_FAILED and leaves the object empty.
[[nodiscard]] CK_RV32 Object_Deserialize(ObjectRecord* object, const uint8_t* list, CK_U32 length);

// ---- storing and finding by handle (obj_store.cpp) ----

// Stores a new object by the session's state and the object's CKA_TOKEN and
// CKA_PRIVATE (see obj_store.cpp). A session object is moved into the
// session's list (*object becomes NULL); a token object is written to the
// token and stays the caller's.
[[nodiscard]] CK_RV32 Object_Store(CK_U32* handle, SessionRecord* session, CK_U32 slotId, ObjectPtr* object,
                                   CK_U32 cls, CK_U32 subtype);

// What a handle names, as the calling session may use it.
struct ObjectLookup {
    ObjectRecord* object = nullptr;  // the object
    ObjectPtr tokenCopy;             // owns `object` when it was read from the token
    SessionRecord* owner = nullptr;  // the session holding a session object
    bool IsTokenObject() const { return tokenCopy != nullptr; }
};

// CKR_OBJECT_HANDLE_INVALID for a handle that names nothing in the calling
// session's slot (for a token object: none now, whatever process destroyed
// it); CKR_USER_NOT_LOGGED_IN for a private object unless the session is in
// a user state; a token read's failure as it came. *tooLarge (when given)
// tells a token object whose list exceeds what the store reads from other
// failures.
[[nodiscard]] CK_RV32 Object_FromHandle(ObjectLookup* out, CK_U32 slotId, SessionRecord* session, CK_U32 handle,
                                        bool* tooLarge = nullptr);

// The whole of C_SetAttributeValue after the session lookup.
[[nodiscard]] CK_RV32 Object_SetAttributeValue(SessionRecord* session, CK_U32 slotId, CK_U32 handle,
                                               const CK_ATTRIBUTE32* attrs, CK_U32 count);

// Adds a session object under a new number (the object moves into the list).
[[nodiscard]] CK_RV32 Session_AddObject(SessionRecord* session, CK_U32* number, ObjectPtr object);
// The session's object of that number, or NULL.
ObjectRecord* Session_FindObject(SessionRecord* session, CK_U32 number);
// The next session-object number over every open session of the process:
// one above the highest in use; once that would pass 0xFFFE, the lowest free
// number. CKR_SESSION_COUNT when all are taken.
[[nodiscard]] CK_RV32 Handle_Allocate(CK_U32* number);

// ---- search (obj_find.cpp) ----

// Appends a handle to the session's find results (CKR_HOST_MEMORY).
[[nodiscard]] CK_RV32 FindResult_Append(SessionRecord* session, CK_U32 handle);
// The matching session objects of the session's slot, by session and number;
// private ones only in a user state. No search array (NULL or count 0)
// matches every object.
[[nodiscard]] CK_RV32 Session_FindSessionObjects(SessionRecord* session, const CK_ATTRIBUTE32* search,
                                                 CK_U32 count);
// The matching token objects the session may see, in the token's order.
[[nodiscard]] CK_RV32 Session_FindTokenObjects(CK_U32 slotId, SessionRecord* session, const CK_ATTRIBUTE32* search,
                                               CK_U32 count);
// Drops the find results: inactive and empty.
void FindState_Clear(SessionRecord* session);
