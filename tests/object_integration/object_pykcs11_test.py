#!/usr/bin/python3
"""PyKCS11 against the built module: create, copy, destroy, find, get and set
on session and token objects, then a second process that sees and changes
the same token objects. C_CopyObject is called through the module's export
(this PyKCS11 has no wrapper for it) with the sessions PyKCS11 opened, and
so is one C_GetAttributeValue, to see the native length it hands back.
Usage: object_pykcs11_test.py BUILD_DIR"""
import ctypes
import os
import subprocess
import sys
import tempfile

import PyKCS11

build = os.path.abspath(sys.argv[1])
module = os.path.join(build, "TalvoPkcs.so")
PIN = "30571946"


def expect_error(code, fn, *args):
    try:
        fn(*args)
    except PyKCS11.PyKCS11Error as e:
        assert e.value == code, "expected %s, got %s" % (PyKCS11.CKR[code], e)
        return
    raise AssertionError("expected %s, call succeeded" % PyKCS11.CKR[code])


def data_template(label, token, private=False, value=b"contents"):
    return [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, token),
            (PyKCS11.CKA_PRIVATE, private), (PyKCS11.CKA_LABEL, label),
            (PyKCS11.CKA_APPLICATION, "talvo test"), (PyKCS11.CKA_VALUE, value)]


def labels(session, template=()):
    found = session.findObjects(list(template))
    return sorted(session.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0] for o in found)


class Exports:
    """C_CopyObject and C_GetAttributeValue through the module's own exports."""

    class Attribute(ctypes.Structure):
        _fields_ = [("type", ctypes.c_ulong), ("pValue", ctypes.c_void_p), ("ulValueLen", ctypes.c_ulong)]

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.C_CopyObject.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                                          ctypes.POINTER(ctypes.c_ulong)]
        self.lib.C_CopyObject.restype = ctypes.c_ulong
        self.lib.C_GetAttributeValue.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong]
        self.lib.C_GetAttributeValue.restype = ctypes.c_ulong

    def get(self, session, obj, kind, room):
        """The result and the length C_GetAttributeValue leaves for one attribute."""
        buffer = ctypes.create_string_buffer(room)
        attr = self.Attribute(kind, ctypes.cast(buffer, ctypes.c_void_p), room)
        rv = self.lib.C_GetAttributeValue(session.session.value(), obj.value(), ctypes.byref(attr), 1)
        return rv, attr.ulValueLen

    def copy(self, session, obj, changes):
        keep = []
        attrs = (self.Attribute * len(changes))()
        for i, (kind, value) in enumerate(changes):
            raw = (b"\x01" if value else b"\x00") if isinstance(value, bool) else value.encode()
            buffer = ctypes.create_string_buffer(raw, len(raw))
            keep.append(buffer)
            attrs[i] = self.Attribute(kind, ctypes.cast(buffer, ctypes.c_void_p), len(raw))
        new = ctypes.c_ulong(0)
        rv = self.lib.C_CopyObject(session.session.value(), obj.value(), attrs, len(changes), ctypes.byref(new))
        if rv != PyKCS11.CKR_OK:
            raise PyKCS11.PyKCS11Error(rv)
        handle = PyKCS11.CK_OBJECT_HANDLE(session)
        handle.assign(new.value)
        return handle


def first_process():
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    exports = Exports(module)
    copy = exports.copy
    rw = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    ro = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION)

    # Session objects: two sessions never share a handle.
    a = rw.createObject(data_template("session a", False))
    b = ro.createObject(data_template("session b", False))
    assert a.value() != b.value() and a.value() & 0x80000000 and b.value() & 0x80000000
    assert labels(ro) == ["session a", "session b"], labels(ro)
    # A public token object cannot come from a read-only session.
    expect_error(PyKCS11.CKR_SESSION_READ_ONLY, ro.createObject, data_template("nope", True))
    expect_error(PyKCS11.CKR_USER_NOT_LOGGED_IN, rw.createObject, data_template("nope", True, True))

    rw.login(PIN)
    public = rw.createObject(data_template("public token", True))
    private = rw.createObject(data_template("private token", True, True, b"secret"))
    assert not public.value() & 0x80000000
    got = rw.getAttributeValue(private, [PyKCS11.CKA_VALUE, PyKCS11.CKA_PRIVATE, PyKCS11.CKA_CLASS])
    assert bytes(got[0]) == b"secret" and got[1] is True and got[2] == PyKCS11.CKO_DATA, got

    # A sensitive key value is withheld: CKR_ATTRIBUTE_SENSITIVE and the
    # unavailable length.
    key = rw.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES3),
                           (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, "des3 key"),
                           (PyKCS11.CKA_SENSITIVE, True), (PyKCS11.CKA_VALUE, bytes(range(24)))])
    # (PyKCS11 answers an attribute it was refused with None.)
    assert rw.getAttributeValue(key, [PyKCS11.CKA_VALUE, PyKCS11.CKA_KEY_TYPE]) == [None, PyKCS11.CKK_DES3]
    assert exports.get(rw, key, PyKCS11.CKA_VALUE, 64) == (PyKCS11.CKR_ATTRIBUTE_SENSITIVE, (1 << 64) - 1)
    assert exports.get(rw, key, PyKCS11.CKA_KEY_TYPE, 8) == (PyKCS11.CKR_OK, 8)
    rw.destroyObject(key)

    # Set on both kinds.
    rw.setAttributeValue(a, [(PyKCS11.CKA_LABEL, "session a2")])
    rw.setAttributeValue(public, [(PyKCS11.CKA_LABEL, "public token 2"), (PyKCS11.CKA_VALUE, b"new")])
    expect_error(PyKCS11.CKR_ATTRIBUTE_READ_ONLY, rw.setAttributeValue, public, [(PyKCS11.CKA_TOKEN, False)])
    assert bytes(rw.getAttributeValue(public, [PyKCS11.CKA_VALUE])[0]) == b"new"

    # Copies: session to token, token to session, with changes.
    to_token = copy(rw, a, [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, "copied to token")])
    assert not to_token.value() & 0x80000000
    to_session = copy(rw, public, [(PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_LABEL, "copied to session")])
    assert to_session.value() & 0x80000000
    expect_error(PyKCS11.CKR_TEMPLATE_INCONSISTENT, copy, rw, a, [(PyKCS11.CKA_ID, "x")])

    everything = ["copied to session", "copied to token", "private token", "public token 2", "session a2",
                  "session b"]
    assert labels(ro) == everything, labels(ro)
    assert labels(rw, [(PyKCS11.CKA_TOKEN, True)]) == ["copied to token", "private token", "public token 2"]
    assert len(rw.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])) == 0

    # Without login the private object is out of sight.
    rw.logout()
    assert labels(ro) == ["copied to session", "copied to token", "public token 2", "session a2",
                          "session b"], labels(ro)
    expect_error(PyKCS11.CKR_USER_NOT_LOGGED_IN, ro.getAttributeValue, private, [PyKCS11.CKA_LABEL])

    rw.destroyObject(to_session)
    ro.destroyObject(b)  # destroyed from another session than its creator's too
    expect_error(PyKCS11.CKR_OBJECT_HANDLE_INVALID, rw.destroyObject, b)
    assert labels(rw) == ["copied to token", "public token 2", "session a2"], labels(rw)
    return lib, rw, ro


SECOND = r'''
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
s = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
found = sorted(s.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0] for o in s.findObjects())
assert found == ["copied to token", "public token 2"], found
s.login(sys.argv[2])
found = s.findObjects([(PyKCS11.CKA_LABEL, "private token")])
assert len(found) == 1
assert bytes(s.getAttributeValue(found[0], [PyKCS11.CKA_VALUE])[0]) == b"secret"
s.setAttributeValue(found[0], [(PyKCS11.CKA_LABEL, "changed elsewhere")])
gone = s.findObjects([(PyKCS11.CKA_LABEL, "copied to token")])
s.destroyObject(gone[0])
s.logout()
print("second process: ok")
'''


def main():
    with tempfile.TemporaryDirectory(prefix="talvo-object-py-") as work:
        os.environ["TALVO_SIM_DIR"] = os.path.join(work, "sim")
        subprocess.run([os.path.join(build, "talvo-sim"), "create", "1", "--serial", "PO000001", "--label",
                        "Objects"], check=True, stdout=subprocess.DEVNULL)
        lib, rw, ro = first_process()
        # Another process sees the same token objects and changes them.
        subprocess.run([sys.executable, "-c", SECOND, module, PIN], check=True)
        rw.login(PIN)
        assert labels(rw, [(PyKCS11.CKA_TOKEN, True)]) == ["changed elsewhere", "public token 2"], \
            labels(rw, [(PyKCS11.CKA_TOKEN, True)])
        rw.logout()
        ro.closeSession()
        rw.closeSession()
        print("object PyKCS11: ok")


main()
