// The three dispatchers refuse the interfaces that cannot carry their commands, with
// the interface as the subcode and the dispatcher's own message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "yadl/yadl_cmd.h"

namespace {

// Picks the dispatcher a case calls. The switch in the test turns it into a command struct, a call
// and the file, function and message expected in the error record.
enum class Kind { Ata, Nvme, Scsi };

// One refused combination. The interface is both the input and the expected subcode, while the
// type only fills the connection of the record and is not checked afterwards.
struct RefusalCase {
    Kind kind;
    uint32_t iface;
    uint32_t type;
};

// A refusal must return 1, fill the error record and leave the result registers of the command at
// zero. The ATA message is a fixed text; the NVMe and SCSI messages end with the device name.
TEST(Dispatch, RefusalsCarryTheInterface) {
    // ADAPTEC_ATA / MEGARAID_ATA for ATA and ADAPTEC_SCSI / MEGARAID_SCSI for SCSI are
    // carried by their vendor libraries (tests/yadl/thirdparty).
    const RefusalCase cases[] = {
        {Kind::Ata, IFACE_NONE, CONN_DISK},
        {Kind::Ata, WINDOWS_NVME, CONN_DISK},
        {Kind::Ata, WINDOWS_NVME_INTEL_RST, CONN_DISK},
        {Kind::Ata, WINDOWS_NVME_INTEL_RSTE, CONN_RSTE},
        {Kind::Ata, WINDOWS_NVME_KV_IUO, CONN_DISK},
        {Kind::Ata, WINDOWS_SCSI, CONN_DISK},
        {Kind::Ata, ADAPTEC_SCSI, CONN_ADAPTEC},
        {Kind::Ata, MEGARAID_SCSI, CONN_MEGARAID},
        {Kind::Ata, MARVELL_NEVOX, CONN_DISK},
        {Kind::Ata, WINDOWS_USB_HUB, CONN_USB},
        {Kind::Nvme, IFACE_NONE, CONN_DISK},
        {Kind::Nvme, WINDOWS_SCSI, CONN_DISK},
        {Kind::Nvme, WINDOWS_SCSI_SAT_ATA, CONN_DISK},
        {Kind::Nvme, WINDOWS_ATA, CONN_DISK},
        {Kind::Nvme, ADAPTEC_SCSI, CONN_ADAPTEC},
        {Kind::Nvme, MEGARAID_ATA, CONN_MEGARAID},
        {Kind::Nvme, WINDOWS_USB_HUB, CONN_USB},
        {Kind::Scsi, IFACE_NONE, CONN_DISK},
        {Kind::Scsi, WINDOWS_NVME_INTEL_RSTE, CONN_RSTE},
        {Kind::Scsi, WINDOWS_NVME_KV_IUO, CONN_DISK},
        {Kind::Scsi, ADAPTEC_ATA, CONN_ADAPTEC},
        {Kind::Scsi, MEGARAID_ATA, CONN_MEGARAID},
        {Kind::Scsi, MARVELL_NEVOX, CONN_DISK},
        {Kind::Scsi, WINDOWS_USB_HUB, CONN_USB},
    };
    // No check reads these bytes, so they stay uninitialised. The buffer gives each command a
    // valid pointer and length, so that a refusal is not about missing data.
    uint8_t data[512];
    for (const RefusalCase& c : cases) {
        yadl_dev dev;
        std::memset(&dev, 0, sizeof dev);
        // The name holds the interface number, so interface 7 would give "disk7". A message check
        // for NVMe or SCSI then also shows that the name came from this record.
        std::snprintf(dev.name, sizeof dev.name, "disk%u", c.iface);
        dev.iface = c.iface;
        dev.conn.type = c.type;
        // The zero left by memset is not the marker for a closed handle, so both handles are set
        // explicitly.
        dev.handle = win::INVALID_HANDLE_VALUE;
        dev.rst_handle = win::INVALID_HANDLE_VALUE;
        error_record err{};
        int rc = 0;
        const char* file = nullptr;
        const char* function = nullptr;
        std::string message;
        switch (c.kind) {
        case Kind::Ata: {
            yadl_ata_cmd cmd{};
            cmd.command = 0xEC;
            cmd.data = data;
            cmd.data_len = sizeof data;
            rc = yadl_ata_execute(&err, &dev, &cmd);
            // The command was zero-initialised, so a zero here means the refusal wrote no made-up
            // drive status.
            EXPECT_EQ(cmd.status, 0);
            EXPECT_EQ(cmd.error, 0);
            file = "yadl/yadl_ata";
            function = "yadl_ata_execute";
            message = "interface is not supported by ata execute";
            break;
        }
        case Kind::Nvme: {
            yadl_nvme_cmd cmd{};
            cmd.cdw0 = 0x06;
            cmd.data = data;
            cmd.data_len = sizeof data;
            rc = yadl_nvme_execute(&err, &dev, &cmd);
            EXPECT_EQ(cmd.cpl_dw3, 0u);
            file = "yadl/yadl_nvme";
            function = "yadl_nvme_execute";
            message = "nvme execute not supported on device " + std::string(dev.name);
            break;
        }
        case Kind::Scsi: {
            yadl_scsi_cmd cmd{};
            cmd.cdb[0] = 0x12;
            cmd.cdb_len = 6;
            cmd.data = data;
            cmd.data_len = 96;
            rc = yadl_scsi_execute(&err, &dev, &cmd);
            EXPECT_EQ(cmd.scsi_status, 0);
            file = "yadl/yadl_scsi";
            function = "yadl_scsi_execute";
            message = "scsi execute not supported on device " + std::string(dev.name);
            break;
        }
        }
        // The function name is null until the switch has run, and adding a null pointer to a
        // string is undefined, so the trace has to come after it. It labels the checks below, not
        // the register checks inside the switch.
        SCOPED_TRACE(function + std::string(" on iface ") + std::to_string(c.iface));
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(err.code, ERROR_CODE_NOT_SUPPORTED);
        EXPECT_EQ(err.subcode, c.iface);
        // Compares the text, not the pointers, because the expected names are separate literals.
        EXPECT_STREQ(err.file, file);
        EXPECT_STREQ(err.function, function);
        EXPECT_EQ(std::string(err.message), message);
    }
}

} // namespace
