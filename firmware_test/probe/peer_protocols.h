// The peer protocols now live in common/, shared by every test application;
// this name stays for tests/image/image_load_test.cpp until it includes
// firmware_test/common/peer_protocols.h itself.
#pragma once

#include "firmware_test/common/peer_protocols.h"
