// Files that only the effective user may read or write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

enum class AppendResult { Appended, Full, Refused, Error };

// Appends len bytes to directory/fileName while the file is smaller than
// limit bytes (Full otherwise). The directory is created with mode 0700 when
// missing; it and the file (created with mode 0600) must not be symbolic
// links, must be owned by the effective user and must grant nothing to group
// or others (Refused otherwise). fileName is a plain name without '/'.
AppendResult AppendToPrivateFile(const std::string& directory, const std::string& fileName,
                                 const void* data, size_t len, uint64_t limit);

}  // namespace plat
