#!/usr/bin/python3
"""PyKCS11 drives the module like an application: library information,
slots, sessions, and token removal and insertion seen through
C_WaitForSlotEvent. Usage: pykcs11_test.py BUILD_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import PyKCS11
from PyKCS11 import LowLevel

BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build"
WORK = tempfile.mkdtemp(prefix="talvo-itest-py-")
os.environ["TALVO_SIM_DIR"] = WORK


def sim(*args):
    subprocess.run([os.path.join(BUILD, "talvo-sim")] + list(args), check=True,
                   stdout=subprocess.DEVNULL)


class ModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sim("create", "1", "--label", "one")
        sim("create", "2", "--label", "two")
        cls.lib = PyKCS11.PyKCS11Lib()
        cls.lib.load(os.path.join(BUILD, "TalvoPkcs.so"))

    def test_info(self):
        info = self.lib.getInfo()
        self.assertEqual(info.manufacturerID.strip(), "Talvo Technology")
        self.assertEqual(info.libraryDescription.strip(), "Talvo PKCS#11 Module")
        self.assertEqual((info.cryptokiVersion[0], info.cryptokiVersion[1]), (2, 1))
        self.assertEqual((info.libraryVersion[0], info.libraryVersion[1]), (1, 0))
        self.assertEqual(info.flags, 0)

    def test_slots_and_sessions(self):
        present = self.lib.getSlotList(tokenPresent=True)
        self.assertEqual(list(present)[:2], [1, 2])
        slot = self.lib.getSlotInfo(1)
        self.assertEqual(slot.slotDescription.strip(), "Talvo slot")
        self.assertEqual(slot.manufacturerID.strip(), "Talvo")
        self.assertTrue(slot.flags & PyKCS11.CKF_TOKEN_PRESENT)

        ro = self.lib.openSession(1)
        rw = self.lib.openSession(1, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        self.assertEqual(ro.getSessionInfo().state, PyKCS11.CKS_RO_PUBLIC_SESSION)
        self.assertEqual(rw.getSessionInfo().state, PyKCS11.CKS_RW_PUBLIC_SESSION)
        rw.closeSession()
        with self.assertRaises(PyKCS11.PyKCS11Error) as ctx:
            rw.getSessionInfo()
        self.assertEqual(ctx.exception.value, PyKCS11.CKR_SESSION_HANDLE_INVALID)
        self.lib.closeAllSessions(1)
        with self.assertRaises(PyKCS11.PyKCS11Error) as ctx:
            ro.getSessionInfo()
        self.assertEqual(ctx.exception.value, PyKCS11.CKR_SESSION_HANDLE_INVALID)
        with self.assertRaises(PyKCS11.PyKCS11Error) as ctx:
            self.lib.getSlotInfo(33)
        self.assertEqual(ctx.exception.value, PyKCS11.CKR_SLOT_ID_INVALID)

    def wait_event(self, block):
        return self.lib.waitForSlotEvent(0 if block else PyKCS11.CKF_DONT_BLOCK)

    def test_removal_and_insertion(self):
        # Take the insertions reported for the tokens present at start.
        while True:
            try:
                self.wait_event(False)
            except PyKCS11.PyKCS11Error as e:
                self.assertEqual(e.value, PyKCS11.CKR_NO_EVENT)
                break
        s1 = self.lib.openSession(1)
        s2 = self.lib.openSession(2)
        sim("remove", "1")
        self.assertEqual(self.wait_event(True), 1)
        with self.assertRaises(PyKCS11.PyKCS11Error) as ctx:
            s1.getSessionInfo()
        self.assertEqual(ctx.exception.value, PyKCS11.CKR_SESSION_HANDLE_INVALID)
        s2.getSessionInfo()  # another slot's session lives on
        self.assertFalse(self.lib.getSlotInfo(1).flags & PyKCS11.CKF_TOKEN_PRESENT)
        sim("insert", "1")
        self.assertEqual(self.wait_event(True), 1)
        self.assertTrue(self.lib.getSlotInfo(1).flags & PyKCS11.CKF_TOKEN_PRESENT)
        s2.closeSession()

    def test_threads_open_and_close(self):
        errors = []

        def work():
            try:
                for _ in range(50):
                    s = self.lib.openSession(2)
                    s.getSessionInfo()
                    s.closeSession()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
