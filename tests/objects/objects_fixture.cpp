/*
 * Gives each test a simulated token of its own: SetUp creates it, points the access library at the
 * counting getter and opens m_probe, a separate device handle with the user PIN verified. Create,
 * Read and Find go through the library's entry points, while Files, Containers, ContainerInfo and
 * FileContent ask the device through m_probe, so a test can compare what the library reports with
 * what the token holds. StartPeer and RunPeer run a helper program, for a view of the token from a
 * second process.
 */
#include "tests/objects/objects_fixture.h"

#include "pklib/source/pklib_token.h"
#include "tests/objects/objects_peer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace objtest {

// ---------------------------------------------------------------- fixture

void ObjectsTest::SetUp()
{
    // A failed ASSERT leaves SetUp at once and skips the test body, but TearDown still runs; hence
    // its check of m_probe.
    ASSERT_FALSE(m_dir.Path().empty());
    ASSERT_EQ(Sim({"create", "1", "--serial", "OBJ0001", "--label", "Objects"}), 0);
    // Set before PKLib_Initialize, so that the device table bound there is the counting one.
    PKLib_SetDeviceGetterForTests(CountingGetter);
    ASSERT_EQ(PKLib_Initialize(), 0u);
    ASSERT_EQ(Dev_OpenApplication(1, simtest::kApp, &m_probe), 0u);
    // Verifies the PIN for m_probe only; a test that needs the library itself logged in calls
    // Login.
    ASSERT_EQ(simtest::Verify(m_probe, simtest::kUserPin, kDevPinUser), 0u);
}

void ObjectsTest::TearDown()
{
    if (m_probe != 0)
        Dev_CloseHandle(m_probe);
    PKLib_Finalize();
    PKLib_SetDeviceGetterForTests(nullptr);
}

uint32_t ObjectsTest::Login()
{
    return PKLib_Login(1, reinterpret_cast<const uint8_t*>(simtest::kUserPin),
                       static_cast<uint8_t>(std::strlen(simtest::kUserPin)), CKU_USER);
}

uint32_t ObjectsTest::Create(uint32_t objectClass, const List& list)
{
    PklibObjectDesc desc{objectClass, list.data(), list.size()};
    uint32_t h = 0;
    EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), static_cast<uint32_t>(CKR_OK));
    return h;
}

Bytes ObjectsTest::Read(uint32_t handle, uint32_t* rvOut)
{
    Bytes out(32768);
    // In, the room in the buffer; out, the length of the list. With rvOut given, the caller judges
    // the result and nothing is expected here; a failed read gives empty bytes.
    uint32_t length = static_cast<uint32_t>(out.size());
    const uint32_t rv = PKLib_ReadObject(1, handle, out.data(), &length);
    if (rvOut != nullptr)
        *rvOut = rv;
    else
        EXPECT_EQ(rv, static_cast<uint32_t>(CKR_OK));
    out.resize(rv == CKR_OK ? length : 0);
    return out;
}

std::vector<uint32_t> ObjectsTest::Find(uint32_t filter)
{
    std::vector<uint32_t> handles(256);
    uint32_t count = 256;
    EXPECT_EQ(PKLib_FindObjects(1, handles.data(), &count, 0xFFFFFFFF, filter),
              static_cast<uint32_t>(CKR_OK));
    handles.resize(count);
    return handles;
}

namespace {

std::vector<std::string> Names(DevHandle app, bool containers)
{
    std::vector<char> buffer(1 << 16);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    const uint32_t rv = containers ? Dev_EnumContainers(app, buffer.data(), &length)
                                   : Dev_EnumFiles(app, buffer.data(), &length);
    std::vector<std::string> names;
    if (rv != 0)
        return names;
    // Names follow one another, each ended by a NUL, and an empty name ends the list: in
    // "K\0Issued\0\0" the names start at 0 and 2, and the NUL at 9 stops the loop.
    for (size_t pos = 0; pos < length && buffer[pos] != 0;) {
        names.emplace_back(buffer.data() + pos);
        pos += names.back().size() + 1;
    }
    return names;
}

}  // namespace

std::vector<std::string> ObjectsTest::Files() { return Names(m_probe, false); }
std::vector<std::string> ObjectsTest::Containers() { return Names(m_probe, true); }

bool ObjectsTest::ContainerInfo(const std::string& name, DeviceContainerInfo* info)
{
    DevHandle c = 0;
    if (Dev_OpenContainer(m_probe, name.c_str(), &c) != 0)
        return false;
    const bool ok = Dev_GetContainerInfo(c, info) == 0;
    Dev_CloseHandle(c);
    return ok;
}

bool ObjectsTest::FileContent(const std::string& name, Bytes* out)
{
    DevHandle f = 0;
    if (Dev_OpenFile(m_probe, name.c_str(), &f) != 0)
        return false;
    DeviceFileInfo info{};
    bool ok = Dev_GetFileInfo(f, &info) == 0;
    if (ok) {
        out->assign(FileInfo_Size(info), 0);
        // An empty file is a success without a read. After a failed read *out holds zeros, so the
        // return value has to be looked at.
        ok = out->empty() || Dev_ReadFile(f, out->data(), 0, static_cast<uint32_t>(out->size())) == 0;
    }
    Dev_CloseHandle(f);
    return ok;
}

uint32_t ObjectsTest::GeneratePair(const std::string& label, uint32_t bits, uint32_t* pub, uint32_t* pri)
{
    const std::vector<uint8_t> pubList = objpeer::PairList(CKO_PUBLIC_KEY, label, bits);
    const std::vector<uint8_t> priList = objpeer::PairList(CKO_PRIVATE_KEY, label, 0);
    // The descriptions only point into pubList and priList, which must live until the call
    // returns.
    PklibObjectDesc pubDesc{CKO_PUBLIC_KEY, pubList.data(), static_cast<uint32_t>(pubList.size())};
    PklibObjectDesc priDesc{CKO_PRIVATE_KEY, priList.data(), static_cast<uint32_t>(priList.size())};
    uint32_t h1 = 0, h2 = 0;
    const uint32_t rv = PKLib_GenerateKeyPair(0, 1, &pubDesc, &priDesc, pub != nullptr ? pub : &h1,
                                              pri != nullptr ? pri : &h2);
    return rv;
}

std::vector<std::string> ObjectsTest::Described()
{
    std::vector<std::string> d;
    for (uint32_t h : Find(0)) {
        uint32_t rv = 0;
        const Bytes l = Read(h, &rv);
        if (rv == 0)
            d.push_back(objpeer::Describe(h, l));
    }
    std::sort(d.begin(), d.end());
    return d;
}

int RunPeer(const std::vector<std::string>& args, std::string* out)
{
    int fd = -1;
    const pid_t pid = StartPeer(args, &fd);
    if (pid < 0)
        return -1;
    char buf[4096];
    ssize_t n;
    // Read to the end before waiting: a peer with more output than the pipe holds would block in
    // its write and never exit.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> SortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

pid_t StartPeer(const std::vector<std::string>& args, int* out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const std::string path = simtest::BuildDir() + "/tests/objects_peer";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // While this copy of the write end is open, a reader never sees the end of the output. The
    // caller closes *out and waits for the pid.
    close(fds[1]);
    *out = fds[0];
    return pid;
}

}  // namespace objtest
