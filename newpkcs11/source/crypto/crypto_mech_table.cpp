/*
 * Finds a mechanism's row by binary search; lower_bound may stop at a larger type, hence the
 * equality test.
 */
#include "newpkcs11/source/crypto/crypto_mech_table.h"

const MechanismTableRow* Mech_FindRow(uint32_t type) {
    const auto* it = std::lower_bound(
        g_mechanismByType.begin(), g_mechanismByType.end(), type,
        [](const MechanismTableRow& row, uint32_t t) { return row.type < t; });
    if (it == g_mechanismByType.end() || it->type != type) {
        return nullptr;
    }
    return it;
}
