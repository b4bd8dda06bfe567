"""The Python module on the C interface, against a generated mailsim world."""
import os
import re
import socket
import subprocess
import time
import unittest

import orblib

MAILSIM = os.environ["MAILSIM"]
WORLD = ["--generate", "4", "--mailboxes", "3", "--seed", "7"]


class World:
    """mailsim on free loopback ports; stopped by close()."""

    def __init__(self, *extra):
        self.process = subprocess.Popen(
            [MAILSIM, *WORLD, "--dns", "127.0.0.1:0", "--smtp-port", "0", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        found = re.search(r"dns=(\S+) smtp-port=(\d+)", line)
        if not found:
            self.close()
            raise RuntimeError(f"mailsim said: {line!r}")
        self.dns, self.smtp_port = found.group(1), int(found.group(2))

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def sample(count):
    out = subprocess.run([MAILSIM, *WORLD, "--sample", str(count)], capture_output=True,
                         text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


class ModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = World()
        orblib.set_default_smtp_port(cls.world.smtp_port)
        cls.options = {"primary_dns": cls.world.dns, "secondary_dns": "", "use_cache": False,
                       "timeout_ms": 20000}

    @classmethod
    def tearDownClass(cls):
        cls.world.close()

    def test_results_match_the_world(self):
        cases = sample(12)
        names = {"Exist": "exists", "NotExistDns": "not_exist_dns",
                 "NotExistSmtp": "not_exist_smtp", "Unknown": "unknown"}
        with orblib.Verifier() as verifier:
            results = verifier.check_all([address for address, _ in cases], **self.options)
        self.assertEqual(len(results), len(cases))
        for (address, verdict), result in zip(cases, results):
            with self.subTest(address=address):
                self.assertEqual(result.address, address)
                self.assertEqual(result.code_name, names[verdict], result.comment)
                self.assertIsInstance(result.log, str)
                if verdict in ("Exist", "NotExistSmtp"):
                    self.assertTrue(result.exchanger)
                    self.assertTrue(result.reply[:1] in ("2", "5"), result.reply)

    def test_quality_flags(self):
        with orblib.Verifier() as verifier:
            result = verifier.check("Info+x@mailinator.com", **self.options)
            plain = verifier.check("no address here")
        self.assertTrue(result.disposable)
        self.assertTrue(result.role)
        self.assertFalse(result.free_provider)
        self.assertEqual(result.suggestion, "")
        self.assertFalse(plain.disposable or plain.role or plain.free_provider)

    def test_bad_syntax_needs_no_network(self):
        with orblib.Verifier() as verifier:
            result = verifier.check("no address here")
        self.assertEqual(result.code, orblib.BAD_SYNTAX)
        self.assertEqual(result.address, "")
        self.assertTrue(result.comment)

    def test_unknown_options_and_values_are_refused(self):
        with orblib.Verifier() as verifier:
            with self.assertRaises(orblib.Error) as caught:
                verifier.submit("a@b.test", no_such_option=1)
            self.assertEqual(caught.exception.status, -3)
            with self.assertRaises(orblib.Error):
                verifier.submit("a@b.test", group_size=0)
            self.assertEqual(verifier.pending(), 0)

    def test_stop_and_timeout_need_no_polling(self):
        # A DNS server that never answers.
        quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(quiet.close)
        quiet.bind(("127.0.0.1", 0))
        silent = {"primary_dns": "127.0.0.1:%d" % quiet.getsockname()[1], "secondary_dns": "",
                  "use_cache": False}
        with orblib.Verifier() as verifier:
            first = verifier.submit("one@silent.test", **silent)
            self.assertTrue(verifier.stop(first))
            stopped = verifier.wait(first, timeout_ms=10000)
            self.assertTrue(stopped.stopped)
            self.assertFalse(verifier.stop(first))
            start = time.monotonic()
            timed = verifier.check("two@silent.test", timeout_ms=300, **silent)
            took = time.monotonic() - start
            self.assertTrue(timed.timed_out)
            self.assertEqual(timed.reason, "check_timeout")
            self.assertGreaterEqual(took, 0.3)
            self.assertLess(took, 10)
            self.assertIsNone(verifier.next_result(timeout_ms=0))

    def test_next_result_hands_out_every_check_once(self):
        cases = sample(5)
        with orblib.Verifier(max_parallel=2) as verifier:
            ids = verifier.submit_all([address for address, _ in cases], **self.options)
            seen = []
            while (result := verifier.next_result(timeout_ms=20000)) is not None:
                seen.append(result.id)
            self.assertEqual(sorted(seen), sorted(ids))
            self.assertEqual(verifier.pending(), 0)


if __name__ == "__main__":
    unittest.main()
