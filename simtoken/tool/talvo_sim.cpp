// talvo-sim: creates, inserts, removes, lists and deletes simulated tokens,
// and injects device faults for tests. The state root is taken from
// TALVO_SIM_DIR like the device library's.
#include "simtoken/source/sim_factory.h"
#include "simtoken/source/sim_issue.h"
#include "simtoken/source/sim_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace sim;

// Command-line tool that edits the stored state of simulated tokens, one slot per run. main checks
// the command and slot and passes the remaining arguments to a handler, which parses its own
// options before it touches the slot. Handlers that change a device take a Bracket on the slot,
// test its Result and Kind, and then Store, Commit or Remove; Modify wraps that sequence around a
// small change function. List takes no Bracket and reads through LoadState. The exit status is 0
// for success, 1 for a failed operation and 2 for a bad command line.
const char kUsage[] =
    "usage: talvo-sim create SLOT [--serial S] [--label L] [--so-pin P] [--user-pin P] [--blank]\n"
    "       talvo-sim insert SLOT\n"
    "       talvo-sim remove SLOT\n"
    "       talvo-sim list\n"
    "       talvo-sim delete SLOT\n"
    "       talvo-sim fail SLOT OPERATION [COUNT] [--after N] [--code C] [--acted | --torn BYTES]\n"
    "       talvo-sim fill SLOT on|off\n"
    "       talvo-sim issue SLOT CONTAINER KEYSPEC [--bits 1024|2048] [--cert FILE | --no-cert]\n";

// Returns the exit status, so a handler can report and leave in one statement. Usage does the same
// with 2, which lets a script tell a refused command line from an operation that failed.
int Fail(const std::string& text)
{
    std::fprintf(stderr, "talvo-sim: %s\n", text.c_str());
    return 1;
}

int Usage(const std::string& text)
{
    std::fprintf(stderr, "talvo-sim: %s\n%s", text.c_str(), kUsage);
    return 2;
}

// Takes decimal text that is a number to its last character and lies in lo..hi. `out` is written
// only on success, so a caller's default survives a refusal.
bool ParseNumber(const char* text, uint32_t lo, uint32_t hi, uint32_t* out)
{
    if (text == nullptr || *text == 0)
        return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    // "12x" stops at the x, so *end is not 0. strtoul would turn "-1" into a huge unsigned value,
    // hence the test of the sign. A number too long for the type comes back as ULONG_MAX, which is
    // above the limits passed here, so errno need not be read.
    if (*end != 0 || text[0] == '-' || v < lo || v > hi)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A device code: decimal or 0x-prefixed hexadecimal, not 0.
bool ParseCode(const char* text, uint32_t* out)
{
    if (text == nullptr || *text == 0 || text[0] == '-')
        return false;
    char* end = nullptr;
    // Read in 64 bits so that an oversized value is still visible to the range test: 0x1C0450005
    // is refused instead of being cut to 0xC0450005.
    const unsigned long long v = std::strtoull(text, &end, 0);
    // 0 is refused because in a Fault it already means the general failure, which is what leaving
    // out --code gives.
    if (*end != 0 || v == 0 || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string Root()
{
    return StateRoot();
}

std::string CodeText(uint32_t rc)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%08X", rc);
    return buf;
}

int Create(uint32_t slot, const std::vector<std::string>& args)
{
    FactoryOptions o;
    // The default for slot 3 is "Sim Token 3"; a --label among the arguments replaces it.
    o.label = "Sim Token " + std::to_string(slot);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The one option without a value, so it is handled before the test for a following
        // argument; otherwise a trailing --blank would be reported as incomplete.
        if (a == "--blank") {
            o.blank = true;
            continue;
        }
        if (i + 1 >= args.size())
            return Usage("missing value after " + a);
        // The next argument is consumed whatever it looks like: "--label --blank" sets the label
        // to "--blank" and does not ask for a blank token.
        const std::string& v = args[++i];
        if (a == "--serial")
            o.serial = v;
        else if (a == "--label")
            o.label = v;
        else if (a == "--so-pin")
            o.soPin = v;
        else if (a == "--user-pin")
            o.userPin = v;
        else
            return Usage("unknown option " + a);
    }
    DeviceState s;
    std::string why;
    // Built in memory before anything is created on the host, so options that are refused leave no
    // directory behind.
    if (!BuildFactoryToken(o, &s, &why))
        return Fail(why);
    const std::string root = Root();
    if (root.empty())
        return Fail("no state directory: set TALVO_SIM_DIR or HOME");
    // Must come before the Bracket: the lock file lives in the device directory, which does not
    // exist yet for a new slot.
    if (!EnsureDeviceDir(root, slot))
        return Fail("cannot create the state directory under " + root);
    Bracket br(slot);
    if (br.Result() != kOk)
        return Fail("cannot lock slot " + std::to_string(slot));
    // An unreadable state counts as a device too, so create does not overwrite it; it has to be
    // deleted first. The test is made while the slot is locked, so its answer still holds at the
    // Store below.
    if (br.Kind() != LoadKind::NoDevice)
        return Fail("slot " + std::to_string(slot) + " already has a device");
    const uint32_t rc = br.Store(std::move(s));
    return rc == kOk ? 0 : Fail("cannot store the token: " + CodeText(rc));
}

// insert, remove, fail: change a readable device's state.
template <typename Change>
int Modify(uint32_t slot, Change change)
{
    if (Root().empty())
        return Fail("no state directory: set TALVO_SIM_DIR or HOME");
    Bracket br(slot);
    if (br.Result() != kOk)
        return Fail("cannot lock slot " + std::to_string(slot));
    if (br.Kind() == LoadKind::NoDevice)
        return Fail("no device in slot " + std::to_string(slot));
    // A change needs a state that was read completely. Delete makes no such test and is the way
    // out of this condition.
    if (br.Kind() == LoadKind::Corrupt)
        return Fail("the state of slot " + std::to_string(slot) +
                    " is unreadable: " + br.CorruptReason());
    // `change` edits the bracket's state in place and returns whether there is something to store.
    // False ends the command with status 0 and no Commit, so a caller whose change can fail has to
    // report that itself, as Issue does through `why`.
    if (!change(br.State()))
        return 0;
    const uint32_t rc = br.Commit();
    return rc == kOk ? 0 : Fail("cannot store the token: " + CodeText(rc));
}

int Issue(uint32_t slot, const std::vector<std::string>& args)
{
    if (args.size() < 2)
        return Usage("issue needs CONTAINER and KEYSPEC");
    IssueOptions o;
    o.container = args[0];
    if (!ParseNumber(args[1].c_str(), 1, 2, &o.keySpec))
        return Usage("KEYSPEC must be 1 or 2");
    bool certGiven = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--no-cert") {
            o.makeCert = false;
            continue;
        }
        if (i + 1 >= args.size())
            return Usage("missing value after " + a);
        const std::string& v = args[++i];
        if (a == "--bits") {
            // The range alone would let 1536 through, so the two sizes are compared as well.
            if (!ParseNumber(v.c_str(), 1024, 2048, &o.bits) || (o.bits != 1024 && o.bits != 2048))
                return Usage("--bits must be 1024 or 2048");
        } else if (a == "--cert") {
            // An empty file is refused like an unreadable one, so certGiven implies at least one
            // byte of certificate. This is status 1, not 2, since the command line itself was well
            // formed.
            if (!ReadFileBytes(v, &o.cert) || o.cert.empty())
                return Fail("cannot read the certificate " + v);
            certGiven = true;
        } else {
            return Usage("unknown option " + a);
        }
    }
    // Tested after the loop so that the two options are caught in either order.
    if (certGiven && !o.makeCert)
        return Usage("--cert and --no-cert exclude each other");
    std::string why;
    const int rc = Modify(slot, [&](DeviceState& s) { return IssueKeyPair(&s, o, &why); });
    // Modify returns 0 when the change declines to store, so its result alone would hide a refused
    // issue. A non-empty `why` takes precedence and turns it into status 1.
    return why.empty() ? rc : Fail(why);
}

// fail SLOT OPERATION [COUNT] [--after N] [--code C] [--acted | --torn BYTES]
int ArmFault(uint32_t slot, const std::vector<std::string>& args)
{
    const std::string calls = "a number from 0 to " + std::to_string(kMaxFaultCalls);
    Op op{};
    Fault fault;
    // COUNT may be left out: "fail 1 ReadFile" arms one failing call.
    fault.count = 1;
    bool acted = false;
    bool torn = false;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--acted") {
            acted = true;
            continue;
        }
        // Whatever is not a known option is kept as a positional argument, a misspelt option
        // included. In "ReadFile --foo", --foo lands in COUNT's place and ParseNumber refuses its
        // minus sign.
        if (a != "--after" && a != "--code" && a != "--torn") {
            pos.push_back(a);
            continue;
        }
        if (i + 1 >= args.size())
            return Usage("missing value after " + a);
        const char* v = args[++i].c_str();
        if (a == "--after" && !ParseNumber(v, 0, kMaxFaultCalls, &fault.after))
            return Usage("--after must be " + calls);
        if (a == "--code" && !ParseCode(v, &fault.code))
            return Usage("--code must be a non-zero 32-bit number");
        if (a == "--torn") {
            if (!ParseNumber(v, 0, kMaxTornBytes, &fault.tornBytes))
                return Usage("--torn must be a number from 0 to " + std::to_string(kMaxTornBytes));
            // Kept apart from tornBytes because "--torn 0" is valid and means that no byte is
            // written before the failure.
            torn = true;
        }
    }
    if (pos.empty() || pos.size() > 2 || !OpFromName(pos[0], &op))
        return Usage("fail needs a known OPERATION (for example ReadFile)");
    // COUNT may be 0 here although a stored fault has at least 1: 0 means clear, and the change
    // below then stores no fault for the operation.
    if (pos.size() == 2 && !ParseNumber(pos[1].c_str(), 0, kMaxFaultCalls, &fault.count))
        return Usage("COUNT must be " + calls);
    if (acted && torn)
        return Usage("--acted and --torn exclude each other");
    if (torn && op != Op::WriteFile)
        return Usage("--torn is for WriteFile only");
    fault.op = static_cast<uint32_t>(op);
    fault.kind = acted ? FaultKind::Acted : torn ? FaultKind::Torn : FaultKind::Plain;
    return Modify(slot, [&fault](DeviceState& s) {
        auto& fs = s.faults;
        for (auto it = fs.begin(); it != fs.end(); ++it) {
            // At most one fault per operation is kept, so arming again replaces the old one
            // together with its remaining counts. The loop must stop after erase, which
            // invalidates the iterator.
            if (it->op == fault.op) {
                fs.erase(it);
                break;
            }
        }
        if (fault.count > 0)
            fs.push_back(fault);
        return true;
    });
}

int List()
{
    const std::string root = Root();
    if (root.empty())
        return Fail("no state directory: set TALVO_SIM_DIR or HOME");
    for (uint32_t slot = 1; slot <= kSlotCount; ++slot) {
        // Read without the lock. The state file is replaced by a rename, so this sees either the
        // old token or the new one, not a mixture.
        const Loaded l = LoadState(root, slot);
        if (l.kind == LoadKind::NoDevice)
            continue;
        if (l.kind == LoadKind::Corrupt) {
            // Keeps the five tab-separated columns of a readable device, so a script can split
            // both kinds of line alike.
            std::printf("%u\tabsent\t-\t-\tcorrupt: %s\n", slot, l.why.c_str());
            continue;
        }
        const DeviceState& s = l.state;
        std::printf("%u\t%s\t%s\t%s\t%s\n", slot, s.present ? "present" : "absent",
                    s.serial.c_str(), TokenLabel(s).c_str(), s.app ? "initialised" : "blank");
    }
    // Flushed here so that a failed write, such as to a full disk, shows in the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int Delete(uint32_t slot)
{
    if (Root().empty())
        return Fail("no state directory: set TALVO_SIM_DIR or HOME");
    Bracket br(slot);
    if (br.Result() != kOk)
        return Fail("cannot lock slot " + std::to_string(slot));
    if (br.Kind() == LoadKind::NoDevice)
        return Fail("no device in slot " + std::to_string(slot));
    return br.Remove() == kOk ? 0 : Fail("cannot delete the state of slot " + std::to_string(slot));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage("no command");
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        std::fputs("Tokens live under $TALVO_SIM_DIR (else $XDG_STATE_HOME/talvo-sim or\n"
                   "~/.local/state/talvo-sim). OPERATION is a device call such as ReadFile or\n"
                   "LockDevice; after the next N calls of it that work (default 0), COUNT\n"
                   "calls fail (default 1; 0 clears) with the device code C (default\n"
                   "0xC0450005, a general failure). They fail before doing anything, unless:\n"
                   "  --acted      the call does its work and stores it, then answers C (a\n"
                   "               reply lost on the way back); calls that store nothing\n"
                   "               (opens, reads, lists, the bracket, key use) fail plainly;\n"
                   "  --torn BYTES WriteFile only: the first BYTES bytes of the write are\n"
                   "               stored, then the call answers C (a token pulled mid-write).\n"
                   "`fill SLOT on` makes new files hold random non-zero bytes until written\n"
                   "(off: zeros). `issue` puts a key pair (and a certificate) into a\n"
                   "container as a token's issuer does.\n",
                   stdout);
        return 0;
    }
    // Answered before SLOT is parsed, since list is given none.
    if (cmd == "list")
        return argc == 2 ? List() : Usage("list takes no arguments");

    uint32_t slot = 0;
    // argc is tested first because argv[2] is a null pointer when SLOT is missing.
    if (argc < 3 || !ParseNumber(argv[2], 1, kSlotCount, &slot))
        return Usage("SLOT must be a number from 1 to 32");
    const std::vector<std::string> rest(argv + 3, argv + argc);

    if (cmd == "create")
        return Create(slot, rest);
    if (cmd == "insert" || cmd == "remove") {
        if (!rest.empty())
            return Usage(cmd + " takes only SLOT");
        const bool insert = cmd == "insert";
        return Modify(slot, [insert](DeviceState& s) {
            // Inserting a present token must not raise the epoch, because a new epoch is a new
            // token session.
            if (s.present == insert)
                return false;  // already so: nothing to store
            s.present = insert;
            // Only an insertion counts: with the epoch at 4, remove leaves 4 and the following
            // insert makes it 5.
            if (insert)
                ++s.epoch;
            return true;
        });
    }
    if (cmd == "delete")
        return rest.empty() ? Delete(slot) : Usage("delete takes only SLOT");
    if (cmd == "fail")
        return ArmFault(slot, rest);
    if (cmd == "fill") {
        if (rest.size() != 1 || (rest[0] != "on" && rest[0] != "off"))
            return Usage("fill takes SLOT and on or off");
        const bool on = rest[0] == "on";
        return Modify(slot, [on](DeviceState& s) {
            if (s.fillNewFiles == on)
                return false;
            s.fillNewFiles = on;
            return true;
        });
    }
    if (cmd == "issue")
        return Issue(slot, rest);
    return Usage("unknown command " + cmd);
}
