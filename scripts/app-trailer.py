#!/usr/bin/env python3
"""The pair's application image and the first flashing of the pair.

  app-trailer.py APP.bin OUT.bin
      OUT.bin: the application image as linked for 0x08006000, followed by its
      16-byte trailer (magic, length, CRC-32, version; little-endian), which
      the bootloader expects in the last 16 bytes of flash. The version is
      the image's word at 0x1C (the vector table's first reserved slot).
  app-trailer.py --pair BOOT.bin APP_WITH_TRAILER.bin OUT.hex
      OUT.hex: the bootloader at 0x08000000, the application at 0x08006000
      and its trailer at 0x0800FFF0, for a first flashing with an ST-LINK.
"""
import struct
import sys
import zlib

FLASH = 0x08000000
APP = 0x08006000
END = 0x08010000
TRAILER = END - 16
MAGIC = 0x4B4C4556
IMAGE_MAX = TRAILER - APP
BOOT_MAX = APP - FLASH
VERSION_OFFSET = 0x1C


def fail(text):
    sys.exit(f"app-trailer: {text}")


def with_trailer(image):
    if not 8 <= len(image) <= IMAGE_MAX:
        fail(f"the application is {len(image)} bytes; it must fit {IMAGE_MAX} bytes at 0x{APP:08X}")
    version = struct.unpack_from("<I", image, VERSION_OFFSET)[0]
    crc = zlib.crc32(image) & 0xFFFFFFFF
    return image + struct.pack("<IIII", MAGIC, len(image), crc, version)


def split(app):
    """The image and its trailer from an application file, checked."""
    if len(app) < 24:
        fail("the application file is too short to hold an image and its trailer")
    image, trailer = app[:-16], app[-16:]
    magic, length, crc, _ = struct.unpack("<IIII", trailer)
    if magic != MAGIC or length != len(image) or crc != zlib.crc32(image) & 0xFFFFFFFF:
        fail("the application file's trailer does not match its image")
    return image, trailer


def hex_records(address, data):
    """Intel HEX data records of 16 bytes, with the upper address records."""
    upper = None
    for i in range(0, len(data), 16):
        a = address + i
        if a >> 16 != upper:
            upper = a >> 16
            yield record(0, 4, struct.pack(">H", upper))
        yield record(a & 0xFFFF, 0, data[i:i + 16])


def record(offset, kind, payload):
    body = struct.pack(">BHB", len(payload), offset, kind) + payload
    return ":" + body.hex().upper() + f"{(-sum(body)) & 0xFF:02X}"


def main(argv):
    if len(argv) == 2 and argv[0] != "--pair":
        image = open(argv[0], "rb").read()
        open(argv[1], "wb").write(with_trailer(image))
        return
    if len(argv) == 4 and argv[0] == "--pair":
        boot = open(argv[1], "rb").read()
        if len(boot) > BOOT_MAX:
            fail(f"the bootloader is {len(boot)} bytes; it must end below 0x{APP:08X}")
        image, trailer = split(open(argv[2], "rb").read())
        lines = [*hex_records(FLASH, boot), *hex_records(APP, image),
                 *hex_records(TRAILER, trailer), ":00000001FF"]
        open(argv[3], "w").write("\n".join(lines) + "\n")
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
