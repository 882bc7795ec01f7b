// Token objects: find, read, create, rewrite, destroy, and RSA key-pair
// generation on the token. The Cryptoki object store calls these; nothing
// of an object is kept in memory between calls.
//
// Objects cross this interface as SerializedTemplate lists (attr_serial.h)
// and are named by PklibObjectHandle values (pklib_objhandle.h: bit 31 is
// always clear, 0 is never a handle). Every function returns a CK_RV after
// ConvertCryptLibErr: the library's own codes and -1 become
// CKR_FUNCTION_FAILED, CK_RV values (CKR_BUFFER_TOO_SMALL,
// CKR_DEVICE_MEMORY, CKR_TEMPLATE_INCOMPLETE, ...) pass unchanged.
//
// Using it from the object store (under the library mutex, with the slot's
// device bracket held through PKLib_LockSlot as for every session call):
//
//     uint32_t handles[256];
//     uint32_t count = 256;
//     rv = PKLib_FindObjects(slotId, handles, &count, 0xFFFFFFFF, loggedIn ? 0 : 1);
//     // CKR_BUFFER_TOO_SMALL: more than 256 objects; count is the total
//
//     std::vector<uint8_t> list(32768);
//     uint32_t length = 32768;
//     rv = PKLib_ReadObject(slotId, handles[i], list.data(), &length);
//     // NULL buffer: length only; too short: CKR_BUFFER_TOO_SMALL and the length
//
//     PklibObjectDesc desc{CKO_DATA, list, listLength};
//     uint32_t handle = 0;
//     rv = PKLib_CreateObject(slotId, &handle, &desc);
//     rv = PKLib_SetObjectAttrs(slotId, handle, newList, newLength);
//     rv = PKLib_DestroyObject(slotId, handle);
//
//     PklibObjectDesc pub{CKO_PUBLIC_KEY, pubList, pubLength};
//     PklibObjectDesc pri{CKO_PRIVATE_KEY, priList, priLength};
//     rv = PKLib_GenerateKeyPair(0, slotId, &pub, &pri, &hPub, &hPri);
//
// Where objects live: a key or certificate goes to the container and key
// spec its CKA_LABEL names ("<container>RSAKey1", "...RSAKey2",
// "...Cert1", "...Cert2"; "...Cert0" is a certificate of no key pair);
// data objects and secret keys are files of their own. Private data
// objects, secret keys and private-key attribute files are private files,
// readable only after the user PIN was verified on the slot's application
// handle (PKLib_Login).
//
// Bad input changes nothing on the token: a handle that names nothing, of
// another slot, or kept past its object's destruction gives
// CKR_OBJECT_HANDLE_INVALID (with no device call when this process's
// tables already know it); a list over 32768 bytes or malformed gives
// CKR_FUNCTION_FAILED; what the token cannot hold is refused before
// anything is written.
//
// The token is shared: other processes create, change and destroy objects
// between any two calls. A handle names the object it was given for and no
// other; an object another process destroyed gives CKR_OBJECT_HANDLE_INVALID
// here too, and one it changed keeps its handle. Only the device's "no such
// file or container" means absent: any other failed device call fails the
// call with its code. A device failure (also one whose call acted and lost
// its answer), a write cut short, or this process killed, part-way through
// a create, rewrite or destroy leaves each object whole, as before or as
// after: CKR_OK says after, a failure before, or, where the device left it
// unknown, the device's code with the object as one of the two. The pieces
// an interrupted call left are invisible, taken over by the next creation
// in their place and removed by a destroy. Searches and reads never write
// or delete anything on the token, whoever made what they meet. Stored
// content that is no list this library writes gives CKR_DEVICE_ERROR.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// A new token object: its class (CKO_DATA 0 ... CKO_SECRET_KEY 4) and its
// attribute list, which stays the caller's.
struct PklibObjectDesc {
    uint32_t objectClass;
    const uint8_t* list;
    uint32_t length;
};
#pragma pack(pop)

// The handles of the token's objects in this order: the objects in
// containers (container by container as the device lists them; per
// container public key 2, certificate 2, public key 1, certificate 1,
// private key 2, private key 1), then data objects and secret keys, then
// stand-alone certificates. Filter 0 all, 1 public objects only, 2 private
// objects only. *count: in the room of handles, out the number; handles
// NULL asks for the number only. The fourth argument is not used.
uint32_t PKLib_FindObjects(uint32_t slotId, uint32_t* handles, uint32_t* count, uint32_t unused,
                           uint32_t filter);

// The object's attribute list; *length in the room, out the bytes (a NULL
// buffer asks for exactly the length the read takes).
uint32_t PKLib_ReadObject(uint32_t slotId, uint32_t handle, uint8_t* buffer, uint32_t* length);
// *handle is set to 0 first, then to the new object's handle. A key or
// certificate already in its place gives CKR_FUNCTION_FAILED; a full
// object table (after rows of objects found gone are taken back), 256
// objects of a kind, or a public key whose list would not read back in
// 32768 bytes CKR_DEVICE_MEMORY; an RSA key other than 1024 or 2048 bits
// CKR_FUNCTION_FAILED.
uint32_t PKLib_CreateObject(uint32_t slotId, uint32_t* handle, const PklibObjectDesc* desc);
// Replaces the stored object with the list; the handle stays, here and in
// every other process. A key's modulus or a certificate's value cannot
// change (CKR_ATTRIBUTE_READ_ONLY); a stand-alone certificate keeps its
// files whatever its new label.
uint32_t PKLib_SetObjectAttrs(uint32_t slotId, uint32_t handle, const uint8_t* list,
                              uint32_t length);
// Removes the object; the last object of a container takes the container.
// CKR_OK once the object is gone, even when tidying after it failed.
uint32_t PKLib_DestroyObject(uint32_t slotId, uint32_t handle);

// Has the token generate an RSA key pair of CKA_MODULUS_BITS (1024 or 2048)
// of the public list in the container and key spec that both lists'
// CKA_LABEL names (the labels must be equal), and stores both lists beside
// it. flag must be 0. A key spec that holds a key or a certificate is
// refused; a failure before the generation removes what the call made, and
// once the token generated the pair the call succeeds with it whole.
uint32_t PKLib_GenerateKeyPair(uint8_t flag, uint32_t slotId, const PklibObjectDesc* publicKey,
                               const PklibObjectDesc* privateKey, uint32_t* publicHandle,
                               uint32_t* privateHandle);
