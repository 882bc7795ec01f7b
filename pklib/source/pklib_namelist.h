// Name lists filled by the device (Dev_EnumFiles, Dev_EnumContainers): names
// NUL-terminated one after another, an empty name last.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Reads the names within the given bytes only. The list ends at the empty
// name or at the end of the bytes; a last name without its NUL is dropped.
// Names longer than 64 characters cannot name a file or container and are
// skipped. Appends to *names.
void ParseDeviceNameList(std::span<const uint8_t> list, std::vector<std::string>* names);
