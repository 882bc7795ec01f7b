// The filling of CK_TOKEN_INFO from the token access library's record.
#pragma once

#include <ctime>

#include "newpkcs11/source/interface/p11_info_types.h"
#include "pklib/source/pklib_token.h"

// Blanks first, then the record's texts (the model is the first 16 bytes of
// the manufacturer text), the session counts against maximums of 0xFFFF,
// memory split in halves (the odd byte counts as private), versions from
// their 16-bit words (major = high byte) and the time as 14 digits of
// localTime followed by two NUL bytes.
void P11_FillTokenInfo(const PklibTokenInfo& record, CK_U32 sessionCount, CK_U32 rwSessionCount,
                       const std::tm& localTime, CK_TOKEN_INFO32* info);
