#pragma once
// The FTDI layer over libftdi1 (Debian's libftdi1-dev), for Linux machines where the vendor's
// D2XX library is not installed. Each D2XX call of the Library view maps onto libftdi1: a
// listing walks the devices that ftdi_usb_find_all sees, an open device is its own libftdi1
// context, a read gathers what libftdi1 returns until the asked count has arrived or the read
// time-out has passed (the D2XX behaviour), and the EEPROM user area is the free space between
// the end of the EEPROM's string descriptors and its checksum word, as the chips lay it out.
// The calls go through a table, so that the mapping can be tested against a stand-in.
// Thread-safety: a device's calls from one task at a time, except Read beside the others (as
// D2XX allows: libftdi1 serialises its transfers on the USB handle); listing from any task.

#include <memory>

#include "common/ftdi/d2xx.hpp"

struct ftdi_context;
struct ftdi_device_list;
struct libusb_device;

namespace common::ftdi {

// The libftdi1 calls the backend makes, with libftdi1's own signatures; setTimeouts stands for
// the two time-out fields of the context, which libftdi1 has no call for.
struct LibFtdiCalls {
  ftdi_context* (*newContext)();
  void (*freeContext)(ftdi_context*);
  int (*findAll)(ftdi_context*, ftdi_device_list**, int vendor, int product);
  void (*listFree)(ftdi_device_list**);
  int (*getStrings)(ftdi_context*, libusb_device*, char* manufacturer, int manufacturerSize,
                    char* description, int descriptionSize, char* serial, int serialSize);
  int (*openDev)(ftdi_context*, libusb_device*);
  int (*close)(ftdi_context*);
  int (*reset)(ftdi_context*);
  int (*setBitmode)(ftdi_context*, unsigned char mask, unsigned char mode);
  int (*setLatencyTimer)(ftdi_context*, unsigned char ms);
  int (*readChunksize)(ftdi_context*, unsigned int);
  int (*writeChunksize)(ftdi_context*, unsigned int);
  int (*setFlowControl)(ftdi_context*, int flow);
  void (*setTimeouts)(ftdi_context*, int readMs, int writeMs);
  int (*purgeRx)(ftdi_context*);
  int (*purgeTx)(ftdi_context*);
  int (*read)(ftdi_context*, unsigned char*, int);
  int (*write)(ftdi_context*, const unsigned char*, int);
  int (*readEeprom)(ftdi_context*);
  int (*eepromSize)(ftdi_context*, int* bytes);
  int (*eepromBuf)(ftdi_context*, unsigned char*, int);
  int (*libraryVersion)();  // major << 16 | minor << 8 | micro
};

// The table that points into libftdi1.
LibFtdiCalls RealLibFtdi();

std::shared_ptr<Library> NewLibFtdi(LibFtdiCalls calls = RealLibFtdi());

}  // namespace common::ftdi
