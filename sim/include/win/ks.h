// Stream format records a capture driver hands the multimedia library when it starts video or VBI
// capture. Our own declarations, laid out at the sizes the records have (88 and 44 bytes).
#pragma once

#include "win/types.h"

extern "C" {

struct KS_RECT {
  LONG left, top, right, bottom;
};

struct KS_BITMAPINFOHEADER {
  ULONG biSize;
  LONG biWidth;
  LONG biHeight;
  USHORT biPlanes;
  USHORT biBitCount;
  ULONG biCompression;  // the FourCC of the pixels
  ULONG biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  ULONG biClrUsed;
  ULONG biClrImportant;
};

struct KS_VIDEOINFOHEADER {
  KS_RECT rcSource;
  KS_RECT rcTarget;
  ULONG dwBitRate;
  ULONG dwBitErrorRate;
  LONGLONG AvgTimePerFrame;  // 100-ns units; nonzero: the stream carries video
  KS_BITMAPINFOHEADER bmiHeader;
};
static_assert(sizeof(KS_VIDEOINFOHEADER) == 88);

struct KS_VBIINFOHEADER {
  ULONG StartLine;
  ULONG EndLine;
  ULONG SamplingFrequency;  // nonzero: the stream carries VBI data
  ULONG MinLineStartTime;
  ULONG MaxLineStartTime;
  ULONG ActualLineStartTime;
  ULONG ActualLineEndTime;
  ULONG VideoStandard;
  ULONG SamplesPerLine;
  ULONG StrideInBytes;  // bytes of one VBI line
  ULONG BufferSize;
};
static_assert(sizeof(KS_VBIINFOHEADER) == 44);

}  // extern "C"
