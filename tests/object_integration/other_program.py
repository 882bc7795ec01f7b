#!/usr/bin/env python3
"""Another program on the token, through the device library itself: it
makes an empty container (to fill later) and a certificate file of its own
without an attribute file, or lists the token's containers and files.

Usage: other_program.py BUILD_DIR write|list
"""
import ctypes
import sys

SLOT = 1
APP = b"TalvoTaxApp"
USER_PIN = b"30571946"

# Offsets in the device's function table.
OFFSETS = {
    "LockDevice": 0x18, "UnlockDevice": 0x20, "OpenApplication": 0x48, "VerifyPIN": 0x58,
    "EnumFiles": 0x80, "CreateFile": 0x88, "OpenFile": 0x90, "WriteFile": 0xA8,
    "EnumContainers": 0xB8, "CreateContainer": 0xC0, "CloseHandle": 0x150,
}
u32, u64 = ctypes.c_uint32, ctypes.c_uint64
TYPES = {
    "LockDevice": (u32, ctypes.POINTER(ctypes.c_uint8)),
    "UnlockDevice": (u32, ctypes.c_uint8),
    "OpenApplication": (u32, ctypes.c_char_p, ctypes.POINTER(u64)),
    "VerifyPIN": (u64, ctypes.c_char_p, u32, u32),
    "EnumFiles": (u64, ctypes.c_char_p, ctypes.POINTER(u32)),
    "CreateFile": (u64, ctypes.c_char_p, u32, u32, u32, u32),
    "OpenFile": (u64, ctypes.c_char_p, ctypes.POINTER(u64)),
    "WriteFile": (u64, ctypes.c_char_p, u32, u32),
    "EnumContainers": (u64, ctypes.c_char_p, ctypes.POINTER(u32)),
    "CreateContainer": (u64, ctypes.c_char_p, ctypes.c_void_p),
    "CloseHandle": (u64,),
}


class Table(ctypes.Structure):
    _fields_ = [("word1", u32), ("word2", u32), ("slots", ctypes.c_void_p * 96)]


def bind(build):
    lib = ctypes.CDLL(build + "/TalvoAPI_vurn.so")
    table = Table(1, 2)
    if lib.QLKGetFunctionList(ctypes.byref(table)) != 0:
        sys.exit("the device library did not bind")
    calls = {}
    for name, offset in OFFSETS.items():
        proto = ctypes.CFUNCTYPE(u32, *TYPES[name])
        calls[name] = proto(table.slots[(offset - 8) // 8])
    return calls


def call(dev, name, *args):
    rv = dev[name](*args)
    if rv != 0:
        sys.exit("%s failed: 0x%08X" % (name, rv))


def names(dev, app, which):
    buf = ctypes.create_string_buffer(1 << 16)
    length = u32(len(buf))
    call(dev, which, app, buf, ctypes.byref(length))
    return [n.decode() for n in buf.raw[:length.value].split(b"\0") if n]


def main():
    build, what = sys.argv[1], sys.argv[2]
    dev = bind(build)
    locked = ctypes.c_uint8(0)
    call(dev, "LockDevice", SLOT, ctypes.byref(locked))
    app = u64(0)
    call(dev, "OpenApplication", SLOT, APP, ctypes.byref(app))
    if what == "write":
        call(dev, "VerifyPIN", app, USER_PIN, len(USER_PIN), 0)
        call(dev, "CreateContainer", app, b"Other", None)
        der = open(sys.argv[3], "rb").read()
        call(dev, "CreateFile", app, b"fooCert0", len(der), 0, 0, 0)
        f = u64(0)
        call(dev, "OpenFile", app, b"fooCert0", ctypes.byref(f))
        call(dev, "WriteFile", f, der, 0, len(der))
        call(dev, "CloseHandle", f)
    else:
        for c in names(dev, app, "EnumContainers"):
            print("container " + c)
        for n in names(dev, app, "EnumFiles"):
            print("file " + n)
    call(dev, "CloseHandle", app)
    call(dev, "UnlockDevice", SLOT, 1)


if __name__ == "__main__":
    main()
