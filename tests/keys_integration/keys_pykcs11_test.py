#!/usr/bin/python3
"""PyKCS11 against the built module: a triple-DES key made with
C_CreateObject encrypts and decrypts as openssl does (ECB, CBC and CBC_PAD,
one-shot and in parts), RSA encryption in the module decrypts on the token,
generated keys wrap and unwrap (DES3 under DES3, a secret key under RSA),
and an RSA pair is generated on the token.
Usage: keys_pykcs11_test.py BUILD_DIR"""
import os
import subprocess
import sys
import tempfile

import PyKCS11

build = os.path.abspath(sys.argv[1])
module = os.path.join(build, "TalvoPkcs.so")
PIN = "30571946"
KEY = bytes.fromhex("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567")
IV = bytes.fromhex("1234567890ABCDEF")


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


def openssl(cipher, data, decrypt=False, pad=True, iv=IV):
    args = ["openssl", "enc", "-" + cipher, "-K", KEY.hex()]
    if iv is not None:
        args += ["-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    if not pad:
        args.append("-nopad")
    return subprocess.run(args, input=data, check=True, stdout=subprocess.PIPE).stdout


def in_parts(session, init, update, final, mech, key, data, step):
    """Init, updates of `step` bytes (each after a length query) and a final."""
    low = session.lib
    check(init(session.session, mech.to_native(), key))
    out = b""
    for i in range(0, len(data), step):
        piece = PyKCS11.ckbytelist()
        part = PyKCS11.ckbytelist(data[i:i + step])
        check(update(session.session, part, piece))  # the length
        check(update(session.session, part, piece))
        out += bytes(piece)
    last = PyKCS11.ckbytelist()
    check(final(session.session, last))  # a padded mode reports a block
    check(final(session.session, last))
    return out + bytes(last)


def des3(session):
    key = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                                (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES3), (PyKCS11.CKA_TOKEN, False),
                                (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_DECRYPT, True),
                                (PyKCS11.CKA_VALUE, KEY)])
    message = os.urandom(1000)
    blocks = message[:992]
    cases = ((PyKCS11.CKM_DES3_ECB, None, "des-ede3", False, blocks),
             (PyKCS11.CKM_DES3_CBC, IV, "des-ede3-cbc", False, blocks),
             (PyKCS11.CKM_DES3_CBC_PAD, IV, "des-ede3-cbc", True, message))
    for mech_type, iv, name, pad, data in cases:
        mech = PyKCS11.Mechanism(mech_type, iv)
        expected = openssl(name, data, pad=pad, iv=iv)
        got = bytes(session.encrypt(key, data, mech))
        assert got == expected, name
        assert bytes(session.decrypt(key, expected, mech)) == data, name
        if pad:
            low = session.lib
            parts = in_parts(session, low.C_EncryptInit, low.C_EncryptUpdate, low.C_EncryptFinal, mech, key,
                             data, 333)
            assert parts == expected, name
            back = in_parts(session, low.C_DecryptInit, low.C_DecryptUpdate, low.C_DecryptFinal, mech, key,
                            expected, 100)
            assert back == data, name
    # Not whole blocks without padding; a corrupt padding.
    expect_error(PyKCS11.CKR_DATA_LEN_RANGE, session.encrypt, key, message[:10],
                 PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB))
    # (A last byte 0 is no padding, whatever the rest.)
    corrupt = openssl("des-ede3-cbc", blocks[:15] + b"\x00", pad=False)
    expect_error(PyKCS11.CKR_DATA_LEN_RANGE, session.decrypt, key, corrupt,
                 PyKCS11.Mechanism(PyKCS11.CKM_DES3_CBC_PAD, IV))
    return key


def wrapping(session, wrapping_key, pub, priv):
    # A generated DES3 key under DES3 ECB and CBC_PAD, unwrapped again.
    gen = session.generateKey([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_TOKEN, False),
                               (PyKCS11.CKA_LABEL, "generated")],
                              PyKCS11.Mechanism(PyKCS11.CKM_DES3_KEY_GEN))
    assert session.getAttributeValue(gen, [PyKCS11.CKA_KEY_TYPE])[0] == PyKCS11.CKK_DES3
    assert session.getAttributeValue(gen, [PyKCS11.CKA_LOCAL])[0]
    data = os.urandom(64)
    reference = bytes(session.encrypt(gen, data, PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB)))
    template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES3),
                (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_ENCRYPT, True)]
    for mech, length in ((PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB), 24),
                         (PyKCS11.Mechanism(PyKCS11.CKM_DES3_CBC_PAD, IV), 32)):
        wrapped = bytes(session.wrapKey(wrapping_key, gen, mech))
        assert len(wrapped) == length
        copy = session.unwrapKey(wrapping_key, wrapped, template, mech)
        assert bytes(session.encrypt(copy, data, PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB))) == reference
        assert not session.getAttributeValue(copy, [PyKCS11.CKA_LOCAL])[0]
    # The wrapped value is openssl's encryption of the key's value.
    wrapped = bytes(session.wrapKey(wrapping_key, gen, PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB)))
    value = openssl("des-ede3", wrapped, decrypt=True, pad=False, iv=None)
    assert openssl_ecb_with(value, data) == reference

    # A generic secret under RSA: wrapped with the public key in the module,
    # unwrapped with the private key on the token.
    secret = session.generateKey([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_TOKEN, False),
                                  (PyKCS11.CKA_VALUE_LEN, 32)],
                                 PyKCS11.Mechanism(PyKCS11.CKM_GENERIC_SECRET_KEY_GEN))
    rsa_wrapped = bytes(session.wrapKey(pub, secret, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
    assert len(rsa_wrapped) == 256
    copy = session.unwrapKey(priv, rsa_wrapped, [(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
                                                 (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_GENERIC_SECRET),
                                                 (PyKCS11.CKA_TOKEN, False)],
                             PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))
    assert session.getAttributeValue(copy, [PyKCS11.CKA_VALUE_LEN])[0] == 32
    a = bytes(session.wrapKey(wrapping_key, secret, PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB)))
    b = bytes(session.wrapKey(wrapping_key, copy, PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB)))
    assert a == b

    # Refusals: a generated private key is not extractable; a data class is
    # not made from wrapped bytes.
    expect_error(PyKCS11.CKR_KEY_NOT_WRAPPABLE, session.wrapKey, wrapping_key, priv,
                 PyKCS11.Mechanism(PyKCS11.CKM_DES3_CBC_PAD, IV))
    expect_error(PyKCS11.CKR_TEMPLATE_INCONSISTENT, session.unwrapKey, wrapping_key, wrapped,
                 [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES3)],
                 PyKCS11.Mechanism(PyKCS11.CKM_DES3_ECB))


def openssl_ecb_with(value, data):
    return subprocess.run(["openssl", "enc", "-des-ede3", "-K", value.hex(), "-nopad"], input=data, check=True,
                          stdout=subprocess.PIPE).stdout


def rsa_pair(session):
    pub, priv = session.generateKeyPair(
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
         (PyKCS11.CKA_MODULUS_BITS, 2048), (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1)),
         (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_WRAP, True),
         (PyKCS11.CKA_LABEL, "pyRSAKey2")],
        [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_SIGN, True),
         (PyKCS11.CKA_UNWRAP, True)])
    assert session.getAttributeValue(priv, [PyKCS11.CKA_LABEL])[0] == "pyRSAKey2"
    assert session.getAttributeValue(pub, [PyKCS11.CKA_TOKEN])[0]
    assert session.getAttributeValue(priv, [PyKCS11.CKA_PRIVATE])[0]
    modulus = bytes(session.getAttributeValue(pub, [PyKCS11.CKA_MODULUS])[0])
    assert len(modulus) == 256
    # Encrypted in the module, decrypted on the token.
    message = b"a secret for the generated key"
    cipher = bytes(session.encrypt(pub, message, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
    assert bytes(session.decrypt(priv, cipher, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))) == message
    signature = bytes(session.sign(priv, message, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS)))
    assert session.verify(pub, message, signature, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))
    return pub, priv


def main():
    with tempfile.TemporaryDirectory(prefix="talvo-keys-py-") as work:
        os.environ["TALVO_SIM_DIR"] = os.path.join(work, "sim")
        subprocess.run([os.path.join(build, "talvo-sim"), "create", "1", "--serial", "PK000001", "--label",
                        "PyKeys"], check=True, stdout=subprocess.DEVNULL)
        lib = PyKCS11.PyKCS11Lib()
        lib.load(module)
        session = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        key = des3(session)
        session.login(PIN)
        pub, priv = rsa_pair(session)
        wrapping(session, key, pub, priv)
        session.logout()
        session.closeSession()
    print("keys pykcs11: ok")


main()
