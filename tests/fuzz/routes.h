/*
 * Each route pairs a JSON description of a simulated machine with a captureless lambda that runs
 * the code under test against it. In the first two tables the lambda builds a device record by
 * hand and passes it to exercise_record, so path, connection, driver and ids in the record have to
 * agree with the JSON above it. In the last two the lambda runs discover for a single DISCOVER_
 * flag, and the JSON alone decides what there is to find. When either half of an entry changes,
 * the other has to follow: disk_number 0 goes with PhysicalDrive0, port 0 with Scsi0:.
 */
#pragma once
// The routes of the per-transport and per-pass driver reply targets, one table a target
// (tests/fuzz/<table>.cpp), apart from the targets so that a test of the ordinary suite
// can replay their inputs. Records are built as discovery leaves them.
#include "route_replies.h"

namespace fuzz::routes {

// In-box NVMe, NvmeMini, IntelNvm and IntelFw, NvmeRAID, NevoX.
inline constexpr Route nvme_transports[] = {
    {R"({"release": "10", "controllers": [{"kind": "inbox_nvme", "port": 0,
        "disks": [{"disk_number": 0, "drive": {"kind": "nvme", "id": "n0"}}]}]})",
     [] {
         // The path is that of the disk itself, numbered by disk_number 0 in the description. The
         // kv_nvme route below lists the same disk but opens the controller's port, Scsi0:, which
         // comes from "port": 0.
         exercise_record(
             record("\\\\.\\PhysicalDrive0", WINDOWS_NVME, CONN_DISK, WINDOWS_INBOX_NVME));
     }},
    {R"({"release": "10", "controllers": [{"kind": "kv_nvme", "port": 0,
        "disks": [{"disk_number": 0, "drive": {"kind": "nvme", "id": "n0"}}]}]})",
     [] { exercise_record(record("\\\\.\\Scsi0:", WINDOWS_NVME_KV_IUO, CONN_DISK, KV_NVME)); }},
    {R"({"release": "10", "controllers": [{"kind": "intel_rst", "port": 0,
        "disks": [{"disk_number": 0, "target": 0, "drive": {"kind": "nvme", "id": "n0"}}]}]})",
     [] {
         // This record carries two paths: the disk's, and as the last argument that of the
         // controller's SCSI port. Both numbers are 0 here, but the first follows disk_number and
         // the second follows port, so they change independently.
         exercise_record(record("\\\\.\\PhysicalDrive0", WINDOWS_NVME_INTEL_RST, CONN_DISK,
                                INTEL_RST, "\\\\.\\Scsi0:"));
     }},
    {R"({"release": "Server 2016", "controllers": [{"kind": "intel_rste", "port": 0,
        "raid": {"devices": [{"drive": {"kind": "nvme", "id": "n0"}, "disk_id": 1}],
                 "passthrough": [0]}}]})",
     [] {
         // The description lists no "disks", only a RAID device, so there is no PhysicalDrive to
         // name and the record goes through the port. record() takes no disk id, hence the local
         // variable that is completed before use.
         yadl_dev dev = record("\\\\.\\Scsi0:", WINDOWS_NVME_INTEL_RSTE, CONN_RSTE, INTEL_RSTE);
         // This has to equal the "disk_id" of the device in the description. The 0 in
         // "passthrough" is not an id but the device's index in the "devices" list: index 0 is the
         // drive with disk_id 1.
         dev.rste.disk_id = 1;
         exercise_record(dev);
     }},
    {R"({"release": "10", "controllers": [{"kind": "inbox_nvme", "vendor_id": "0x1B4B",
        "device_id": "0x2241", "port": 0, "disks": [{"disk_number": 0,
        "drive": {"kind": "nvme", "id": "vd", "model": "Marvell NevoX Virtual Disk"}}],
        "raid": {"devices": [{"drive": {"kind": "nvme", "id": "n0"}, "disk_id": 258}]}}]})",
     [] {
         // The path and driver are those of the virtual disk "vd", which Windows sees as a plain
         // NVMe disk. The physical drive "n0" behind it has no path of its own, so the record
         // needs its id as well.
         yadl_dev dev =
             record("\\\\.\\PhysicalDrive0", MARVELL_NEVOX, CONN_DISK, WINDOWS_INBOX_NVME);
         // Matches the "disk_id" of "n0". 258 is 0x102 and does not fit in one byte: code that
         // kept only the low eight bits would ask for drive 2, which this description does not
         // have.
         dev.marvell_pd = 258;
         exercise_record(dev);
     }},
};

// AHCI ATA pass-through, Intel RST IntelFw, CSMI STP, SCSI pass-through, SAT (SAS, USB).
inline constexpr Route ata_scsi_transports[] = {
    {R"({"release": "10", "controllers": [{"kind": "inbox_ahci", "port": 0,
        "disks": [{"disk_number": 0, "drive": {"kind": "ata", "id": "a0"}}]}]})",
     [] {
         exercise_record(
             record("\\\\.\\PhysicalDrive0", WINDOWS_ATA, CONN_DISK, WINDOWS_INBOX_AHCI));
     }},
    {R"({"release": "10", "controllers": [{"kind": "intel_rst", "port": 0,
        "disks": [{"disk_number": 0, "target": 0, "drive": {"kind": "ata", "id": "a0"}}]}]})",
     [] {
         // The record type is the same WINDOWS_ATA as in the route above; only the INTEL_RST
         // driver and the added port path tell the two apart.
         exercise_record(
             record("\\\\.\\PhysicalDrive0", WINDOWS_ATA, CONN_DISK, INTEL_RST, "\\\\.\\Scsi0:"));
     }},
    {R"({"release": "10", "controllers": [{"kind": "csmi_sas", "port": 0, "raid": {"devices": [
        {"drive": {"kind": "ata", "id": "a0"}, "phy": 0, "port": 0,
         "sas_address": "0x4433221100000000"}]}}]})",
     [] {
         // As with RSTe, the drive is listed under "raid" and not under "disks", so the record
         // names the port and the SAS address picks the drive.
         yadl_dev dev = record("\\\\.\\Scsi0:", WINDOWS_ATA, CONN_CSMI, DRIVER_NONE);
         // The address 0x4433221100000000 with its most significant byte first. Copying it from a
         // 64-bit integer on a little-endian machine would reverse the bytes and no longer match
         // the description.
         const uint8_t sas[8] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
         std::memcpy(dev.csmi.sas_addr, sas, sizeof sas);
         exercise_record(dev);
     }},
    {R"({"release": "10", "controllers": [{"kind": "sas_hba", "port": 0,
        "disks": [{"disk_number": 0, "drive": {"kind": "scsi", "id": "s0"}}]}]})",
     [] {
         // This route and the next use the same controller kind and path; the drive behind it is
         // "scsi" here and "ata" there, and the record type changes with it.
         exercise_record(record("\\\\.\\PhysicalDrive0", WINDOWS_SCSI, CONN_DISK, DRIVER_NONE));
     }},
    {R"({"release": "10", "controllers": [{"kind": "sas_hba", "port": 0,
        "disks": [{"disk_number": 0, "drive": {"kind": "ata", "id": "a0"}}]}]})",
     [] {
         exercise_record(
             record("\\\\.\\PhysicalDrive0", WINDOWS_SCSI_SAT_ATA, CONN_DISK, DRIVER_NONE));
     }},
    {R"({"release": "10", "controllers": [{"kind": "usb_bridge", "port": 0,
        "disks": [{"disk_number": 0, "drive": {"kind": "ata", "id": "a0"}}]}]})",
     [] {
         // Same record type and connection as the SAS route above. Only the driver differs, so the
         // pair covers SAT both behind an HBA and behind a USB bridge.
         exercise_record(record("\\\\.\\PhysicalDrive0", WINDOWS_SCSI_SAT_ATA, CONN_DISK,
                                INBOX_USB_MASS_STORAGE));
     }},
};

// Disks (with NevoX), IDE and storage controllers, enclosures, USB hubs.
inline constexpr Route discovery_passes[] = {
    {R"({"release": "10", "controllers": [
        {"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n0"}}]},
        {"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a0"}}]},
        {"kind": "sas_hba", "disks": [{"drive": {"kind": "scsi", "id": "s0"}}]}]})",
     [] { discover(DISCOVER_DISKS); }},
    {R"({"release": "10", "controllers": [
        {"kind": "inbox_nvme", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 1,
         "disks": [{"disk_number": 1, "drive": {"kind": "nvme", "id": "vd",
                    "model": "Marvell NevoX Virtual Disk"}}],
         "raid": {"devices": [{"drive": {"kind": "nvme", "id": "p0"}, "disk_id": 258},
                              {"drive": {"kind": "nvme", "id": "p1"}, "disk_id": 7}]}},
        {"kind": "intel_rst", "vendor_id": "0x1B4B", "device_id": "0x2241", "port": 2,
         "disks": [{"disk_number": 2, "target": 0, "drive": {"kind": "nvme", "id": "rvd",
                    "model": "Marvell NevoX Virtual Disk"}}],
         "raid": {"devices": [{"drive": {"kind": "nvme", "id": "p2"}, "disk_id": 3}]}}]})",
     [] { discover(DISCOVER_DISKS); }},
    {R"({"release": "10", "controllers": [
        {"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a0"}}]},
        {"kind": "intel_rst", "disks": [{"drive": {"kind": "ata", "id": "a1"}}]}]})",
     [] { discover(DISCOVER_IDE_CONTROLLERS); }},
    {R"({"release": "10", "controllers": [
        {"kind": "kv_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n0"}}]},
        {"kind": "intel_rst", "disks": [{"drive": {"kind": "nvme", "id": "n1"}}]},
        {"kind": "sas_hba", "disks": [{"drive": {"kind": "scsi", "id": "s0"}}]}]})",
     [] { discover(DISCOVER_STORAGE_CONTROLLERS); }},
    {R"({"release": "10", "controllers": [{"kind": "sas_hba", "port": 1,
        "disks": [{"drive": {"kind": "scsi", "id": "s0"}}],
        "enclosures": [{"vendor": "KORVALE", "product": "KV-ENC24", "revision": "0100",
                        "target": 5}]}]})",
     [] { discover(DISCOVER_SES); }},
    {R"({"release": "10", "usb_hubs": [
        {"id": "front", "ports": 4, "devices": [{"port": 4, "vendor_id": "0x046D",
         "product_id": "0xC31C", "product": "USB Keyboard"}]},
        {"id": "desk", "hub": "front", "port": 2, "ports": 4, "serial": "HUB0000000001"}],
        "controllers": [{"kind": "usb_bridge", "port": 4,
          "instance_id": "USB\\VID_152D&PID_0578\\KV0123456789ABCDEFGH",
          "usb": {"hub": "desk", "port": 1},
          "disks": [{"drive": {"kind": "ata", "id": "a0"}}]}]})",
     [] { discover(DISCOVER_USB); }},
};

// CSMI and Intel RSTe.
inline constexpr Route raid_passes[] = {
    {R"({"release": "10", "controllers": [{"kind": "csmi_sas", "port": 0,
        "disks": [{"drive": {"kind": "scsi", "id": "s0"}, "target": 8}],
        "raid": {"devices": [
          {"drive": {"kind": "ata", "id": "a0"}, "phy": 0, "sas_address": "0x4433221100000000"},
          {"drive": {"kind": "ata", "id": "a1"}, "phy": 1, "sas_address": "0x4433221101000000"},
          {"expander": "fanout", "phy": 2, "sas_address": "0x500605b000000002"},
          {"drive": {"kind": "ata", "id": "m0"}, "on_phy": false,
           "sas_address": "0x5002010000000011"}],
         "sets": [{"name": "Volume0", "raid_type": 1, "members": [0, 3]}]}}]})",
     [] { discover(DISCOVER_CSMI); }},
    {R"({"release": "Server 2016", "controllers": [{"kind": "intel_rste", "port": 0,
        "raid": {"devices": [
          {"drive": {"kind": "nvme", "id": "m0"}, "disk_id": 1},
          {"drive": {"kind": "nvme", "id": "m1"}, "disk_id": 2},
          {"drive": {"kind": "nvme", "id": "pt"}, "disk_id": 3},
          {"drive": {"kind": "nvme", "id": "sp"}, "disk_id": 4}],
         "sets": [{"name": "Vol0", "raid_type": 1, "members": [0, 1]}],
         "passthrough": [2], "spares": [3]}}]})",
     [] { discover(DISCOVER_RSTE); }},
};

} // namespace fuzz::routes
