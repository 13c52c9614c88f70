#!/usr/bin/env python3
"""The daemon as built for the module: a 32-bit big-endian MIPS32r2 executable, linked
statically (no program interpreter, no dynamic section), for the soft-float ABI, and without a
single floating-point unit instruction (a module without an FPU would trap on one).

Environment: TESSALINE_DAEMON (the binary)."""

import os
import struct
import unittest

DAEMON = os.environ["TESSALINE_DAEMON"]

EM_MIPS = 8
EF_MIPS_ARCH = 0xF0000000
EF_MIPS_ARCH_32R2 = 0x70000000
EF_MIPS_ABI = 0x0000F000
EF_MIPS_ABI_O32 = 0x00001000
PT_INTERP, PT_DYNAMIC = 3, 2
SHF_EXECINSTR = 0x4
FP_ABI_SOFT = 3  # .MIPS.abiflags fp_abi value of the soft-float ABI

# Major opcodes of the floating-point unit: COP1, COP1X and the FPU loads and stores
# (lwc1, ldc1, swc1, sdc1).
FPU_MAJOR_OPCODES = {0x11, 0x13, 0x31, 0x35, 0x39, 0x3D}


def is_fpu_instruction(word):
    return (word >> 26) in FPU_MAJOR_OPCODES


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        self.ident = d[:16]
        (self.type, self.machine, _, _, phoff, shoff, self.flags, _, phentsize, phnum,
         shentsize, shnum, shstrndx) = struct.unpack_from(">HHIIIIIHHHHHH", d, 16)
        self.segments = [struct.unpack_from(">8I", d, phoff + i * phentsize)
                         for i in range(phnum)]
        raw = [struct.unpack_from(">10I", d, shoff + i * shentsize) for i in range(shnum)]
        names = raw[shstrndx]
        self.sections = {}
        for s in raw:
            start = names[4] + s[0]
            name = d[start:d.index(b"\0", start)].decode()
            self.sections[name] = {"type": s[1], "flags": s[2], "offset": s[4], "size": s[5]}

    def section_bytes(self, name):
        s = self.sections[name]
        return self.data[s["offset"]:s["offset"] + s["size"]]


class ModuleBinary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.elf = Elf(DAEMON)

    def test_big_endian_mips32r2_o32(self):
        self.assertEqual(self.elf.ident[:4], b"\x7fELF")
        self.assertEqual(self.elf.ident[4], 1, "32-bit")
        self.assertEqual(self.elf.ident[5], 2, "big-endian")
        self.assertEqual(self.elf.machine, EM_MIPS)
        self.assertEqual(self.elf.flags & EF_MIPS_ARCH, EF_MIPS_ARCH_32R2)
        self.assertEqual(self.elf.flags & EF_MIPS_ABI, EF_MIPS_ABI_O32)

    def test_static(self):
        kinds = {seg[0] for seg in self.elf.segments}
        self.assertNotIn(PT_INTERP, kinds, "needs a program interpreter")
        self.assertNotIn(PT_DYNAMIC, kinds, "has a dynamic section")

    def test_soft_float_abi(self):
        abiflags = self.elf.section_bytes(".MIPS.abiflags")
        (_, isa_level, isa_rev, _, cpr1_size, _, fp_abi) = struct.unpack_from(">HBBBBBB",
                                                                               abiflags)
        self.assertEqual((isa_level, isa_rev), (32, 2))
        self.assertEqual(fp_abi, FP_ABI_SOFT)
        self.assertEqual(cpr1_size, 0, "uses floating-point registers")

    def test_classifier_knows_fpu_instructions(self):
        fpu = {0x46020800: "add.s $f0,$f1,$f2", 0x44812000: "mtc1 $1,$f4",
               0xC4200004: "lwc1 $f0,4($1)", 0xF4200008: "sdc1 $f0,8($1)",
               0x4C000001: "ldxc1 (COP1X)"}
        other = {0x00221821: "addu $3,$1,$2", 0x8C220004: "lw $2,4($1)",
                 0x0C100000: "jal", 0x03E00008: "jr $ra", 0x7C0418A0: "seb (mips32r2)",
                 0x40026000: "mfc0 $2,$12"}
        for word, text in fpu.items():
            self.assertTrue(is_fpu_instruction(word), text)
        for word, text in other.items():
            self.assertFalse(is_fpu_instruction(word), text)

    def test_no_fpu_instruction_in_any_code_section(self):
        code = [n for n, s in self.elf.sections.items()
                if s["flags"] & SHF_EXECINSTR and s["type"] == 1]
        self.assertIn(".text", code)
        words = 0
        for name in code:
            data = self.elf.section_bytes(name)
            for offset in range(0, len(data) - 3, 4):
                word = struct.unpack_from(">I", data, offset)[0]
                words += 1
                self.assertFalse(is_fpu_instruction(word),
                                 f"FPU instruction {word:#010x} in {name}+{offset:#x}")
        self.assertGreater(words, 10000)


if __name__ == "__main__":
    unittest.main()
