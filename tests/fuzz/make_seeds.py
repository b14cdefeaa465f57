#!/usr/bin/env python3
"""Writes the seed corpora of the route targets (nvme_transports, ata_scsi_transports,
discovery_passes, raid_passes) and the CSMI and RSTe flood seeds, in the fuzzed driver's reply format
(platform/sim/fuzzed_driver.cpp): each open takes one byte (low nibble 0Fh fails it);
each request takes a kind byte, 0 the driver's own answer (and the next byte: how many
requests after it are answered as the driver answers), 1 its answer with bytes changed,
2 an answer made up from the input, 3 its answer reported as failed. When the input
ends the drivers answer as themselves. The first byte of an input chooses the route.

Run from the repository root: tests/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

ROUTES = {
    "nvme_transports": ["inbox_nvme", "nvme_mini", "rst_intel_nvm", "rste_nvme_raid", "nevox"],
    "ata_scsi_transports": ["ahci_ata", "rst_intel_fw", "csmi_stp", "scsi", "sas_sat", "usb_sat"],
    "discovery_passes": ["disks", "disks_nevox", "ide_controllers", "storage_controllers",
                         "ses", "usb"],
    "raid_passes": ["csmi", "rste"],
}


def own(pass_count=0xFF):
    return bytes([0, pass_count])


def changed(at, value, length=None):
    b = bytes([1, 1]) + struct.pack("<H", at) + bytes([value])
    return b + (bytes([1]) + struct.pack("<I", length) if length is not None else bytes([0]))


def made_up(data, returned=None):
    b = bytes([2]) + struct.pack("<H", len(data)) + data
    b += bytes([1]) + struct.pack("<I", returned) if returned is not None else bytes([0])
    return b + bytes([1])  # completes without an error


def failed(error=3):
    return bytes([3, error])


# The patterns every route starts from: real answers throughout (opens pass with 00),
# answers with a byte changed and a length beyond the buffer, answers made up of a
# little data with a length that overstates it, and failures.
PATTERNS = {
    "own_answers": bytes(64),
    "changed_answers": (bytes([0]) + changed(0x20, 0xFF, 0x7FFFFFFF)) * 24,
    "made_up_answers": (bytes([0]) + made_up(bytes([0x40] * 16), 0x1000)) * 12,
    "failed_answers": (bytes([0]) + failed()) * 32,
}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def csmi_flood():
    """The CSMI RAID pass shown the largest configuration the layouts carry: the
    driver information as the driver answers it, the phy information failed, the RAID
    information made up as 255 sets of at most 255 drives, and set 0 made up with 255
    drives whose SAS addresses share no first three bytes (so each is a new record).
    The opens of the records the walk adds pass (the input ends)."""
    srb = bytes(28)  # ReturnCode 0
    info = srb + struct.pack("<II", 255, 255)
    info += bytes(128 - len(info))
    cfg = bytearray(64 + 255 * 136)
    struct.pack_into("<I", cfg, 28, 0)  # set index
    cfg[40], cfg[41], cfg[43] = 1, 0, 255  # RAID 1, status good, 255 drives
    for k in range(255):
        e = 64 + k * 136
        cfg[e:e + 40] = ("KORVALE FLOOD %03d" % k).ljust(40).encode()
        cfg[e + 40:e + 48] = b"FL01    "
        cfg[e + 48:e + 88] = ("FLOOD000000%03d" % k).ljust(40).encode()
        cfg[e + 88:e + 96] = bytes([0x50, k, 0xF1, 0, 0, 0, 0, k])
    route = ROUTES["raid_passes"].index("csmi")
    return (bytes([route, 0]) + own(0) + failed() + made_up(info) + made_up(bytes(cfg)))


def rste_flood():
    """The Intel RSTe pass shown the largest configuration its layouts carry: 255
    volumes, the first of 255 members, each member a disk id of its own (so each is a
    new record). The opens of the records the walk adds pass (the input ends)."""
    count = bytes(28) + struct.pack("<I", 255)
    info = bytearray(132)
    struct.pack_into("<I", info, 28, 1)  # volume index
    info[32:40] = b"RAID1\0\0\0"
    struct.pack_into("<I", info, 128, 255)  # members
    cfg = bytearray(36 + 255 * 108)
    struct.pack_into("<II", cfg, 28, 1, 255 * 108 + 108)
    for k in range(255):
        e = 36 + k * 108
        struct.pack_into("<I", cfg, e, 0x100 + k)  # disk id
        cfg[e + 4:e + 44] = ("KORVALE FLOOD %03d" % k).ljust(40).encode()
        cfg[e + 44:e + 52] = b"FL01    "
        cfg[e + 52:e + 92] = ("FLOOD000000%03d" % k).ljust(40).encode()
    route = ROUTES["raid_passes"].index("rste")
    return bytes([route, 0]) + made_up(count) + made_up(bytes(info)) + made_up(bytes(cfg))


def main():
    for target, routes in ROUTES.items():
        for i, route in enumerate(routes):
            for name, pattern in PATTERNS.items():
                write(target, "%s-%s" % (route, name), bytes([i]) + pattern)
    write("raid_passes", "csmi-flood", csmi_flood())
    write("raid_passes", "rste-flood", rste_flood())


if __name__ == "__main__":
    main()
