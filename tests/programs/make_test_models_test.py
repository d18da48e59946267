#!/usr/bin/python3
"""The model maker refuses arguments it cannot make a working model from, with a message and exit
status 2, also under `python3 -O` (which is how ctest runs this). Run: make_test_models_test.py."""
import os
import subprocess
import sys
import tempfile
import unittest

MAKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_test_models.py")


def make(*args):
    return subprocess.run([sys.executable, "-O", MAKER, *args], capture_output=True, text=True,
                          check=False)


class RefusedArguments(unittest.TestCase):
    def test_each_wrong_argument_is_refused_by_name(self):
        cases = [
            (["--reply", ""], "--reply must not be empty"),
            (["--reply", "Hello"], "--reply repeats 'l'"),
            (["--reply", "a\nb"], "--reply has '\\n'"),
            (["--reply", "caf\u00e9"], "--reply has '\u00e9'"),
            (["--layers", "0"], "--layers must be 1 or more"),
            (["--seed", "-1"], "--seed must be 0 or more"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "model.gguf")
            for extra, message in cases:
                with self.subTest(extra=extra):
                    done = make("llama", out, *extra)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertIn("usage:", done.stderr)
                    self.assertFalse(os.path.exists(out), "a model was written")

    def test_a_fitting_reply_makes_the_same_model_each_time(self):
        with tempfile.TemporaryDirectory() as folder:
            first, second = (os.path.join(folder, name) for name in ("a.gguf", "b.gguf"))
            for out in (first, second):
                done = make("llama", out, "--layers", "1", "--reply", "Ok!", "--endless")
                self.assertEqual(done.returncode, 0, done.stderr)
            with open(first, "rb") as a, open(second, "rb") as b:
                data = a.read()
                self.assertEqual(data[:4], b"GGUF")
                self.assertEqual(data, b.read())


if __name__ == "__main__":
    unittest.main()
