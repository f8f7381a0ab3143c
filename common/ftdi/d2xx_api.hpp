#pragma once
// The vendor library's C entry points, declared from its calling convention: every call returns
// the status word; handles are pointers; counts, sizes and time-outs are 32-bit unsigned. The
// loader takes its function types from here and the simulated library defines them, so the two
// cannot disagree. The library's buffer parameters are not const, though it only reads them.

#include <cstdint>

#include "common/ftdi/d2xx.hpp"

#define VESK_D2XX_API extern "C" __attribute__((visibility("default")))

VESK_D2XX_API common::ftdi::FtStatus FT_ListDevices(void* arg1, void* arg2, uint32_t flags);
VESK_D2XX_API common::ftdi::FtStatus FT_Open(int32_t index, common::ftdi::FtHandle* handle);
VESK_D2XX_API common::ftdi::FtStatus FT_Close(common::ftdi::FtHandle h);
VESK_D2XX_API common::ftdi::FtStatus FT_ResetDevice(common::ftdi::FtHandle h);
VESK_D2XX_API common::ftdi::FtStatus FT_SetBitMode(common::ftdi::FtHandle h, uint8_t mask,
                                                   uint8_t mode);
VESK_D2XX_API common::ftdi::FtStatus FT_SetLatencyTimer(common::ftdi::FtHandle h, uint8_t ms);
VESK_D2XX_API common::ftdi::FtStatus FT_SetUSBParameters(common::ftdi::FtHandle h, uint32_t in,
                                                         uint32_t out);
VESK_D2XX_API common::ftdi::FtStatus FT_SetFlowControl(common::ftdi::FtHandle h, uint16_t flow,
                                                       uint8_t xon, uint8_t xoff);
VESK_D2XX_API common::ftdi::FtStatus FT_SetTimeouts(common::ftdi::FtHandle h, uint32_t readMs,
                                                    uint32_t writeMs);
VESK_D2XX_API common::ftdi::FtStatus FT_Purge(common::ftdi::FtHandle h, uint32_t mask);
VESK_D2XX_API common::ftdi::FtStatus FT_Read(common::ftdi::FtHandle h, void* buffer, uint32_t n,
                                             uint32_t* got);
VESK_D2XX_API common::ftdi::FtStatus FT_Write(common::ftdi::FtHandle h, void* data, uint32_t n,
                                              uint32_t* written);
VESK_D2XX_API common::ftdi::FtStatus FT_EE_UASize(common::ftdi::FtHandle h, uint32_t* size);
VESK_D2XX_API common::ftdi::FtStatus FT_EE_UARead(common::ftdi::FtHandle h, uint8_t* buffer,
                                                  uint32_t n, uint32_t* got);
VESK_D2XX_API common::ftdi::FtStatus FT_EE_UAWrite(common::ftdi::FtHandle h, uint8_t* data,
                                                   uint32_t n);
VESK_D2XX_API common::ftdi::FtStatus FT_GetLibraryVersion(uint32_t* version);
VESK_D2XX_API common::ftdi::FtStatus FT_GetStatus(common::ftdi::FtHandle h, uint32_t* rx,
                                                  uint32_t* tx, uint32_t* events);
