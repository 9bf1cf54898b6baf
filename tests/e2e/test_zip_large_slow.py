"""A "?zip" download past 4 GiB: Zip64 fields, checked on the archive curl saved.

Slow (about 4.5 GB go over loopback and onto disk): runs only with LOPAK_SLOW_TESTS=1.
"""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

from lopak_e2e import ServerTestCase

BIG_SIZE = 4608 * 1024 * 1024  # 4.5 GiB
CRC_OF_ABC = 0x352441C2


def crc_of_zeros(size):
    block = bytes(1 << 20)
    crc = 0
    for _ in range(size // len(block)):
        crc = zlib.crc32(block, crc)
    return zlib.crc32(bytes(size % len(block)), crc)


@unittest.skipUnless(os.environ.get("LOPAK_SLOW_TESTS") == "1",
                     "slow: set LOPAK_SLOW_TESTS=1 to zip a 4.5 GiB file")
@unittest.skipUnless(shutil.which("curl"), "curl is not installed")
class LargeZipTest(ServerTestCase):
    @classmethod
    def populate(cls, root):
        # Sparse: takes no disk space and reads as zeros.
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.truncate(BIG_SIZE)
        os.chmod(os.path.join(root, "big.bin"), 0o644)
        os.makedirs(os.path.join(root, "sub"))
        with open(os.path.join(root, "sub", "small.txt"), "wb") as f:
            f.write(b"abc")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.out = tempfile.mkdtemp(prefix="lopak-zip-large-")
        cls.zip_path = os.path.join(cls.out, "large.zip")
        result = subprocess.run(["curl", "-sS", "-o", cls.zip_path, cls.server.url("/?zip")],
                                capture_output=True, timeout=1800)
        cls.curl_rc, cls.curl_err = result.returncode, result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)
        super().tearDownClass()

    def read_at(self, offset, size):
        with open(self.zip_path, "rb") as f:
            f.seek(offset)
            return f.read(size)

    def test_archive_carries_zip64_fields_where_sizes_pass_4_gib(self):
        self.assertEqual(self.curl_rc, 0, self.curl_err)
        total = os.path.getsize(self.zip_path)
        small_offset = 30 + 7 + BIG_SIZE + 24
        big_crc = crc_of_zeros(BIG_SIZE)

        # Local header of big.bin without Zip64 fields, then a descriptor with 8-byte sizes.
        local = self.read_at(0, 30)
        signature, version, flags, _, _, _, crc, csize, usize, name_length, extra_length = (
            struct.unpack("<IHHHHHIIIHH", local))
        self.assertEqual((signature, version, flags), (0x04034B50, 20, 0x0008))
        self.assertEqual((crc, csize, usize, name_length, extra_length), (0, 0, 0, 7, 0))
        descriptor = self.read_at(30 + 7 + BIG_SIZE, 24)
        self.assertEqual(struct.unpack("<IIQQ", descriptor),
                         (0x08074B50, big_crc, BIG_SIZE, BIG_SIZE))

        # End records: Zip64 end record, locator, classic end record with all-ones fields.
        tail = self.read_at(total - 98, 98)
        zip64_end = struct.unpack("<IQHHIIQQQQ", tail[:56])
        locator = struct.unpack("<IIQI", tail[56:76])
        end = struct.unpack("<IHHHHIIH", tail[76:])
        directory_offset = small_offset + 30 + 13 + 3 + 16
        directory_size = (46 + 7 + 20) + (46 + 13 + 12)
        self.assertEqual(zip64_end, (0x06064B50, 44, 45, 45, 0, 0, 2, 2, directory_size,
                                     directory_offset))
        self.assertEqual(locator, (0x07064B50, 0, directory_offset + directory_size, 1))
        self.assertEqual(end, (0x06054B50, 0, 0, 2, 2, directory_size, 0xFFFFFFFF, 0))

        # Central headers: big.bin's sizes and sub/small.txt's offset in the Zip64 extra field.
        directory = self.read_at(directory_offset, directory_size)
        big = struct.unpack("<IHHHHHHIIIHHHHHII", directory[:46])
        self.assertEqual(big[0:4], (0x02014B50, 0x032D, 45, 0x0008))
        self.assertEqual(big[7:11], (big_crc, 0xFFFFFFFF, 0xFFFFFFFF, 7))
        self.assertEqual((big[4], big[11]), (0, 20))
        self.assertEqual(big[15:17], (0o100644 << 16, 0))
        self.assertEqual(directory[46:53], b"big.bin")
        self.assertEqual(struct.unpack("<HHQQ", directory[53:73]), (1, 16, BIG_SIZE, BIG_SIZE))
        small = struct.unpack("<IHHHHHHIIIHHHHHII", directory[73:119])
        self.assertEqual(small[0:4], (0x02014B50, 0x032D, 45, 0x0008))
        self.assertEqual(small[7:12], (CRC_OF_ABC, 3, 3, 13, 12))
        self.assertEqual(small[16], 0xFFFFFFFF)
        self.assertEqual(directory[119:132], b"sub/small.txt")
        self.assertEqual(struct.unpack("<HHQ", directory[132:144]), (1, 8, small_offset))

        with zipfile.ZipFile(self.zip_path) as z:
            info = {i.filename: i for i in z.infolist()}
            self.assertEqual(list(info), ["big.bin", "sub/small.txt"])
            self.assertEqual((info["big.bin"].file_size, info["big.bin"].compress_size),
                             (BIG_SIZE, BIG_SIZE))
            self.assertEqual(info["big.bin"].CRC, big_crc)
            self.assertEqual(info["sub/small.txt"].header_offset, small_offset)
            self.assertEqual(z.read("sub/small.txt"), b"abc")

    def test_7z_lists_the_large_entry(self):
        if not shutil.which("7z"):
            self.skipTest("7z is not installed (CI installs p7zip-full)")
        self.assertEqual(self.curl_rc, 0, self.curl_err)
        result = subprocess.run(["7z", "l", self.zip_path], capture_output=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        listing = result.stdout.decode()
        self.assertIn("big.bin", listing)
        self.assertIn(str(BIG_SIZE), listing)
        self.assertIn("sub/small.txt", listing)


if __name__ == "__main__":
    unittest.main()
