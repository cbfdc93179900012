"""The text-message thread of the real term against a GSM modem simulated on a pseudo-terminal:
each stored message runs "sms.scr" with its text and header and is deleted; the script's
replies are sent (also from inside the message's own script), checked before they reach the
modem, and count as sent only when the modem says "OK"."""
import os
import sys
import unittest

from harness import Terminal
import gsmsim
import test_monitor as monitor

# Appended: a test module of that folder must not hide one of this folder by its name.
sys.path.append(os.path.join(os.path.dirname(__file__), "..", "readers"))
import devsim  # noqa: E402

LOG = {"VELT_LOG_LEVEL": "7", "VELT_LOG_FILE": "term.log"}
SCRIPT = """AECHO sms.txt got %SMSTEXT fields %SMSN %SMS0 %SMS1
AECHO sms.txt modem %GSMPHONE %GSMOPERATOR %GSMPOWER
SMS RES %SMSTEXT Grazie
AECHO sms.txt sent %RES
SMS BAD %SMS2 Grazie
AECHO sms.txt quoted %BAD
END
"""


class SmsTest(unittest.TestCase):
    def wait(self, term, done, what, modem, timeout=40):
        self.assertTrue(devsim.wait_until(done, timeout),
                        "%s\nmodem saw: %r\nlog:\n%s" % (what, modem.commands,
                                                           term.read("term.log")))

    def test_messages_run_the_script_are_deleted_and_replies_are_sent(self):
        modem = gsmsim.GsmModem()
        self.addCleanup(modem.close)
        modem.store(3, b"+393331234567", b"+39333000111")
        modem.store(5, b"+393331234567", b"+00999")
        port = monitor.free_port()
        config = ("[SERIAL]\nCOM1=%s\n[READER]\nNREADER=0\n[SMS]\nENABLE=1\nPORT=1\nINTERVAL=200\nQUIET=100\n"
                  "[TELNET]\nPORT=%d\n" % (modem.path, port))
        term = Terminal(env=LOG, files={"config.ini": config, "sms.scr": SCRIPT})
        self.addCleanup(term.close)
        term.start()

        self.wait(term, lambda: modem.deleted == [3, 5], "both messages deleted", modem)
        self.wait(term, lambda: term.read("sms.txt").count("quoted") == 2, "script ran", modem)
        self.assertEqual(term.read("sms.txt").splitlines(), [
            'got +39333000111 fields 5 "REC UNREAD"',
            "modem GM29 I TIM 17",
            "sent 0",
            "quoted 1",
            'got +00999 fields 5 "REC UNREAD"',
            "modem GM29 I TIM 17",
            "sent 1",  # the modem answered "+CMS ERROR"
            "quoted 1",  # a number holding quotes never reaches the modem
        ])
        self.assertEqual(modem.sent, [(b"+39333000111", b"Grazie")])
        # Read and deleted each with its own index, after the storage was chosen (GM29).
        self.assertIn(b'AT+CPMS="SM","SM","SM"', modem.commands)
        for command in (b"AT+CMGR=3", b"AT+CMGD=3", b"AT+CMGR=5", b"AT+CMGD=5"):
            self.assertIn(command, modem.commands)
        self.assertLess(modem.commands.index(b"AT+CMGR=3"), modem.commands.index(b"AT+CMGD=3"))

        # A script on another thread (the monitor's) queues its message for the thread.
        peer = monitor.Peer(port)
        self.addCleanup(peer.close)
        peer.login("system", "pelican")
        peer.read_until(monitor.PROMPT)
        out = peer.command("script SMS R +39111 Ciao").decode(errors="replace")
        self.assertIn("Result 0", out)
        self.wait(term, lambda: (b"+39111", b"Ciao") in modem.sent, "queued send", modem)
        peer.close()

        term.stop_ok()
        self.assertEqual(modem.faults, [])

    def test_a_device_without_gsm_capabilities_is_refused_and_reset(self):
        modem = gsmsim.GsmModem(capabilities=b"+FCLASS")
        self.addCleanup(modem.close)
        modem.store(1, b"+39333", b"never read")
        config = ("[SERIAL]\nCOM1=%s\n[READER]\nNREADER=0\n[SMS]\nENABLE=1\nPORT=1\nINTERVAL=100\nQUIET=50\n"
                  % modem.path)
        term = Terminal(env=LOG, files={"config.ini": config, "sms.scr": SCRIPT})
        self.addCleanup(term.close)
        term.start()
        self.wait(term, lambda: term.read("term.log").count("Reset DTR") >= 2, "reset again",
                  modem)
        log = term.read("term.log")
        self.assertIn("Not a GSM phone", log)
        self.assertIn("Error init", log)
        self.assertNotIn(b'AT+CMGL="ALL"', modem.commands)
        term.stop_ok()
        self.assertEqual(modem.faults, [])


if __name__ == "__main__":
    unittest.main()
