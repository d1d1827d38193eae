// Device paths: building packed test paths, and LocateDevicePath's search
// for the deepest handle whose path is a prefix of the one asked about.
#include "substitute/device_paths.h"

#include <cstring>

#include "substitute/firmware_internals.h"

namespace substitute {
namespace {

// Paths longer than this are taken as malformed rather than walked for ever.
constexpr size_t kMostNodes = 4096;

// The length field of a node is bytes 2 and 3, low byte first, and it counts the four-byte header
// too: bytes 0x18, 0x00 give 24. The caller must have at least a full header in reach.
uint16_t NodeLength(const uint8_t *Node) { return static_cast<uint16_t>(Node[2] | (Node[3] << 8)); }
// Only the type is tested, so a walk stops at any end-type node whatever its subtype.
bool IsEndNode(const uint8_t *Node) { return Node[0] == END_DEVICE_PATH_TYPE; }

// Nodes of Prefix (without its end node) that open Path, node for node, and
// the bytes they span; nothing when Prefix is not a prefix of Path.
bool MatchPrefix(const uint8_t *Prefix, const uint8_t *Path, size_t *Nodes, size_t *Bytes) {
  // One Offset serves both paths, because a matching node sits at the same byte offset in each.
  // Example: Prefix holds nodes of 6 and 24 bytes and then its end node, and Path opens with the
  // same 30 bytes; the third step meets the end node with Nodes 2 and Bytes 30.
  size_t Matched = 0;
  size_t Offset = 0;
  for (size_t Step = 0; Step < kMostNodes; ++Step) {
    const uint8_t *Theirs = Prefix + Offset;
    const uint8_t *Ours = Path + Offset;
    if (IsEndNode(Theirs)) {
      *Nodes = Matched;
      *Bytes = Offset;
      return true;
    }
    uint16_t Length = NodeLength(Theirs);
    // A length below the header size would never move Offset forward, so it ends the match. The
    // memcmp covers the header as well, so type and subtype must agree too.
    if (IsEndNode(Ours) || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length != NodeLength(Ours) ||
        std::memcmp(Theirs, Ours, Length) != 0) {
      return false;
    }
    Offset += Length;
    Matched += 1;
  }
  // A prefix still unfinished after kMostNodes nodes counts as no match.
  return false;
}

}  // namespace

EFI_STATUS SubstituteFirmware::LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                EFI_HANDLE *Device) {
  return Serve(call::LocateDevicePath{Protocol, DevicePath, Device}, [&]() -> EFI_STATUS {
    if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto *Path = reinterpret_cast<const uint8_t *>(*DevicePath);
    Handle *Best = nullptr;
    size_t BestNodes = 0;
    size_t BestBytes = 0;
    // A candidate needs both the requested protocol and a device path with a non-null interface.
    for (const auto &Candidate : Handles_) {
      InstalledProtocol *OwnPath = FindInstalled(Candidate.get(), EFI_DEVICE_PATH_PROTOCOL::Guid);
      if (FindInstalled(Candidate.get(), *Protocol) == nullptr || OwnPath == nullptr || OwnPath->Interface == nullptr) {
        continue;
      }
      size_t Nodes = 0;
      size_t Bytes = 0;
      // The test is strictly greater, so on equal depth the earliest handle in Handles_ wins. A
      // handle whose path is only an end node matches with 0 nodes and is kept only until
      // something deeper turns up.
      if (MatchPrefix(static_cast<const uint8_t *>(OwnPath->Interface), Path, &Nodes, &Bytes) &&
          (Best == nullptr || Nodes > BestNodes)) {
        Best = Candidate.get();
        BestNodes = Nodes;
        BestBytes = Bytes;
      }
    }
    if (Best == nullptr) {
      return EFI_NOT_FOUND;
    }
    *Device = reinterpret_cast<EFI_HANDLE>(Best);
    *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Path) + BestBytes);
    return EFI_SUCCESS;
  });
}

DevicePathBuilder &DevicePathBuilder::Node(uint8_t Type, uint8_t SubType, std::vector<uint8_t> Payload) {
  // The length includes the header: a 6-byte payload gives 10, stored as 0x0A, 0x00.
  size_t Length = sizeof(EFI_DEVICE_PATH_PROTOCOL) + Payload.size();
  if (Length > 0xFFFF) {
    // An oversized node is reported and nothing is appended, so the chain goes on with the builder
    // unchanged.
    Violation() << "device path node payload too long: " << Payload.size();
    return *this;
  }
  Bytes_.push_back(Type);
  Bytes_.push_back(SubType);
  Bytes_.push_back(static_cast<uint8_t>(Length & 0xFF));
  Bytes_.push_back(static_cast<uint8_t>(Length >> 8));
  Bytes_.insert(Bytes_.end(), Payload.begin(), Payload.end());
  return *this;
}

DevicePathBuilder &DevicePathBuilder::Prefix(const std::vector<uint8_t> &Parent) {
  size_t Offset = 0;
  // The walk stops at the first end node or when fewer than four bytes remain, and it copies
  // everything before that point.
  while (Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Parent.size() && !IsEndNode(&Parent[Offset])) {
    uint16_t Length = NodeLength(&Parent[Offset]);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Offset + Length > Parent.size()) {
      // On a malformed parent nothing is appended.
      Violation() << "malformed device path handed to Prefix";
      return *this;
    }
    Offset += Length;
  }
  Bytes_.insert(Bytes_.end(), Parent.begin(), Parent.begin() + static_cast<std::ptrdiff_t>(Offset));
  return *this;
}

std::vector<uint8_t> DevicePathBuilder::End() const {
  // End works on a copy, so the builder can go on to build longer paths after a call.
  std::vector<uint8_t> Path = Bytes_;
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 0x04, 0x00});
  return Path;
}

}  // namespace substitute
