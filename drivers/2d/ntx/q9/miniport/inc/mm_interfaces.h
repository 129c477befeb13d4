// What outside capture drivers see of the multimedia library: the interface records handed out by GUID,
// the I2C and GPIO control blocks, the private request record and its codes.
#pragma once

#include <cstddef>

#include "win/dxapi.h"  // GUID_DxApi
#include "win/types.h"
#include "win/video.h"

extern "C" {

// ---- GUIDs ----
constexpr GUID GUID_I2C_INTERFACE = {0x02295E86, 0xBB3F, 0x11D0, {0x80, 0xCE, 0x00, 0x20, 0xAF, 0xF7, 0x49, 0x1E}};
constexpr GUID GUID_GPIO_INTERFACE = {0x02295E87, 0xBB3F, 0x11D0, {0x80, 0xCE, 0x00, 0x20, 0xAF, 0xF7, 0x49, 0x1E}};
constexpr GUID MM_GUID_SERVICE_TABLE = {0xAD5D6C00, 0x673A, 0x11D1, {0x90, 0x65, 0x00, 0xA0, 0x24, 0x81, 0xE0, 0x6C}};
constexpr GUID MM_TABLE_INTERFACE = {0xD24AB480, 0xB4D5, 0x11D1, {0x90, 0x65, 0x00, 0xA0, 0x24, 0x81, 0xE0, 0x6C}};
constexpr GUID MM_TABLE_INTERFACE2 = {0x299D9CA0, 0x69C3, 0x11D2, {0xBE, 0x4D, 0x00, 0x80, 0x29, 0xE7, 0x5C, 0xEB}};
constexpr GUID MM_VIP_INTERFACE = {0x57B18CA0, 0x8742, 0x11D1, {0x90, 0x65, 0x00, 0xA0, 0x24, 0x81, 0xE0, 0x6C}};
constexpr GUID MM_GUID_UNSUPPORTED_PAIR = {0xA486E1E0, 0xE5DA, 0x11D2, {0xBE, 0x4D, 0x00, 0x80, 0x29, 0xE7, 0x5C, 0xEB}};
constexpr GUID MM_GUID_CLIENT_FLAG = {0x038D2B00, 0xD6DF, 0x11D2, {0xBE, 0x4D, 0x00, 0x80, 0x29, 0xE7, 0x5C, 0xEB}};
constexpr GUID MM_GUID_CLIENT_VALUE = {0x6AA1C4C0, 0xC3D3, 0x11D5, {0x91, 0x87, 0x00, 0x01, 0x03, 0xC2, 0x4D, 0xD9}};
constexpr GUID MM_GUID_CLIENT_PARAMETER = {0xCF1933DA, 0x84DD, 0x4F43, {0x94, 0x49, 0xA6, 0x4D, 0x48, 0x36, 0x23, 0xFB}};
constexpr GUID MM_VIP_INTERFACE2 = {0x791B434C, 0xC027, 0x4568, {0x83, 0xF2, 0x32, 0xE1, 0x56, 0xB1, 0x86, 0xA0}};
constexpr GUID MM_GUID_INTERRUPT_CONTROL = {0xD5DF4597, 0x73ED, 0x49BE, {0x80, 0x78, 0x09, 0x8A, 0xC4, 0x08, 0x5B, 0x0A}};
constexpr GUID MM_GUID_CAPTURE_STREAM = {0x580F6ABA, 0xA77A, 0x4D97, {0x8D, 0xA6, 0x71, 0x3E, 0x20, 0xDF, 0x63, 0x80}};
constexpr GUID MM_GUID_ASIC_INFO = {0x10B9841C, 0xD01F, 0x40A1, {0x94, 0xAA, 0xBF, 0x0E, 0x6E, 0xDA, 0x63, 0xA6}};
constexpr GUID MM_GUID_CLIENT_CALLBACK = {0xE48A1AAA, 0x6213, 0x47D1, {0xB5, 0x54, 0xDC, 0xB4, 0x95, 0x07, 0x7C, 0xAD}};
// The private query routine the GPIO query hands out answers under this GUID.
constexpr GUID MM_GUID_GPIO_PRIVATE = {0xE3F5D200, 0x6714, 0x11D1, {0x90, 0x65, 0x00, 0xA0, 0x24, 0x81, 0xE0, 0x6C}};

// ---- I2C ----
struct I2C_CONTROL {
  ULONG Command;  // I2C_COMMAND_*
  ULONG dwCookie;
  UCHAR Data;
  UCHAR Reserved[3];
  ULONG Flags;   // I2C_FLAGS_*
  ULONG Status;  // I2C_STATUS_*
  ULONG ClockRate;
};
static_assert(sizeof(I2C_CONTROL) == 24 && offsetof(I2C_CONTROL, Flags) == 12 && offsetof(I2C_CONTROL, ClockRate) == 20);
constexpr ULONG I2C_COMMAND_NULL = 0, I2C_COMMAND_READ = 1, I2C_COMMAND_WRITE = 2, I2C_COMMAND_STATUS = 4,
                I2C_COMMAND_RESET = 8;
constexpr ULONG I2C_FLAGS_START = 0x1, I2C_FLAGS_STOP = 0x2, I2C_FLAGS_ACK = 0x10;
constexpr ULONG I2C_STATUS_NOERROR = 0, I2C_STATUS_BUSY = 1, I2C_STATUS_ERROR = 2;

using PFN_I2C_OPEN = ULONG (*)(PVOID DeviceObject, ULONG Acquire, I2C_CONTROL* Control);
using PFN_I2C_ACCESS = ULONG (*)(PVOID DeviceObject, I2C_CONTROL* Control);
struct I2CINTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PFN_I2C_OPEN i2cOpen;
  PFN_I2C_ACCESS i2cAccess;
};
constexpr USHORT I2CINTERFACE_SIZE = sizeof(I2CINTERFACE);

// ---- GPIO ----
struct GPIO_CONTROL;
using PFN_GPIO_COMPLETION = void (*)(GPIO_CONTROL* Control);
using PFN_MM_PRIVATE_QUERY_BY_DEVICE = void (*)(PVOID DeviceObject, const GUID* Guid, PVOID* Record);
struct GPIO_CONTROL {
  ULONG Command;  // GPIO_COMMAND_*
  ULONG Flags;    // unit width: 1 byte, 2 word, 4 dword
  ULONG dwCookie;
  ULONG Status;   // GPIO_STATUS_*
  ULONG nBytes;
  ULONG nBufferSize;  // units
  ULONG AsynchCompleteThreshold;
  PUCHAR Pins;
  PUCHAR Buffer;
  PFN_GPIO_COMPLETION AsynchCompleteCallback;
  GUID PrivateInterfaceType;
  PFN_MM_PRIVATE_QUERY_BY_DEVICE PrivateInterface;
};
constexpr ULONG GPIO_COMMAND_QUERY = 1, GPIO_COMMAND_OPEN_PINS = 2, GPIO_COMMAND_CLOSE_PINS = 4,
                GPIO_COMMAND_READ_BUFFER = 8, GPIO_COMMAND_WRITE_BUFFER = 16;
constexpr ULONG GPIO_STATUS_NOERROR = 0, GPIO_STATUS_BUSY = 1, GPIO_STATUS_ERROR = 2, GPIO_STATUS_ASYNCH = 4;

using PFN_GPIO_OPEN = ULONG (*)(PVOID DeviceObject, ULONG Acquire, GPIO_CONTROL* Control);
using PFN_GPIO_ACCESS = ULONG (*)(PVOID DeviceObject, GPIO_CONTROL* Control);
struct GPIOINTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PFN_GPIO_OPEN gpioOpen;
  PFN_GPIO_ACCESS gpioAccess;
};
constexpr USHORT GPIOINTERFACE_SIZE = sizeof(GPIOINTERFACE);

// ---- private interfaces (the record's size field must hold the constant of its kind) ----
struct MM_PRIVATE_INTERFACE_24 {  // the 24-byte kind: context and two routines
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PVOID Reserved[2];
  PVOID Routine[2];
};
struct MM_PRIVATE_INTERFACE_12 {  // the 12-byte kind: two words after the header
  USHORT Size;
  USHORT Version;
  PVOID Word[2];
};
struct MM_PRIVATE_INTERFACE_8 {  // the 8-byte kind: one routine
  USHORT Size;
  USHORT Version;
  PVOID Routine;
};
constexpr USHORT MM_PRIVATE_INTERFACE_24_SIZE = sizeof(MM_PRIVATE_INTERFACE_24);
constexpr USHORT MM_PRIVATE_INTERFACE_12_SIZE = sizeof(MM_PRIVATE_INTERFACE_12);
constexpr USHORT MM_PRIVATE_INTERFACE_8_SIZE = sizeof(MM_PRIVATE_INTERFACE_8);

// The static table the service-table GUID hands out in place of the caller's record.
struct MM_SERVICE_TABLE {
  PFN_MM_PRIVATE_QUERY_BY_DEVICE QueryPrivateInterface;
  ULONG (*GetMultimediaTable)(PVOID DeviceObject, PVOID Buffer, PULONG Size);
  ULONG (*NoOperation)(PVOID, PVOID, PVOID);
};

// ---- private requests (IOCTL_MP_MM_REQUEST) ----
struct MM_PRIVATE_REQUEST {
  ULONG ulCode;  // MMREQ_*
  ULONG ulInputSize;
  PVOID pvInput;
  ULONG ulOutputSize;
  PVOID pvOutput;
};
constexpr ULONG MM_PRIVATE_REQUEST_SIZE = sizeof(MM_PRIVATE_REQUEST);
constexpr ULONG MMREQ_VIDEOPORT_WINDOW = 0x5A454CF0;
constexpr ULONG MMREQ_QUERY_PORT_CONFIG = 0x5A454CF2;
constexpr ULONG MMREQ_QUERY = 0x5A454CF3;
constexpr ULONG MMREQ_GET_VALUE = 0x5A454CF4;
constexpr ULONG MMREQ_SET_VALUE = 0x5A454CF5;
constexpr ULONG MMREQ_REGLIST_START = 0x5A454CF6;
constexpr ULONG MMREQ_REGLIST_STOP = 0x5A454CF7;
constexpr ULONG MMREQ_RESERVED_F8 = 0x5A454CF8;
constexpr ULONG MMREQ_REGLIST_WRITE_SYNC = 0x5A454CFA;
constexpr ULONG MMREQ_REGLIST_STATUS = 0x5A454CFB;
constexpr ULONG MMREQ_REGLIST_WRITE = 0x5A454CFC;
constexpr ULONG MMREQ_REGLIST_CONFIGURE = 0x5A454CFD;
constexpr ULONG MMREQ_REFUSED = 0xFFFFFFFF;
constexpr ULONG MMQUERY_GET_VERSION = 0x54430000;
constexpr ULONG MMQUERY_DETECT_HARDWARE = 0x54430001;
constexpr ULONG MMQUERY_START_TRANSFER = 0x54430005;
constexpr ULONG MMQUERY_STOP_TRANSFER = 0x54430006;
constexpr ULONG MMQUERY_STATUS_OK = 0x54530000;
constexpr ULONG MMQUERY_STATUS_FAILED = 0x5453F000;
constexpr char MMLIB_VERSION[] = "4.12.0136";

// ---- routines handed out ----
ULONG i2cOpen(PVOID DeviceObject, ULONG Acquire, I2C_CONTROL* Control);
ULONG i2cAccess(PVOID DeviceObject, I2C_CONTROL* Control);
ULONG gpioOpen(PVOID DeviceObject, ULONG Acquire, GPIO_CONTROL* Control);
ULONG gpioAccess(PVOID DeviceObject, GPIO_CONTROL* Control);
void vMMQueryPrivateInterface(PVOID MmContext, const GUID* Guid, PVOID* Record);
void vMMQueryPrivateInterfaceByDevice(PVOID DeviceObject, const GUID* Guid, PVOID* Record);
ULONG ulMMGetMultimediaTable(PVOID MmContext, PVOID Buffer, PULONG Size);
ULONG ulMMGetHardwareTable(PVOID MmContext, PVOID Buffer, PULONG Size);
ULONG ulMMGetMultimediaTableByDevice(PVOID DeviceObject, PVOID Buffer, PULONG Size);
ULONG ulMMGetTableByType(PVOID MmContext, ULONG Type, PVOID Buffer, PULONG Size);
ULONG ulMMGetTableRevision(PVOID MmContext, ULONG Type, PULONG Revision);
ULONG ulMMNoOperation(PVOID, PVOID, PVOID);
ULONG ulMMSetClientFlag(PVOID DeviceObject, ULONG Value);
ULONG ulMMGetClientFlag(PVOID DeviceObject, PULONG Value);
ULONG ulMMSetClientValue(PVOID DeviceObject, ULONG Value);
ULONG ulMMGetClientValue(PVOID DeviceObject, PULONG Value);
ULONG ulMMSetClientParameter(PVOID DeviceObject, ULONG Parameter, ULONG Value);
ULONG ulMMGetAsicInfo(PVOID DeviceObject, PULONG Info);
ULONG ulMMRegisterClientCallback(PVOID DeviceObject, PVOID Context, PVOID Callback);
ULONG ulMMInvokeClientCallback(PVOID DeviceObject, PVOID Argument);


// ---- the capture stream (the record of MM_GUID_CAPTURE_STREAM: Word[0] the context, Word[1] the routine) ----
// A capture driver that lets the library run the capture opens the device, a second level and up to
// three streams, queues empty buffers and starts; every field fills the next buffer. Every input is a
// row of pointer-sized slots (handles are addresses); the output is {result, handle}.
using PFN_MM_CAPTURE_STREAM_CONTROL = ULONG (*)(PVOID MmContext, ULONG Request, PVOID Input, ULONG InputSize,
                                                PVOID Output, ULONG OutputSize);
constexpr ULONG MMCS_CLOSE = 1281, MMCS_OPEN_DEVICE = 1282, MMCS_OPEN_PORT = 1284, MMCS_SET_FIELD_COUNTER = 1287,
                MMCS_RESERVED = 1288, MMCS_ADD_EVENT = 1296, MMCS_REMOVE_EVENT = 1297, MMCS_OPEN_STREAM = 1299,
                MMCS_QUEUE_BUFFER = 1300, MMCS_FLUSH = 1301, MMCS_START = 1380;
enum MMCS_RESULT : ULONG {
  MMCS_DONE = 0,
  MMCS_DEVICE_OPEN = 1,
  MMCS_PORT_OPEN = 2,
  MMCS_WRONG_DEVICE = 3,
  MMCS_WRONG_PORT = 4,
  MMCS_NO_STREAM = 5,
  MMCS_NO_STREAM_SLOT = 6,
  MMCS_STREAMS_OPEN = 7,
  MMCS_WRONG_PORT_ON_CLOSE = 8,
  MMCS_WRONG_DEVICE_ON_CLOSE = 9,
  MMCS_NO_EVENT_SLOT = 10,
  MMCS_NO_EVENT = 11,
  MMCS_RING_FULL = 12,
  MMCS_CLOSING = 13,
  MMCS_BUSY = 14,
  MMCS_NOT_SUPPORTED = 15,
  MMCS_STREAM_NOT_STARTED = 16,
  MMCS_PORT_NOT_STARTED = 17,
};
struct MM_CS_OUTPUT {
  ULONG result;      // MMCS_RESULT
  ULONG_PTR handle;  // of what an open request opened
};
constexpr ULONG MM_CS_OUTPUT_SIZE = sizeof(MM_CS_OUTPUT);

// Stream flags: what the stream carries; MMCS_STREAM_NO_START opens it without starting the capture.
constexpr ULONG MMCS_STREAM_VIDEO = 0x1, MMCS_STREAM_VBI = 0x2, MMCS_STREAM_NO_START = 0x1000;
struct MM_CS_STREAM_HEADER {
  ULONG_PTR deviceHandle;
  ULONG_PTR portHandle;
  ULONG firstLine;  // of every transfer, in lines of the autoflip surface
  ULONG lastLine;
  ULONG values[3];  // kept for the caller
  ULONG flags;      // MMCS_STREAM_*
};
// A full buffer: (context, 0, the buffer's value, its status pair {field counter, polarity}).
using PFN_MM_CS_COMPLETION = void (*)(PVOID Context, ULONG Zero, ULONG_PTR Value, PULONG StatusPair);
// A notification: (event bit, context).
using PFN_MM_CS_EVENT = void (*)(ULONG Event, PVOID Context);
struct MM_CS_OPEN_STREAM {
  MM_CS_STREAM_HEADER* header;
  ULONG_PTR callerValue;
  ULONG_PTR ntsc;
  ULONG_PTR videoLines;
  ULONG_PTR vbiLines;
  ULONG_PTR fieldRate;  // hundredths of a field per second
  const void* video;    // KS_VIDEOINFOHEADER or null
  const void* vbi;      // KS_VBIINFOHEADER or null
  PFN_MM_CS_COMPLETION completion;
  PVOID completionContext;
};
// Events a notification slot may ask for: notifications 1 to 4 (before and after a mode set, 3 and 4).
constexpr ULONG MMCS_EVENT_BEFORE_MODE_SET = 8, MMCS_EVENT_AFTER_MODE_SET = 16, MMCS_EVENT_NOTIFY3 = 32,
                MMCS_EVENT_NOTIFY4 = 64;
ULONG ulMMCaptureStreamControl(PVOID MmContext, ULONG Request, PVOID Input, ULONG InputSize, PVOID Output,
                               ULONG OutputSize);

}  // extern "C"
