#!/usr/bin/env python3
"""Writes the hand-made seeds of corpus/ for the frame, reply and command-line
targets. Run it again after changing an input layout; the files are
committed. The image seeds are mirel-mkimage's output for the default key:
  --size 40 plain-header         --size 40 --scramble scrambled-header
  --size 600 --scramble scrambled-600
  --size 300 --base 0xFFFFFE00 top-of-memory
  --size 256 --base 0xFFFFFF00 last-block"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CMD_GET_INFO, CMD_ERASE, CMD_PROGRAM, CMD_SET_INFO = 2, 4, 5, 6
REPLY_FLAG = 0x4000
BLOCK = 256


def frame(code, payload=b""):
    return struct.pack("<HH", 4 + len(payload), code) + payload


def info_payload(serial=0x1234, platform=0x0102, version=b"1.0"):
    head = bytes(range(16)) + struct.pack("<HH", serial, platform) + bytes(64 - 20)
    block = b"\x00\x00" + version + bytes(128 - 2 - len(version))
    return head + block


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# fuzz_device_frames: each frame behind one byte that is its length / 4.
def piece(f):
    assert len(f) % 4 == 0
    return bytes([len(f) // 4]) + f


erase = frame(CMD_ERASE, struct.pack("<II", 0x4000, 0x4000 + 2 * BLOCK - 1))
program = frame(CMD_PROGRAM, struct.pack("<I", 0x4000) + bytes(range(256)))
set_info = frame(CMD_SET_INFO, bytes(16) + struct.pack("<H", 0x4321) + b"\xff" * 238)
get_info = frame(CMD_GET_INFO)
write("fuzz_device_frames", "get-info", piece(get_info))
write("fuzz_device_frames", "erase", piece(erase))
write("fuzz_device_frames", "program", piece(program))
write("fuzz_device_frames", "set-info", piece(set_info))
write("fuzz_device_frames", "update-run", b"".join(map(piece, [get_info, erase, program, program, set_info, get_info])))


# fuzz_device_replies: Command and Write take one byte (0: success), Read a
# little-endian length and then the reply bytes; the target's own choices
# (operation, address, length ...) are read from the same stream.
OK = b"\x00"


def reply(code, payload=b""):
    r = frame(code | REPLY_FLAG, payload)
    return struct.pack("<H", len(r)) + r


open_ok = OK + OK + reply(CMD_GET_INFO, info_payload())
erase_op = b"\x00" + struct.pack("<II", 0x4000, 600) + OK + reply(CMD_ERASE)
program_op = b"\x01" + struct.pack("<IH", 0x4000, BLOCK) + OK + reply(CMD_PROGRAM)
short_program_op = b"\x01" + struct.pack("<IH", 0x4100, 88) + OK + reply(CMD_PROGRAM)
set_info_op = b"\x02" + struct.pack("<H", 0x4321) + b"\x01" + OK + reply(CMD_SET_INFO)
# SendCommand: code, length + 2, capacity index, payload?, reply buffer?
send_op = b"\x03" + struct.pack("<HH", CMD_GET_INFO, 2) + b"\x05\x00\x01" + OK + reply(CMD_GET_INFO, info_payload())
write("fuzz_device_replies", "open", open_ok)
write("fuzz_device_replies", "open-refused", b"\x01")
# A longer information reply is taken (its first 192 bytes), as some devices send.
write("fuzz_device_replies", "open-long-info", OK + OK + reply(CMD_GET_INFO, info_payload() + bytes(108)))
write("fuzz_device_replies", "update-run", open_ok + erase_op + program_op + short_program_op + set_info_op)
write("fuzz_device_replies", "send-command", open_ok + send_op)
write("fuzz_device_replies", "short-reply", open_ok + b"\x00" + struct.pack("<II", 0, 16) + OK + b"\x02\x00\x04\x00")

# fuzz_flash_command_line: the arguments, NUL between them.
for name, args in {
    "list": ["list"],
    "info-serial-json": ["info", "--serial", "0x1234", "--json"],
    "update-all-wait": ["--wait=5", "update", "--all", "-n", "image.bin"],
    "update-serial": ["-s", "4660", "update", "image.bin", "-q"],
    "inspect": ["inspect", "image.bin"],
    "help": ["--help"],
    "version": ["-V"],
    "bad-serial": ["info", "--serial", "0x1_0000"],
    "misplaced": ["inspect", "x", "--all"],
}.items():
    write("fuzz_flash_command_line", name, "\0".join(args).encode())
