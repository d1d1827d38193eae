// ReadDisk and WriteDisk on the data disk at unaligned offsets, sizes and
// buffers, each checked against ReadBlocks and an in-memory model of the
// disk. Every write that lands is printed ("write offset .. length .. seed
// ..") so that the host can check the disk image afterwards.
#pragma once

#include "firmware_test/probe/controller_checks.h"

// Builds the model from the host's pattern and checks the disk against it.
bool PrepareTransferChecks(const DATA_DISK &Disk);
void RunRandomTransferChecks(const DATA_DISK &Disk);
void RunTransferEdgeChecks(const DATA_DISK &Disk);
// A read through Disk I/O compared with the model (used after a reconnect).
bool ReadMatchesModel(const DATA_DISK &Disk, uint64_t Offset, uint64_t Length);
void PrintTransferFacts();
