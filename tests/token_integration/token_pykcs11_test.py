#!/usr/bin/python3
"""PyKCS11 against the built module: C_GetTokenInfo fields, C_InitToken with
a wrong SO PIN on an initialised token (refused, token intact), login state
and random numbers. Usage: token_pykcs11_test.py BUILD_DIR"""
import ctypes
import os
import subprocess
import sys
import tempfile

import PyKCS11
from PyKCS11 import LowLevel as LL

build = os.path.abspath(sys.argv[1])
work = tempfile.TemporaryDirectory(prefix="talvo-token-py-")
os.environ["TALVO_SIM_DIR"] = os.path.join(work.name, "sim")


def sim(*args):
    subprocess.run([os.path.join(build, "talvo-sim")] + list(args), check=True,
                   stdout=subprocess.DEVNULL)


def expect_error(code, fn, *args):
    try:
        fn(*args)
    except PyKCS11.PyKCS11Error as e:
        assert e.value == code, "expected %s, got %s" % (PyKCS11.CKR[code], e)
        return
    raise AssertionError("expected %s, call succeeded" % PyKCS11.CKR[code])


sim("create", "1", "--serial", "PY000001", "--label", "Python Token")
sim("create", "2", "--serial", "PY000002", "--blank")

lib = PyKCS11.PyKCS11Lib()
lib.load(os.path.join(build, "TalvoPkcs.so"))

info = lib.getTokenInfo(1)
assert info.label.strip() == "Python Token", info.label
assert info.manufacturerID.strip() == "Talvo Tech", info.manufacturerID
assert info.model.strip() == "Talvo Tech", info.model
assert info.serialNumber.strip() == "PY000001", info.serialNumber
want = (PyKCS11.CKF_TOKEN_INITIALIZED | PyKCS11.CKF_LOGIN_REQUIRED |
        PyKCS11.CKF_USER_PIN_INITIALIZED | PyKCS11.CKF_RNG)
assert info.flags == want, hex(info.flags)
assert (info.ulMaxPinLen, info.ulMinPinLen) == (32, 1)
assert (info.ulMaxSessionCount, info.ulMaxRwSessionCount) == (0xFFFF, 0xFFFF)
assert info.ulSessionCount == 0 and info.ulRwSessionCount == 0
assert info.hardwareVersion == (0, 1) and info.firmwareVersion == (0, 1)
assert info.utcTime[:14].isdigit() and info.utcTime[14:].strip(" \0") == "", repr(info.utcTime)
assert info.ulTotalPublicMemory + info.ulTotalPrivateMemory > 0

blank = lib.getTokenInfo(2)
assert blank.flags == PyKCS11.CKF_RNG, hex(blank.flags)
assert blank.label.strip() == ""

# A wrong SO PIN on an initialised token is refused and changes nothing.
expect_error(PyKCS11.CKR_PIN_INCORRECT, lib.initToken, 1, "99999999", "Wiped".ljust(32))
assert lib.getTokenInfo(1).label.strip() == "Python Token"

ro = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION)
rw = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
info = lib.getTokenInfo(1)
assert info.ulSessionCount == 2 and info.ulRwSessionCount == 1

expect_error(PyKCS11.CKR_SESSION_READ_ONLY_EXISTS, rw.login, "12345678", PyKCS11.CKU_SO)
rw.login("30571946")
assert rw.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS
assert ro.getSessionInfo().state == PyKCS11.CKS_RO_USER_FUNCTIONS
expect_error(PyKCS11.CKR_USER_ALREADY_LOGGED_IN, rw.login, "30571946")
random = rw.generateRandom(64)
assert len(random) == 64
rw.logout()
assert ro.getSessionInfo().state == PyKCS11.CKS_RO_PUBLIC_SESSION
expect_error(PyKCS11.CKR_USER_NOT_LOGGED_IN, rw.logout)

# A wrong PIN: the tries left in the session's device-error word.
expect_error(PyKCS11.CKR_PIN_INCORRECT, rw.login, "00000000")
assert rw.getSessionInfo().ulDeviceError == 0x80C163C5, hex(rw.getSessionInfo().ulDeviceError)
rw.login("30571946")
rw.logout()

ro.closeSession()
rw.closeSession()

# Initialising the blank token with the right SO PIN makes it usable.
lib.initToken(2, "11223344", "From Python".ljust(32))
info = lib.getTokenInfo(2)
assert info.label.strip() == "From Python"
assert info.flags & PyKCS11.CKF_TOKEN_INITIALIZED
s = lib.openSession(2, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
s.login("30571946")
s.logout()
s.closeSession()

mechs = lib.getMechanismList(1)
assert len(mechs) == 39, len(mechs)
mi = lib.getMechanismInfo(1, "CKM_RSA_PKCS")
assert (mi.ulMinKeySize, mi.ulMaxKeySize) == (1024, 2048)
expect_error(PyKCS11.CKR_MECHANISM_INVALID, lib.getMechanismInfo, 1, "CKM_SHA256")
print("token PyKCS11: ok")
