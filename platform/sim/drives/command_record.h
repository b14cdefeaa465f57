#pragma once
// The record of every command the drives received in one process, for whole-process
// tests: KVSIM_COMMAND_RECORD names the file it is written to when the process ends
// (docs/command-record.md). Without the variable nothing is kept.
#include <cstdint>
#include <string>
#include <vector>

namespace kvsim::command_record {

// Whether commands are being recorded (the variable was set when the first command came).
bool enabled();
void note_nvme(const std::string& drive, bool admin, uint8_t opcode, uint32_t cdw10, uint32_t cdw11,
               uint32_t data_len);
void note_ata(const std::string& drive, uint8_t command, uint16_t feature, uint16_t count,
              uint32_t data_len);
void note_scsi(const std::string& drive, const std::vector<uint8_t>& cdb, uint32_t data_len);
// Writes the record to the file KVSIM_COMMAND_RECORD names (atomically); nothing
// without it. Returns false with the reason when the file cannot be written.
bool write_from_environment(std::string* error);

} // namespace kvsim::command_record
