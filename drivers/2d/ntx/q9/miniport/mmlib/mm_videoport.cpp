// The library's own video port: when its capture stream runs it describes the port, lays out the video
// and VBI autoflip surfaces in the video-port surface memory, checks the layout as a video-port driver
// would, programs the capture registers and hands the resulting window to the DirectDraw side.
#include <cstring>

#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "win/ks.h"
#include "win/video.h"

namespace mmlib {

namespace {

// Start turns the stream headers into a port description and surface layout in the context's one
// MM_VP_OBJECT, then bMMVideoPortUpdate runs Update, which checks that description, writes the
// registers and sends the window. A refused update switches capture off and clears the object, so
// a new start must come before the next update. vMMInitVideoPort has to run first, because it
// records the frame buffer addresses and the surface size that Clear carries over. Stop reverses
// the sequence: capture off, hook, closed window, cleared object.
constexpr ULONG kFourCCYuy2 = 'Y' | ('U' << 8) | ('Y' << 16) | (static_cast<ULONG>('2') << 24);
// The first character sits in the lowest byte, so these constants compare directly with
// biCompression.
constexpr ULONG kFourCCUyvy = 'U' | ('Y' << 8) | ('V' << 16) | (static_cast<ULONG>('Y') << 24);
constexpr ULONG kFourCCVbi = 'V' | ('B' << 8) | ('I' << 16) | (static_cast<ULONG>('D') << 24);

// Registers (dword indexes).
constexpr ULONG kRegVideoBuffer[4] = {584, 586, 585, 587};
// The video list is in buffer order, not register order: buffers 1 and 2 go to 586 and 585. With
// interleaving, buffers 0 and 1 are the two fields of the first surface, and 2 and 3 those of the
// second.
constexpr ULONG kRegVbiBuffer[2] = {591, 592};
constexpr ULONG kRegSingleBuffer = 603, kRegPitch = 588, kRegVideoVertical = 589, kRegVideoHorizontal = 590,
                kRegVbiVertical = 593, kRegVbiHorizontal = 594, kRegConnection = 595, kRegCaptureEnable = 596,
                kRegControl = 598;
// One bit in each byte, one byte for each buffer. Four buffers in use give 0x1010101, which is
// also the mode word handed over with the window.
constexpr ULONG kBufferBit[4] = {0x1, 0x100, 0x10000, 0x1000000};

// Info flags.
constexpr ULONG kInfoAutoflip = 0x1, kInfoCrop = 0x4, kInfoInterleave = 0x8, kInfoInvertPolarity = 0x10,
                kInfoPrescale = 0x40, kInfoSkipOdd = 0x80, kInfoSkipEven = 0x100, kInfoVbiOutput = 0x400,
                kInfoVbiFullWidth = 0x2000;

// The guid is the search key, control is ORed into the control word, and code is written whole to
// the connection register.
struct Connection {
  GUID guid;
  ULONG control;
  ULONG code;
};
constexpr Connection kConnections[] = {
    {{0x1352A560, 0xDA61, 0x11CF, {0x9B, 0x06, 0x00, 0xA0, 0xC9, 0x03, 0xA3, 0xB8}}, 0, 0},
    {{0xFCA326A0, 0xDA60, 0x11CF, {0x9B, 0x06, 0x00, 0xA0, 0xC9, 0x03, 0xA3, 0xB8}}, 0x800000, 0},
    {{0x92783220, 0xDA60, 0x11CF, {0x9B, 0x06, 0x00, 0xA0, 0xC9, 0x03, 0xA3, 0xB8}}, 0x1000000, 2},
    {{0x7C54A1E0, 0xD3CE, 0x11D1, {0x88, 0xB4, 0x00, 0x60, 0x97, 0x50, 0x21, 0xAC}}, 0x1800000, 2},
    {{0x332CF160, 0xDA61, 0x11CF, {0x9B, 0x06, 0x00, 0xA0, 0xC9, 0x03, 0xA3, 0xB8}}, 0x8000, 0},
};
// Index into kConnections of the entry that a start puts in the description: control bits
// 0x800000, code 0.
constexpr ULONG kDescriptionConnection = 1;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

MM_VP_OBJECT& Port(MM_CONTEXT* mm) { return mm->lib.videoPort; }

LONG Width(const MM_VP_RECT& r) { return r.right - r.left; }
LONG Height(const MM_VP_RECT& r) { return r.bottom - r.top; }

// Clears everything but what setup gave the object.
void Clear(MM_VP_OBJECT& p) {
  // The surface base is not among the kept values; each start takes it again from the grant.
  const ULONGLONG chipBase = p.chipBase;
  PVOID frameBuffer = p.frameBuffer;
  const ULONG surfaceSize = p.surfaceSize;
  p = MM_VP_OBJECT{};
  p.chipBase = chipBase;
  p.frameBuffer = frameBuffer;
  p.surfaceSize = surfaceSize;
}

// The chip address of a surface; false for one below the frame buffer.
bool ChipAddress(const MM_VP_OBJECT& p, const MM_VP_SURFACE& s, ULONG* address) {
  // The offset is added to the surface base in linear space, then the distance from the frame
  // buffer's start is rebased on chipBase. A surface at 0x100000 into the frame buffer with
  // chipBase 0x1000000 gets 0x1100000.
  const auto linear = reinterpret_cast<ULONG_PTR>(p.surfaceBase) + s.offset;
  const auto base = reinterpret_cast<ULONG_PTR>(p.frameBuffer);
  if (!p.surfaceBase || linear < base) return false;
  const ULONGLONG chip = linear - base + p.chipBase;
  // The buffer registers take 32-bit values, so a higher address is refused rather than cut off.
  // On failure *address is left as it was.
  if (chip > 0xFFFFFFFFull) return false;
  *address = static_cast<ULONG>(chip);
  return true;
}

// Wraps the window values in a private request, the same route for opening and closing: flags of 0
// with zero counts close it. The packet, request and input array live on this stack frame, so the
// request must be done with them when the call returns.
void SendWindow(MM_CONTEXT* mm, ULONG flags, ULONG videoCount, ULONG vbiCount, ULONG mode) {
  ULONG in[8] = {0, 0, flags, videoCount, vbiCount, 0, 0, mode};
  MM_PRIVATE_REQUEST r{MMREQ_VIDEOPORT_WINDOW, sizeof in, in, 0, nullptr};
  STATUS_BLOCK status{};
  VIDEO_REQUEST_PACKET packet{};
  packet.StatusBlock = &status;
  packet.InputBuffer = &r;
  packet.InputBufferLength = sizeof r;
  ulMMPrivateRequest(mm, 0, &packet);
}

ULONG Lines(LONG first, LONG bottom) {
  return (static_cast<ULONG>(first) & 0xFFF) | ((static_cast<ULONG>(bottom - 1) & 0xFFF) << 16);
}
// Unlike Lines, the high half holds a width, not an end. Both halves are in bytes, and the width
// is rounded down to a multiple of four: 720 pixels of 2 bytes give 1440.
ULONG Columns(LONG left, LONG right, ULONG bytesPerPixel) {
  const ULONG start = static_cast<ULONG>(left) * bytesPerPixel;
  const ULONG width = (static_cast<ULONG>(right - left) * bytesPerPixel) & ~3u;
  return (start & 0xFFFF) | ((width & 0xFFFF) << 16);
}

// Clears just the capture bit and keeps the register's other bits.
void DisableCapture(MM_CONTEXT* mm) { SetReg(mm, kRegCaptureEnable, Reg(mm, kRegCaptureEnable) & ~0x10u); }

// Ratio of a size to its prescaled size: 1, 2 or 4, else 0.
ULONG Ratio(LONG full, ULONG scaled) {
  // A zero scaled size is rejected before the division, and sizes that would enlarge or leave a
  // remainder are rejected too. 240 to 60 gives 4, while 720 to 240 gives 3 and so ends as 0.
  if (!scaled || static_cast<ULONG>(full) < scaled || static_cast<ULONG>(full) % scaled) return 0;
  const ULONG r = static_cast<ULONG>(full) / scaled;
  return r == 1 || r == 2 || r == 4 ? r : 0;
}

// Works in numbered steps on the description in the object. A refusal can come after state bits
// are set, or even after some registers are written, so the caller has to clean up when this
// returns false.
bool Update(MM_CONTEXT* mm) {
  MM_VP_OBJECT& p = Port(mm);
  const ULONG info = p.infoFlags;
  const bool autoflip = info & kInfoAutoflip, interleave = info & kInfoInterleave;
  const bool skip = info & (kInfoSkipOdd | kInfoSkipEven);
  // 1. surfaces
  if (p.videoCount > MM_VP_SURFACES || p.vbiCount > MM_VP_SURFACES || p.videoCount + p.vbiCount == 0) return false;
  // With autoflip the counts are bounded by the port's own limits. Without it several surfaces are
  // allowed, but they are flagged so that the window can report them.
  if (autoflip) {
    if (p.videoCount > p.autoflipSurfaces || p.vbiCount > p.vbiAutoflipSurfaces) return false;
    p.state |= MMVP_HW_AUTOFLIP;
  } else {
    if (p.videoCount > 1) p.state |= MMVP_SEVERAL_VIDEO;
    if (p.vbiCount > 1) p.state |= MMVP_SEVERAL_VBI;
  }
  for (ULONG i = 0; i < p.videoCount; ++i)
    if (p.video[i].width > p.maxWidth) return false;
  for (ULONG i = 0; i < p.vbiCount; ++i)
    if (p.vbi[i].width > p.maxVbiWidth) return false;
  // 2. windows
  const auto h = static_cast<LONG>(p.vbiHeight);
  MM_VP_RECT video{}, vbi{};
  // The crop is split at vbiHeight: lines above it go to the VBI window, lines from it down to the
  // video window. With a crop of 0 to 252 and 12 VBI lines, VBI gets 0 to 12 and video 12 to 252.
  if (info & kInfoCrop) {
    video = p.crop;
    if (h > p.crop.top) {
      vbi.top = p.crop.top;
      vbi.bottom = h;
      video.top = h;
    }
    // The VBI lines reach the end of the crop, so no video is left. The VBI window is cut back to
    // the crop's bottom, which the block above had set to h.
    if (h >= p.crop.bottom) {
      video = MM_VP_RECT{};
      vbi.bottom = p.crop.bottom;
    }
    // Full width takes the whole VBI line; otherwise VBI data is cropped to the same columns as
    // the video.
    vbi.left = (info & kInfoVbiFullWidth) ? 0 : p.crop.left;
    vbi.right = (info & kInfoVbiFullWidth) ? static_cast<LONG>(p.vbiWidth) : p.crop.right;
  } else {
    video = {0, 0, static_cast<LONG>(p.fieldWidth), static_cast<LONG>(p.fieldHeight)};
    if (h > 0) {
      vbi = {0, 0, static_cast<LONG>(p.vbiWidth), h};
      video.top = h;
    }
  }
  const auto fieldHeight = static_cast<LONG>(p.fieldHeight);
  if (video.bottom > fieldHeight || vbi.bottom > fieldHeight) return false;
  const bool hasVideo = Width(video) > 0 && Height(video) > 0;
  const bool hasVbi = Width(vbi) > 0 && Height(vbi) > 0;
  ULONG outWidth = hasVideo ? Width(video) : 0, outHeight = hasVideo ? Height(video) : 0;
  ULONG ratioX = 1, ratioY = 1;
  // Both ratios are taken from the video window after the VBI split, not from the whole crop. An
  // empty video window gives ratio 0, so prescaling without video is refused.
  if (info & kInfoPrescale) {
    ratioX = Ratio(Width(video), p.prescaleWidth);
    ratioY = Ratio(Height(video), p.prescaleHeight);
    if (!ratioX || !ratioY) return false;
    p.state |= MMVP_PRESCALE;
    outWidth = p.prescaleWidth;
    outHeight = p.prescaleHeight;
  }
  if (hasVideo) {
    if (!p.videoCount) return false;
    // The size that has to fit is the prescaled one when prescaling is on. An originX of 1 with a
    // 720-wide window already overruns a 720-wide surface.
    if (p.originX + outWidth > p.video[0].width || p.originY + outHeight > p.video[0].height) return false;
  }
  if (hasVbi && !p.vbiCount) return false;
  // 3. formats
  ULONG control = (p.control | 1);
  for (ULONG i = 0; i < p.videoCount; ++i) {
    // YUY2 needs its own format bit, UYVY is the setting without it, and other formats are
    // refused.
    if (p.video[i].fourCC == kFourCCYuy2)
      control |= 0x20000000;
    else if (p.video[i].fourCC != kFourCCUyvy)
      return false;
  }
  for (ULONG i = 0; i < p.vbiCount; ++i) {
    const MM_VP_SURFACE& s = p.vbi[i];
    // VBI surfaces must be 8-bit VBID and also agree with the described input, and with the
    // described output when the output flag is set.
    if (s.fourCC != kFourCCVbi || s.bitCount != 8 || s.fourCC != p.vbiFourCC || s.bitCount != p.vbiBits) return false;
    if ((info & kInfoVbiOutput) && (s.fourCC != p.vbiOutputFourCC || s.bitCount != p.vbiOutputBits)) return false;
  }
  const Connection* connection = nullptr;
  for (const Connection& c : kConnections)
    if (SameGuid(c.guid, p.connection)) connection = &c;
  if (!connection) return false;
  // 4., 5. capture off, pitches and windows
  DisableCapture(mm);
  // A VBI-only description has no video depth, so 2 bytes per pixel stands in. Capture is off from
  // here on, so the port does not run on half-written settings.
  const ULONG bpp = p.videoBits / 8 ? p.videoBits / 8 : 2;
  const ULONG pitch = p.videoCount ? p.video[0].pitch : 0;
  // An interleaved surface holds both fields on alternate lines, so one field has to step over two
  // lines: 1536 becomes 3072.
  SetReg(mm, kRegPitch, (interleave ? pitch * 2 : pitch) & 0xFFC);
  SetReg(mm, kRegVideoVertical, hasVideo ? Lines(video.top, video.bottom) : 0);
  SetReg(mm, kRegVideoHorizontal, hasVideo ? Columns(video.left, video.right, bpp) : 0);
  SetReg(mm, kRegVbiVertical, hasVbi ? Lines(vbi.top, vbi.bottom) : 0);
  SetReg(mm, kRegVbiHorizontal, hasVbi ? Columns(vbi.left, vbi.right, 1) : 0);
  // 6. buffer addresses
  ULONG buffer[4] = {}, used = 0;
  if (hasVideo) {
    ULONG surface[4] = {};
    for (ULONG i = 0; i < p.videoCount && i < 4; ++i)
      if (!ChipAddress(p, p.video[i], &surface[i])) return false;
    buffer[0] = surface[0] + p.originX * bpp;
    used = 0x1;
    // Value and bit are recorded together, because the loop below writes a buffer register just
    // when its bit is set.
    auto set = [&](ULONG i, ULONG value) {
      buffer[i] = value;
      used |= kBufferBit[i];
    };
    if (autoflip) {
      if ((p.videoCount == 3 || p.videoCount == 4) && !(interleave && !skip)) {
        set(2, surface[2]);
        if (p.videoCount == 4) set(3, surface[3]);
      }
      if (p.videoCount >= 2) {
        // Two interleaved surfaces make four buffers: each surface's start, and one line further
        // down for its other field. For surfaces s0 and s1 with pitch 1536 these are s0, s0 +
        // 1536, s1 and s1 + 1536.
        if (interleave) {
          set(1, buffer[0] + pitch);
          set(2, surface[1]);
          set(3, surface[1] + p.video[1].pitch);
        } else {
          set(skip ? 2 : 1, surface[1]);
        }
      }
    } else {
      // Without autoflip both fields go to the first surface: one line apart when interleaved, at
      // the same address when not. If a field is skipped, buffer 1 stays unused.
      p.state |= MMVP_SINGLE_BUFFER;
      if (interleave)
        set(1, buffer[0] + pitch);
      else if (!skip)
        set(1, buffer[0]);
      SetReg(mm, kRegSingleBuffer, buffer[0]);
    }
    for (ULONG i = 0; i < 4; ++i)
      if (used & kBufferBit[i]) {
        SetReg(mm, kRegVideoBuffer[i], buffer[i]);
        p.videoBuffers++;
      }
    p.state |= MMVP_VIDEO_CAPTURE;
  }
  if (hasVbi) {
    ULONG first = 0, second = 0;
    if (!ChipAddress(p, p.vbi[0], &first)) return false;
    // The second address falls back to the first, so both registers hold a valid address even with
    // one surface. With three surfaces the registers still take just the first two.
    second = first;
    if (autoflip && (p.vbiCount == 2 || p.vbiCount == 3) && !ChipAddress(p, p.vbi[1], &second)) return false;
    SetReg(mm, kRegVbiBuffer[0], first);
    SetReg(mm, kRegVbiBuffer[1], second);
    p.vbiBuffers = second == first ? 1 : 2;
    p.state |= MMVP_VBI_CAPTURE;
  }
  p.bufferBits = used;
  // 7. control word
  if (info & kInfoSkipEven) {
    // Skip-even wins if both skip flags are set. Skip-odd adds no control bit here; it shows in
    // the state and in the missing 0x10.
    p.state |= MMVP_SKIP_EVEN;
    control |= 0x2;
  } else if (info & kInfoSkipOdd) {
    p.state |= MMVP_SKIP_ODD;
  } else {
    control |= 0x10;
  }
  if (interleave) {
    p.state |= MMVP_INTERLEAVED;
    if (p.state & MMVP_SINGLE_BUFFER) control |= 0x40;
  }
  if (autoflip && p.videoBuffers) {
    ULONG buffers = p.videoBuffers;
    // Without interleaving or skipping, two buffers are counted as one pair. The field stores the
    // count less one.
    if ((buffers == 2 || buffers == 4) && !skip && !interleave) buffers /= 2;
    control |= (buffers - 1) << 7;
  }
  if (info & kInfoInvertPolarity) control |= 0x200;
  control |= connection->control | 0x4000000;
  // Ratio 1 sets nothing, 2 sets the lower bit of the pair and 4 the upper one; the vertical pair
  // works the same way.
  if (ratioX > 3) control |= 0x100000;
  else if (ratioX >= 2) control |= 0x80000;
  if (ratioY > 3) control |= 0x400000;
  else if (ratioY >= 2) control |= 0x200000;
  p.control = control;
  SetReg(mm, kRegControl, control);
  // The bit is read back from the chip, not taken from control. When it is set and buffers 2 and 3
  // are unused, they repeat buffers 0 and 1 so that they do not hold old addresses.
  if ((Reg(mm, kRegControl) & 0x4) && !(used & (kBufferBit[2] | kBufferBit[3]))) {
    SetReg(mm, kRegVideoBuffer[2], buffer[0]);
    SetReg(mm, kRegVideoBuffer[3], buffer[1]);
  }
  SetReg(mm, kRegConnection, connection->code);
  // 8. start
  vMMVideoPortStartHook(mm);
  // Control is read again after the start hook, so changes the hook made to the register survive,
  // apart from bit 0x8.
  ULONG c = Reg(mm, kRegControl) & ~0x8u;
  if (p.state & (MMVP_VIDEO_CAPTURE | MMVP_VBI_THROUGH_VIDEO)) {
    if (p.state & MMVP_SINGLE_BUFFER)
      c &= ~0x1u;
    else
      c |= 0x1;
  }
  if ((p.state & MMVP_VBI_CAPTURE) && !(p.state & MMVP_VBI_THROUGH_VIDEO))
    c |= 0x2000;
  else
    c &= ~0x2000u;
  SetReg(mm, kRegControl, c);
  // Capture is enabled last, once the addresses, windows and control word are in place.
  ULONG enable = Reg(mm, kRegCaptureEnable);
  if (p.state & (MMVP_VIDEO_CAPTURE | MMVP_VBI_CAPTURE)) enable |= 0x10;
  if (p.state & MMVP_SINGLE_BUFFER) enable |= 0x1;
  SetReg(mm, kRegCaptureEnable, enable);
  p.state |= MMVP_CAPTURE_ENABLED;
  p.videoWindow = video;
  p.vbiWindow = vbi;
  // 9. the window for the DirectDraw side
  ULONG flags = 0x1;
  if (p.state & MMVP_VIDEO_CAPTURE) flags |= 0x10;
  if (p.state & MMVP_VBI_CAPTURE) flags |= 0x20;
  if (p.state & MMVP_SINGLE_BUFFER) flags |= 0x40;
  // Several surfaces are reported just for a port without hardware autoflip.
  if (p.state & MMVP_HW_AUTOFLIP) {
    flags |= 0x100000;
  } else {
    if (p.state & MMVP_SEVERAL_VIDEO) flags |= 0x200000;
    if (p.state & MMVP_SEVERAL_VBI) flags |= 0x400000;
  }
  if (p.state & MMVP_INTERLEAVED) flags |= 0x1000;
  if (p.state & MMVP_SKIP_EVEN) flags |= 0x2000;
  if (p.state & MMVP_SKIP_ODD) flags |= 0x4000;
  // Bit 0x1 is set in the mode even for VBI alone, where no video buffer is in use.
  SendWindow(mm, flags, p.videoBuffers, p.vbiBuffers, used | 0x1);
  return true;
}

}  // namespace

// Needs the context's frame buffer pointer and chip base already filled in, since it copies them.
void vMMInitVideoPort(MM_CONTEXT* mm) {
  MM_VP_OBJECT& p = Port(mm);
  p = MM_VP_OBJECT{};
  p.chipBase = mm->cardFrameBufferBase;
  p.frameBuffer = mm->frameBuffer;
  p.surfaceSize = MM_VP_SURFACE_BYTES;
}

BOOL bMMVideoPortUpdate(MM_CONTEXT* mm) {
  // The created bit is set by a start and lost in Clear, so an update before a start, or after a
  // refused one, stops here.
  if (!mm || !HasRegisters(mm) || !(Port(mm).state & MMVP_CREATED)) return FALSE;
  if (Update(mm)) return TRUE;
  DisableCapture(mm);
  Clear(Port(mm));
  return FALSE;
}

BOOL bMMVideoPortStart(MM_CONTEXT* mm, const KS_VIDEOINFOHEADER* videoInfo, const KS_VBIINFOHEADER* vbiInfo,
                       ULONG videoLines, ULONG vbiLines, ULONG fieldRate, ULONG, BOOL ntsc) {
  if (!mm || !HasRegisters(mm)) return FALSE;
  MM_VP_OBJECT& p = Port(mm);
  Clear(p);
  // 1. capabilities
  p.maxWidth = p.maxVbiWidth = p.maxHeight = 4096;
  p.autoflipSurfaces = p.vbiAutoflipSurfaces = 4;
  // 2. description
  const bool video = videoInfo && videoInfo->AvgTimePerFrame != 0;
  const bool vbi = vbiInfo && vbiInfo->SamplingFrequency != 0;
  if (!video && !vbi) return FALSE;
  if (!video) videoLines = 0;  // the line counts of a part the stream does not carry count for nothing
  if (!vbi) vbiLines = 0;
  // biWidth is signed, so it is checked for being positive before the cast to ULONG.
  if (video && (videoInfo->bmiHeader.biWidth <= 0 || videoInfo->bmiHeader.biWidth > 4096)) return FALSE;
  if (videoLines > 4096 || vbiLines > 4096 || (vbi && vbiInfo->StrideInBytes > 4096)) return FALSE;
  p.fieldWidth = video ? static_cast<ULONG>(videoInfo->bmiHeader.biWidth) : 720;
  p.vbiWidth = vbi ? vbiInfo->StrideInBytes : 0;
  if (video) {
    p.videoFourCC = videoInfo->bmiHeader.biCompression;
    if (p.videoFourCC != kFourCCYuy2 && p.videoFourCC != kFourCCUyvy) return FALSE;
    p.videoBits = 16;
  }
  p.vbiFourCC = kFourCCVbi;
  p.vbiBits = 8;
  p.vbiOutputFourCC = kFourCCVbi;
  p.vbiOutputBits = 8;
  // The video value holds autoflip, crop, interleave and full VBI width, plus 0x4000, which has no
  // constant here. VBI alone takes autoflip and crop, so its columns follow the 720-wide crop.
  p.infoFlags = video ? 0x600D : 0x5;
  // VBI lines come first in the field with the video below them; Update splits the crop at
  // vbiHeight.
  p.crop = {0, 0, static_cast<LONG>(p.fieldWidth), static_cast<LONG>(videoLines + vbiLines)};
  p.vbiHeight = vbiLines;
  // surfaces, one after the other from the surface base
  // The granted memory becomes the surface base only when it holds at least the surface size; the
  // surfaces then stay inside the grant.
  const ULONG size = mm->lib.grants.videoPortSurfaceLength;
  p.surfaceBase = size >= p.surfaceSize ? mm->lib.grants.videoPortSurface : nullptr;
  ULONGLONG next = 0;
  if (video) {
    // Two bytes per pixel, rounded up to 128: 720 pixels are 1440 bytes, giving a pitch of 1536.
    const ULONG pitch = (p.fieldWidth * 2 + 127) & ~127u;
    for (ULONG i = 0; i < 2; ++i) {
      // Each surface holds a whole frame, hence twice the field's lines. The 4096 limits above
      // keep offsets well inside 32 bits: two of the largest surfaces take 134217728 bytes.
      p.video[i] = {static_cast<ULONG>(next), p.fieldWidth, 2 * videoLines, pitch, p.videoFourCC, 16};
      next += static_cast<ULONGLONG>(pitch) * 2 * videoLines;
    }
    p.videoCount = 2;
  }
  if (vbi) {
    const ULONG count = video ? 2 : 3;
    for (ULONG i = 0; i < count; ++i) {
      p.vbi[i] = {static_cast<ULONG>(next), p.vbiWidth, vbiLines, p.vbiWidth, kFourCCVbi, 8};
      next += static_cast<ULONGLONG>(p.vbiWidth) * vbiLines;
    }
    p.vbiCount = count;
  }
  // The total is known only after the layout, so the grant is checked here, before any register is
  // touched.
  if (!p.surfaceBase || next > size) {
    Clear(p);
    return FALSE;
  }
  p.fieldHeight = video ? videoLines + vbiLines : vbiLines + 240;
  ULONG rate = fieldRate;
  if (video) {
    // A field shorter than the frame height means two fields per frame, so the rate doubles: 252
    // lines against 480 turn 5994 into 11988. The compare is signed, so a negative biHeight never
    // doubles it.
    if (static_cast<LONG>(p.fieldHeight) < videoInfo->bmiHeader.biHeight) rate *= 2;
  } else {
    rate = ntsc ? 5994 : 5000;
  }
  // Guards the division below, since a caller may pass a field rate of 0.
  if (!rate) {
    Clear(p);
    return FALSE;
  }
  // The rate is in hundredths of a field per second: 5994 gives 16683 microseconds.
  p.microsecondsPerField = 100000000 / rate;
  p.maxPixelsPerSecond = static_cast<ULONGLONG>(p.fieldWidth) * p.fieldHeight * rate;
  p.connection = kConnections[kDescriptionConnection].guid;
  p.portWidth = 8;
  // 3. created, then programmed
  p.state = MMVP_CREATED;
  return bMMVideoPortUpdate(mm);
}

BOOL bMMVideoPortStop(MM_CONTEXT* mm) {
  if (!mm || !HasRegisters(mm)) return FALSE;
  MM_VP_OBJECT& p = Port(mm);
  // The state bits are read before Clear wipes them, which is why clearing comes last. Stopping a
  // port that is not running still succeeds.
  if (p.state & MMVP_CAPTURE_ENABLED) DisableCapture(mm);
  vMMVideoPortStopHook(mm);
  SendWindow(mm, 0, 0, 0, 0);
  Clear(p);
  return TRUE;
}

}  // namespace mmlib
