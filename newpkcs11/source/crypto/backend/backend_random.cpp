#include "newpkcs11/source/crypto/backend/backend_random.h"

#include <openssl/rand.h>

#include <climits>

bool Backend_AddSeed(const uint8_t* data, size_t length)
{
    if (data != nullptr && length > 0 && length <= static_cast<size_t>(INT_MAX))
        RAND_add(data, static_cast<int>(length), 0.0);
    return RAND_status() == 1;
}
