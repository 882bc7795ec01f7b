#include "newpkcs11/source/crypto/backend/backend_random.h"

#include <openssl/rand.h>

#include <climits>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"

bool Backend_AddSeed(const uint8_t* data, size_t length)
{
    if (data != nullptr && length > 0 && length <= static_cast<size_t>(INT_MAX))
        RAND_add(data, static_cast<int>(length), 0.0);
    return RAND_status() == 1;
}

bool Backend_RandomBytes(uint8_t* out, size_t length)
{
    if (length == 0)
        return true;
    if (out == nullptr)
        return false;
    for (size_t done = 0; done < length;) {
        const size_t left = length - done;
        const int chunk = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        if (RAND_bytes(out + done, chunk) != 1) {
            backend::Cleanse(out, length);
            return false;
        }
        done += static_cast<size_t>(chunk);
    }
    return true;
}

bool Backend_RandomNonZeroBytes(uint8_t* out, size_t length)
{
    if (!Backend_RandomBytes(out, length))
        return false;
    for (size_t i = 0; i < length; ++i) {
        while (out[i] == 0) {
            if (!Backend_RandomBytes(&out[i], 1)) {
                backend::Cleanse(out, length);
                return false;
            }
        }
    }
    return true;
}
