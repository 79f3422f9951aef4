// Reads back the Modbus frames of a pcapng capture: the files PcapngEncoder writes, and what it
// can of another program's (Modbus TCP or RTU over IP, Wireshark export PDUs for "mbrtu").
//
// Every block is checked against the bytes it claims before anything in it is read, and nothing
// is allocated beyond the file's own size, so a truncated or hostile file ends in an error, never
// a read past its end. TCP segments are taken one by one: an ADU split across segments (which
// this program never writes) is skipped, not reassembled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "traffic/frame_ring.h"
#include "traffic/frame_sink.h"

namespace quelby {

struct CapturedInterface {
  uint16_t LinkType = 0;
  std::string Name, Description;
};

struct CapturedFrame {
  uint32_t Interface = 0;  // an index into CaptureContents::Interfaces, across sections
  FrameDirection Direction = FrameDirection::Sent;
  FrameRecord::WallTime Time{};
  std::vector<uint8_t> UnitPdu;           // the framing taken off: unit, function, data
  std::optional<uint16_t> TransactionId;  // Modbus TCP's
};

struct CaptureContents {
  std::vector<CapturedInterface> Interfaces;
  std::vector<CapturedFrame> Frames;
  uint64_t Skipped = 0;  // packets that held no Modbus frame (handshakes, bad CRCs, other data)
  std::string Error;     // empty when the whole file was read; else why it stopped, Frames so far
};

CaptureContents ReadPcapng(std::span<const uint8_t> file);
// The file at `path` read whole; a file that cannot be read gives its Error.
CaptureContents ReadPcapngFile(const std::string& path);

}  // namespace quelby
