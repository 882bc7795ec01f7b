#include "newpkcs11/source/session/sess_object_stub.h"

// Nothing creates session objects before the object store exists, so there
// is nothing to free or to look at.
void Object_Free(ObjectRecord* /*object*/) {}

bool Object_IsPrivate(const ObjectRecord* /*object*/) { return false; }
