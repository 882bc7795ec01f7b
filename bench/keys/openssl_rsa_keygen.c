/* OpenSSL's own RSA-2048 key generation, N times in one process: prints
 * one "openssl_keygen_ms X" line per key. The reference the token's
 * generation is compared with.
 * Usage: openssl_rsa_keygen N */
#include <openssl/evp.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 1;
    for (int i = 0; i < n; i++) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        EVP_PKEY* key = EVP_PKEY_Q_keygen(NULL, NULL, "RSA", (size_t)2048);
        clock_gettime(CLOCK_MONOTONIC, &b);
        if (key == NULL)
            return 1;
        EVP_PKEY_free(key);
        printf("openssl_keygen_ms %.1f\n",
               (double)(b.tv_sec - a.tv_sec) * 1e3 + (double)(b.tv_nsec - a.tv_nsec) / 1e6);
    }
    return 0;
}
