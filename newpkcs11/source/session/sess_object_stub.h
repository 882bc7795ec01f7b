// What the session code needs of the object store: a session object is an
// ObjectRecord that its session owns, freed with Object_Free. The object
// store defines ObjectRecord and replaces both functions (this header and
// sess_object_stub.cpp go when it lands).
#pragma once

struct ObjectRecord;

void Object_Free(ObjectRecord* object);
// CKA_PRIVATE of the object (false when absent).
bool Object_IsPrivate(const ObjectRecord* object);
