// Vendor-defined mechanism and key types of the token ciphers SSF33 and
// SCB2, beside the standard <p11-kit/pkcs11.h>. Both ciphers run on the
// token: SSF33 with 16-byte keys, SCB2 with 32-byte keys, 16-byte blocks.
#pragma once

#include <p11-kit/pkcs11.h>

#define CKM_SSF33_KEY_GEN 0x80000001UL
#define CKM_SSF33_ECB 0x80000002UL
#define CKM_SSF33_CBC 0x80000003UL
#define CKM_SSF33_CBC_PAD 0x80000004UL
#define CKM_SSF33_ECB_PAD 0x80000005UL

#define CKM_SCB2_KEY_GEN 0x80000010UL
#define CKM_SCB2_ECB 0x80000011UL
#define CKM_SCB2_CBC 0x80000012UL
#define CKM_SCB2_CBC_PAD 0x80000013UL

#define CKK_SSF33 0x80000001UL
#define CKK_SCB2 0x80000002UL
