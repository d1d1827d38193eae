// Packed device paths built node by node, for handles a test sets up.
#pragma once

#include <cstdint>
#include <vector>

namespace substitute {

// Builds a packed device path from nodes; End() appends the end node.
class DevicePathBuilder {
 public:
  DevicePathBuilder &Node(uint8_t Type, uint8_t SubType, std::vector<uint8_t> Payload = {});
  // Everything of Parent's path but its end node, so a child extends it.
  DevicePathBuilder &Prefix(const std::vector<uint8_t> &Parent);
  std::vector<uint8_t> End() const;

 private:
  std::vector<uint8_t> Bytes_;
};

}  // namespace substitute
