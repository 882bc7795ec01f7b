#!/usr/bin/python3
"""PyKCS11 against the built module: digests one-shot and in parts, HMAC
sign and verify (the general-length form with its parameter as the native
CK_ULONG a client passes), multi-part RSA signing with a key on the token
(written there with pkcs11-tool) checked by openssl, and verify-recover
through the module's export (this PyKCS11 has no wrapper for it).
Usage: sign_pykcs11_test.py BUILD_DIR PKCS11_TOOL"""
import ctypes
import hashlib
import hmac
import os
import struct
import subprocess
import sys
import tempfile

import PyKCS11

build = os.path.abspath(sys.argv[1])
tool = sys.argv[2]
module = os.path.join(build, "TalvoPkcs.so")
PIN = "30571946"


def expect_error(code, fn, *args):
    try:
        fn(*args)
    except PyKCS11.PyKCS11Error as e:
        assert e.value == code, "expected %s, got %s" % (PyKCS11.CKR[code], e)
        return
    raise AssertionError("expected %s, call succeeded" % PyKCS11.CKR[code])


def check(rv):
    if rv != PyKCS11.CKR_OK:
        raise PyKCS11.PyKCS11Error(rv)


class VerifyRecover:
    """C_VerifyRecoverInit and C_VerifyRecover through the module's exports."""

    class Mechanism(ctypes.Structure):
        _fields_ = [("mechanism", ctypes.c_ulong), ("pParameter", ctypes.c_void_p),
                    ("ulParameterLen", ctypes.c_ulong)]

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.C_VerifyRecoverInit.argtypes = [ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong]
        self.lib.C_VerifyRecoverInit.restype = ctypes.c_ulong
        self.lib.C_VerifyRecover.argtypes = [ctypes.c_ulong, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p,
                                             ctypes.POINTER(ctypes.c_ulong)]
        self.lib.C_VerifyRecover.restype = ctypes.c_ulong

    def __call__(self, session, key, signature):
        m = self.Mechanism(PyKCS11.CKM_RSA_PKCS, None, 0)
        check(self.lib.C_VerifyRecoverInit(session.session.value(), ctypes.byref(m), key.value()))
        length = ctypes.c_ulong(0)
        check(self.lib.C_VerifyRecover(session.session.value(), signature, len(signature), None,
                                       ctypes.byref(length)))
        out = ctypes.create_string_buffer(length.value)
        check(self.lib.C_VerifyRecover(session.session.value(), signature, len(signature), out,
                                       ctypes.byref(length)))
        return out.raw[:length.value]


def digests(session):
    message = b"The quick brown fox jumps over the lazy dog" * 50
    for mech, ref in ((PyKCS11.CKM_SHA_1, hashlib.sha1), (PyKCS11.CKM_MD5, hashlib.md5)):
        whole = bytes(session.digest(message, PyKCS11.Mechanism(mech)))
        assert whole == ref(message).digest(), (mech, whole.hex())
        d = session.digestSession(PyKCS11.Mechanism(mech))
        for i in range(0, len(message), 333):
            d.update(message[i:i + 333])
        assert bytes(d.final()) == whole
    # No digest for an HMAC mechanism.
    expect_error(PyKCS11.CKR_MECHANISM_INVALID, session.digest, b"x", PyKCS11.Mechanism(PyKCS11.CKM_SHA_1_HMAC))


def hmacs(session):
    key_bytes = bytes(range(1, 33))
    key = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                                (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_GENERIC_SECRET),
                                (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_SIGN, True),
                                (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_VALUE, key_bytes)])
    data = b"authenticated by a MAC"
    for mech, md in ((PyKCS11.CKM_SHA_1_HMAC, hashlib.sha1), (PyKCS11.CKM_MD5_HMAC, hashlib.md5)):
        mac = bytes(session.sign(key, data, PyKCS11.Mechanism(mech)))
        assert mac == hmac.new(key_bytes, data, md).digest(), mech
        assert session.verify(key, data, mac, PyKCS11.Mechanism(mech))
        assert not session.verify(key, data + b"!", mac, PyKCS11.Mechanism(mech))
    # The general-length form's parameter is a native CK_ULONG.
    general = PyKCS11.Mechanism(PyKCS11.CKM_SHA_1_HMAC_GENERAL, struct.pack("=Q", 12))
    mac = bytes(session.sign(key, data, general))
    assert mac == hmac.new(key_bytes, data, hashlib.sha1).digest()[:12], mac.hex()
    assert session.verify(key, data, mac, general)
    # A length that has no 32-bit form, and a parameter of the wrong size.
    expect_error(PyKCS11.CKR_MECHANISM_PARAM_INVALID, session.sign, key, data,
                 PyKCS11.Mechanism(PyKCS11.CKM_SHA_1_HMAC_GENERAL, struct.pack("=Q", 1 << 33)))
    expect_error(PyKCS11.CKR_MECHANISM_PARAM_INVALID, session.sign, key, data,
                 PyKCS11.Mechanism(PyKCS11.CKM_SHA_1_HMAC_GENERAL, struct.pack("=L", 12)))
    session.destroyObject(key)


def rsa(session, work, pub_pem):
    priv = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, "pyRSAKey1")])
    pub = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_LABEL, "pyRSAKey1")])
    assert len(priv) == 1 and len(pub) == 1, (priv, pub)
    priv, pub = priv[0], pub[0]
    message = os.urandom(3000)
    m = PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS)
    low = session.lib
    check(low.C_SignInit(session.session, m.to_native(), priv))
    for i in range(0, len(message), 700):
        check(low.C_SignUpdate(session.session, PyKCS11.ckbytelist(message[i:i + 700])))
    signature = PyKCS11.ckbytelist()
    check(low.C_SignFinal(session.session, signature))  # the length
    check(low.C_SignFinal(session.session, signature))
    signature = bytes(signature)
    with open(os.path.join(work, "msg"), "wb") as f:
        f.write(message)
    with open(os.path.join(work, "sig"), "wb") as f:
        f.write(signature)
    subprocess.run(["openssl", "dgst", "-sha1", "-verify", pub_pem, "-signature", os.path.join(work, "sig"),
                    os.path.join(work, "msg")], check=True, stdout=subprocess.DEVNULL)
    assert bytes(session.sign(priv, message, m)) == signature  # one-shot: the same
    assert session.verify(pub, message, signature, m)

    # Verify-recover of a CKM_RSA_PKCS signature gives the data back.
    data = os.urandom(20)
    raw = bytes(session.sign(priv, data, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
    assert VerifyRecover(module)(session, pub, raw) == data


def main():
    with tempfile.TemporaryDirectory(prefix="talvo-sign-py-") as work:
        os.environ["TALVO_SIM_DIR"] = os.path.join(work, "sim")
        subprocess.run([os.path.join(build, "talvo-sim"), "create", "1", "--serial", "PS000001", "--label",
                        "PySign"], check=True, stdout=subprocess.DEVNULL)
        key = os.path.join(work, "key.pem")
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, stderr=subprocess.DEVNULL)
        for args in (["-outform", "DER", "-out", os.path.join(work, "key.der")],
                     ["-pubout", "-outform", "DER", "-out", os.path.join(work, "pub.der")],
                     ["-pubout", "-out", os.path.join(work, "pub.pem")]):
            subprocess.run(["openssl", "rsa", "-in", key] + args, check=True, stderr=subprocess.DEVNULL)
        for kind, path in (("pubkey", "pub.der"), ("privkey", "key.der")):
            subprocess.run([tool, "--module", module, "--slot", "1", "--login", "--pin", PIN, "--write-object",
                            os.path.join(work, path), "--type", kind, "--label", "pyRSAKey1", "--id", "01"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        lib = PyKCS11.PyKCS11Lib()
        lib.load(module)
        session = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        digests(session)
        hmacs(session)
        session.login(PIN)
        rsa(session, work, os.path.join(work, "pub.pem"))
        session.logout()
        session.closeSession()
    print("sign pykcs11: ok")


main()
