// Algorithms the backend fetches from the cryptographic library once per
// process and keeps for its life: a fetch is a locked search of the
// library's method store, far too slow to repeat for every 64-byte digest.
// Internal to the backend.
#pragma once

#include <openssl/evp.h>

#include "newpkcs11/source/crypto/backend/backend_digest.h"

namespace backend {

// MD5 or SHA-1; NULL for MD2 (not in the library) or when the fetch failed.
const EVP_MD* FetchedDigest(DigestAlg alg);

// An unkeyed HMAC context already bound to MD5 or SHA-1, to be duplicated
// for each operation (setting the digest parameter is another fetch); NULL
// for MD2 or when it could not be made. Never used directly.
const EVP_MAC_CTX* HmacTemplate(DigestAlg alg);

}  // namespace backend
