"""scripts/registers.py --check compares the MSSTC_1_FAULT_ defines of motor.h
with the fault list of the register map: each kind of disagreement is named.

Usage: registers_test.py"""

import pathlib
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))

import registers  # noqa: E402


class MotorHAgainstTheFaultList(unittest.TestCase):
    def test_every_disagreement_is_named(self):
        regs = registers.load()
        motor_h = (ROOT / "Core/Inc/motor.h").read_text(encoding="utf-8")
        self.assertEqual(registers.motor_h_mismatches(regs, motor_h), [])
        cases = [
            # (what, motor.h text changed from, to, the complaint)
            ("another code", "FAULT_NO_SPEED 5U", "FAULT_NO_SPEED 9U",
             "MSSTC_1_FAULT_NO_SPEED is 9, the fault list's no-speed 5"),
            ("a define missing", "#define MSSTC_1_FAULT_DRIVER_OFF 7U\n", "",
             "the fault list's 7 has no MSSTC_1_FAULT_DRIVER_OFF"),
            ("a define the list lacks", "#define MSSTC_1_FAULT_GAVE_UP 1U\n",
             "#define MSSTC_1_FAULT_GAVE_UP 1U\n#define MSSTC_1_FAULT_OVERHEAT 8U\n",
             "MSSTC_1_FAULT_OVERHEAT (8) is not in the fault list"),
        ]
        for what, old, new, complaint in cases:
            with self.subTest(what):
                self.assertIn(old, motor_h)
                changed = motor_h.replace(old, new)
                self.assertEqual(registers.motor_h_mismatches(regs, changed), [complaint])


if __name__ == "__main__":
    unittest.main()
