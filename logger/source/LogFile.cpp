/*
 * Names a module's trace file and appends whole records to it; a refused or failed append is
 * reported only as false.
 */
#include "logger/source/LogFile.h"

#include "platform/platform.h"
#include "platform/private_file.h"

std::string DefaultLogDirectory()
{
    return "/tmp/TalvoLog-u" + std::to_string(plat::EffectiveUserId());
}

std::string LogFileNameFor(const std::string& modulePath)
{
    const size_t slash = modulePath.rfind('/');
    if (slash == std::string::npos)
        return {};
    std::string base = modulePath.substr(slash + 1);
    // Only the last suffix goes: "/opt/libx.so.1" gives "libx.soLog.dat", and a name without a dot
    // is kept whole.
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos)
        base.erase(dot);
    return base + "Log.dat";
}

bool AppendLogRecord(const std::string& directory, const std::string& fileName,
                     const LogRecord& record)
{
    return plat::AppendToPrivateFile(directory, fileName, &record, sizeof record,
                                     kLogFileLimit) == plat::AppendResult::Appended;
}
