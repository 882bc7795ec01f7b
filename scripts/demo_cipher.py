#!/usr/bin/python3
"""Encrypts a file with a triple-DES key made in a session of the module
(C_CreateObject), in parts of 4096 bytes, and decrypts the result again.
Usage: demo_cipher.py MODULE KEY_HEX IV_HEX IN ENCRYPTED DECRYPTED"""
import sys

import PyKCS11

module, key_hex, iv_hex, source, encrypted, decrypted = sys.argv[1:7]


def check(rv):
    if rv != PyKCS11.CKR_OK:
        raise PyKCS11.PyKCS11Error(rv)


def run(session, init, update, final, mech, key, data):
    check(init(session.session, mech.to_native(), key))
    out = bytearray()
    for i in range(0, len(data), 4096):
        part = PyKCS11.ckbytelist(data[i:i + 4096])
        piece = PyKCS11.ckbytelist()
        check(update(session.session, part, piece))  # the length
        check(update(session.session, part, piece))
        out += bytes(piece)
    last = PyKCS11.ckbytelist()
    check(final(session.session, last))
    check(final(session.session, last))
    return bytes(out + bytes(last))


lib = PyKCS11.PyKCS11Lib()
lib.load(module)
session = lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION)
key = session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_DES3),
                            (PyKCS11.CKA_TOKEN, False), (PyKCS11.CKA_VALUE, bytes.fromhex(key_hex))])
mech = PyKCS11.Mechanism(PyKCS11.CKM_DES3_CBC_PAD, bytes.fromhex(iv_hex))
low = session.lib
with open(source, "rb") as f:
    plain = f.read()
cipher = run(session, low.C_EncryptInit, low.C_EncryptUpdate, low.C_EncryptFinal, mech, key, plain)
with open(encrypted, "wb") as f:
    f.write(cipher)
with open(decrypted, "wb") as f:
    f.write(run(session, low.C_DecryptInit, low.C_DecryptUpdate, low.C_DecryptFinal, mech, key, cipher))
print("   %d bytes encrypted to %d and decrypted through the module" % (len(plain), len(cipher)))
session.closeSession()
