#!/usr/bin/env python3
"""Writes the seed corpora fuzz/corpus/<target>/ (python3 fuzz/seeds.py).

Each seed is one case named after what it shows; the layouts are those the targets' sources
describe.  The fuzzers add what they find to their own working corpora, never to these folders.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(text):
    return text.encode("utf-16-le")


def be32(n):
    return struct.pack(">I", n)


def frame(code, data=b""):
    return bytes([code]) + be32(len(data)) + data


# ---- fuzz_utf8: UTF-8 bytes ---------------------------------------------------------------------
utf8 = {
    "ascii": b"Address",
    "cyrillic": "Адрес устройства".encode(),
    "astral": b"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
    "bom": b"\xEF\xBB\xBF\x41",
    "zero-inside": b"A\x00B",
    "surrogate": b"\xED\xA0\x80",
    "above-max": b"\xF4\x90\x80\x80",
    "overlong": b"\xC0\x80",
    "cut-off": b"A\xD0",
    "nonchar": b"\xEF\xBF\xBE\xEF\xBF\xBF",
}

# ---- fuzz_utf16: units, little-endian; an odd last byte with bit 0 set refuses the copy's memory --
utf16 = {
    "ascii": u16("Address"),
    "cyrillic": u16("ТерминалСбораДанных"),
    "pair": b"\x3D\xD8\x00\xDE",
    "zero-inside": b"\x41\x00\x00\x00\x42\x00",
    "high-at-end": b"\x41\x00\x00\xD8",
    "lone-low": b"\x00\xDC",
    "bad-after-zero": b"\x41\x00\x00\x00\x00\xD8",
    "bom": b"\xFF\xFE\x41\x00",
    "refused-copy": u16("2.67") + b"\x01",
}

# ---- fuzz_win1251: mode byte (count layout), then the text ----------------------------------------
win1251 = {
    "letters": b"\x00" + "Привет, мир".encode(),
    "edges": b"\x00\xD0\x81\xD1\x91\xD0\x82\xD0\x83\xC2\xA0\xC2\xAB\xD0\x90\xD1\x8F",
    "not-in-page": b"\x00\xC3\xA9",
    "three-byte": b"\x00\xE2\x80\x93",
    "continuation-first": b"\x00\x90\x90",
    "no-continuation": b"\x00\xD0\x41",
    "count-past-text": b"\x01\x05ABC",
    "count-low-bits": b"\x02" + struct.pack(">Q", (1 << 32) + 3) + b"ABCDE",
    "count-negative": b"\x02" + struct.pack(">Q", 0x80000000) + b"AB",
    "count-cuts-letter": b"\x03\x01\xD0\x90",
}

# ---- fuzz_reply_stream: request byte (kind + 6 * variant), then the terminal's bytes -------------
DEVICE, CLEAR, UPLOAD, DOWNLOAD, DOWNLOAD_EX, DIRECT = range(6)


def req(kind, variant=0):
    return bytes([kind + 6 * variant])


reply = {
    "device-ok": req(DEVICE) + frame(0x20),
    "device-error-2": req(DEVICE) + frame(0x08) + be32(2),
    "device-error-max": req(DEVICE) + frame(0x08) + be32(0xFFFFFFFF),
    "clear-after-waits": req(CLEAR) + frame(0x54) + bytes([0x54]) + be32(9) + frame(0x40),
    "clear-other-code": req(CLEAR) + frame(0x41, b"abc"),
    "clear-cut-header": req(CLEAR) + b"\x40\x00",
    "upload-regular": req(UPLOAD, 0) + frame(0x10),
    "upload-first": req(UPLOAD, 1) + frame(0x11),
    "upload-single": req(UPLOAD, 2) + frame(0x13),
    "download-text": req(DOWNLOAD) + frame(0x80, "Код;Наименование\n1;Молоко".encode()),
    "download-empty": req(DOWNLOAD) + frame(0x80),
    "download-short": req(DOWNLOAD) + bytes([0x80]) + be32(10) + b"abc",
    "download-huge": req(DOWNLOAD) + bytes([0x80]) + be32(0xFFFFFFFF),
    "download-not-utf8": req(DOWNLOAD) + frame(0x80, b"\xC3\x28"),
    "download-ex-default": req(DOWNLOAD_EX, 0) + frame(0x80, b"a;b"),
    "download-ex-empty": req(DOWNLOAD_EX, 1) + frame(0x80, b"x"),
    "download-ex-cyrillic": req(DOWNLOAD_EX, 2) + frame(0x54) + frame(0x80, "Склад".encode()),
    "direct-both": req(DIRECT, 3) + b"\x80" + frame(0x80, b"xyz"),
    "direct-none": req(DIRECT, 0) + b"\x33" + frame(0x33, b"ok"),
    "direct-wait-code": req(DIRECT, 3) + b"\x54" + frame(0x54) + frame(0x08) + be32(1),
}

# ---- fuzz_call_params: setup byte, block count, then calls -----------------------------------------
# setup: bits 0-1 memory (0 gives, 1 gives the count of blocks and then refuses, 2 refuses all,
# 3 none), bit 2 connection, bits 3-4 locale (none, ru_RU, en_US, C).  A call: method byte, flags byte (bit 0 CallAsProc, bit 1 no result,
# bits 2-3 count: declared, declared - 1, next byte, 0 and no array), then each parameter:
# cbElements byte, type byte (code % 32; 22 and 25..31 a text of form type // 32), its bytes.


def setup(memory=0, connection=True, locale=0, blocks=0):
    return bytes([memory | (4 if connection else 0) | (locale << 3), blocks])


def call(method, *params, flags=0):
    return bytes([method, flags]) + b"".join(params)


def text(s):  # form 0: bytes widened to units
    b = s.encode("latin-1")
    return bytes([0, 22, len(b)]) + b


def units(s):  # form 1: raw units
    b = u16(s)
    return bytes([0, 22 + 32, len(b) // 2]) + b


def other(code=0):  # not a text: the pointer would fault if read
    return bytes([0, code, 0]) + b"\x00\x00\x00\x00"


params = {
    "version": setup() + call(0),
    "address-open-test": setup() + call(4, text("Address"), text("127.0.0.78"))
    + call(5, other()) + call(7, other(), other()),
    "usb-open": setup() + call(4, text("Address"), text("USB")) + call(5, other()),
    "upload-modes": setup() + call(5, other()) + call(10, other(), text("A;B"), text("first"))
    + call(10, other(), text("A;B"), text("last")) + call(13, other()),
    "refusing": setup(memory=1, locale=1, blocks=2)
    + call(1, *[other()] * 7) + call(2, other()) + call(3, other()) + call(8, other()),
    "equipment-download": setup(locale=2) + call(4, text("EquipmentType"), units("ТерминалСбораДанных"))
    + call(12, other(), other(), units("Склад")) + call(11, other(), other()),
    "odd-numbers": setup(locale=3) + call(0xE0) + call(0xE2) + call(0, flags=1) + call(0, flags=2)
    + call(4, flags=0x0C),
    "no-memory": setup(memory=3, connection=False) + call(0) + call(7, other(), other()),
    "wrong-types": setup() + call(4, other(8), other(17)) + call(10, other(), other(22 + 64), other(3)),
}

dictionary = ["Address", "EquipmentType", "first", "last", "regular", "USB", "127.0.0.78"]


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("fuzz_utf8", utf8)
write("fuzz_utf16", utf16)
write("fuzz_win1251", win1251)
write("fuzz_reply_stream", reply)
write("fuzz_call_params", params)

with open(os.path.join(HERE, "fuzz_call_params.dict"), "w", encoding="ascii") as f:
    f.write("# Setting names, upload modes and addresses, as text the harness widens to units.\n")
    for word in dictionary:
        f.write('"%s"\n' % word)
    f.write("# The equipment type, as raw UTF-16LE units.\n")
    f.write('"%s"\n' % "".join("\\x%02X" % b for b in u16("ТерминалСбораДанных")))
