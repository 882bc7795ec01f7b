// The symmetric cipher family's handler block. Until the cipher engine
// fills it, every cipher mechanism answers as one of no family.
#include "newpkcs11/source/crypto/crypto_context.h"

const MechHandlers g_cipherHandlers{};
