// Trace file of the file writer: one file per module in a directory of the
// effective user, raw records appended until the file reaches its limit.
#pragma once

#include "logger/source/LogRecord.h"

#include <cstdint>
#include <string>

constexpr uint64_t kLogFileLimit = 0xC350000;  // 204,800,000 bytes; nothing rotates it

// "/tmp/TalvoLog-u<uid>": private to the user (mode 0700, checked on use).
std::string DefaultLogDirectory();
// Module file name without directory and without the part from its last
// '.', followed by "Log.dat"; "" for a path without '/'.
std::string LogFileNameFor(const std::string& modulePath);
// Appends the 5120 record bytes; true when appended.
bool AppendLogRecord(const std::string& directory, const std::string& fileName,
                     const LogRecord& record);
