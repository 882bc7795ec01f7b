// A test program's own trace records, read back from its private ring: the
// level and text of each, and a check that lines come in a given order
// and that some texts never appear.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "logger/source/TraceReader.h"
#include "logger/source/WinLogger.h"

namespace owntrace {

using Line = std::pair<uint32_t, std::string>;

class OwnTraces {
public:
    // False when this process traces into no private ring. Takes what is
    // in the ring already, so later reads hold only what came after.
    bool Open()
    {
        if (m_reader.Open(CTraceReader::OpenMode::Existing) != 0)
            return false;
        Read();
        return true;
    }
    // The records written since the last read.
    std::vector<Line> Read()
    {
        std::vector<LogRecord> records;
        m_reader.Drain(records);
        std::vector<Line> lines;
        for (const LogRecord& r : records)
            lines.emplace_back(r.level, r.text);
        return lines;
    }

private:
    CTraceReader m_reader{GlobalLoggerRingNames()};
};

inline std::string Hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
    return b;
}

// The wanted lines appear in this order (others may come between); the
// unwanted texts appear in no line.
inline void ExpectLines(const std::vector<Line>& got, const std::vector<Line>& want,
                        const std::vector<std::string>& absent)
{
    size_t at = 0;
    for (const Line& w : want) {
        while (at < got.size() && got[at] != w)
            ++at;
        EXPECT_LT(at, got.size()) << "missing or out of order: L" << w.first << " " << w.second;
    }
    for (const Line& g : got) {
        for (const std::string& a : absent)
            EXPECT_EQ(std::string::npos, g.second.find(a)) << g.second;
    }
}

}  // namespace owntrace
