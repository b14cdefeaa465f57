#pragma once
// Model and serial number of any device, read with the command set its interface
// class speaks (NVMe first, then ATA, then SCSI).
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_dev.h"

int yextbasics_get_model(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size);
int yextbasics_get_serial(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size);

// One identity text of a device, by the command set it is spoken to in
// (yadl_dev_command_set): each set's page and the parser of the text on it.
using yextbasics_text_parser = int (*)(error_record* err, char* dst, uint32_t dst_size,
                                       const uint8_t* src, uint32_t src_len);
struct yextbasics_text_source {
    yextbasics_text_parser nvme; // on Identify Controller
    yextbasics_text_parser ata;  // on IDENTIFY DEVICE
    uint8_t scsi_evpd;           // INQUIRY: the standard data (0) or a VPD page (1)
    uint8_t scsi_page;
    uint16_t scsi_length; // the allocation length asked for
    yextbasics_text_parser scsi;
};
// Zero-fills dst, then reads and parses the text: 0 or 1 as the command and the parser
// answer, or -1 when the device speaks none of the sets (nothing is sent and the record
// is left to the caller).
int yextbasics_read_text(error_record* err, yadl_dev* dev, char* dst, uint32_t dst_size,
                         const yextbasics_text_source& source);
