// The test display driver's switches and its record of how the engine called it. The driver is linked
// into tests directly and also built as the image "Testdisp.dll"; either way TestDriverGetState gives the
// record of that copy of the driver.
#pragma once

#include "win/ddraw.h"
#include "win/winddi.h"

// Pool tags of the driver's memory (its device records, sessions and device bitmaps).
constexpr ULONG kTestPdevTag = 0x76645054;     // "TPdv"
constexpr ULONG kTestSessionTag = 0x73655354;  // "TSes"
constexpr ULONG kTestBitmapTag = 0x6D625454;   // "TTbm"
constexpr ULONG kTestFrameTag = 0x6D724654;    // "TFrm": the primary's frame buffer

constexpr ULONG kTestIoctlHello = 0x00230F00;  // the miniport double answers one dword, 0x600D

// Escapes the test driver answers.
constexpr ULONG kEscCreateSession = 0x7001;  // a driver object for the calling process; answers 1
constexpr ULONG kEscTrackWindow = 0x7002;    // input: a window handle; EngCreateWnd; 1, 0 or 2 (tracked already)
constexpr ULONG kEscReverse = 0x7003;        // output = input reversed; answers the byte count
constexpr ULONG kEscForgetWindow = 0x7004;   // EngDeleteWnd of the tracked window; answers 1

struct TestDriverCall {
  char name[28];
  ULONG pdev;  // which PDEV (its serial number, 1 for the first), 0 for driver-wide calls
};

// A mode the test asks DrvGetModes to list (any refresh, 0 and 1 Hz included).
struct TestDriverMode {
  ULONG width, height, bpp, hz;
  ULONG orientation = 0;  // DMDO_*: the turn the driver lists the mode in
};
constexpr ULONG kTestMaxModes = 64;

// A scripted escape answer: matches the escape code and, unless any_request, the input's first dword (a
// private request code). The answer's bytes go to the caller's output when it has room for all of them;
// a shorter output gets nothing and the escape answers 0.
struct TestEscapeAnswer {
  ULONG escape;
  ULONG request;
  BOOL any_request;
  ULONG result;
  ULONG out_size;
  BYTE out[64];
};
constexpr ULONG kTestMaxEscapeAnswers = 16;

// One escape as the driver got it: code, sizes, and the first bytes of its input.
struct TestEscapeRecord {
  ULONG escape;
  ULONG in_size, out_size;
  BYTE in[64];
};
constexpr ULONG kTestMaxEscapeRecords = 64;

struct TestDriverState {
  // Switches.
  BOOL fail_enable_pdev;
  BOOL fail_enable_surface;
  BOOL fail_reset_pdev;
  BOOL refuse_assert_off;
  BOOL leak_primary;  // DrvDisableSurface keeps the primary surface
  ULONG mode_count;   // how many modes DrvGetModes lists (3 unless set)
  BOOL bitmap_size_off;  // DrvCreateDeviceBitmap makes its bitmaps one pixel wider than asked
  // Drawing. The primary is a device surface over a frame buffer of the driver's; the engine draws on it
  // through DrvCopyBits, and every drawing entry the primary hooks hands its call to the engine on the punt
  // surface pointed at the frame buffer, unless a switch says otherwise.
  FLONG extra_hooks;     // hooks of the primary beyond HOOK_BITBLT | HOOK_COPYBITS | HOOK_TEXTOUT
  BOOL own_fills;        // DrvBitBlt draws solid pattern fills (ROP4 0xF0F0) into the frame buffer itself
  BOOL fill_short;       // ... and stops them one pixel short of their right edge
  BOOL refuse_line_to;   // DrvLineTo answers FALSE
  BOOL refuse_stroke;    // DrvStrokePath answers FALSE
  BOOL refuse_fill_path; // DrvFillPath answers FALSE
  BOOL refuse_paint;     // DrvPaint answers FALSE
  BOOL refuse_stretch;   // DrvStretchBlt answers FALSE
  BOOL refuse_realize;   // DrvRealizeBrush answers FALSE
  BOOL dither;           // GCAPS_COLOR_DITHER: DrvDitherColor answers a two-colour pattern
  BOOL dither_on_realize;  // GCAPS_DITHERONREALIZE
  // Set by a test whose threads race calls into one display: whether a call into the display of `hdev`
  // waits for the one inside. A call then stays inside until a racing call has come (waiting, or inside
  // too, had the engine let it in), for 20 yields at most.
  BOOL (*racer_waiting)(void* context, HDEV hdev);
  void* racer_context;

  // What happened.
  ULONG engine_version;
  ULONG calls;
  TestDriverCall log[1024];
  ULONG overlaps;  // calls that entered a PDEV while another call was inside it
  ULONG pdevs_live;
  ULONG sessions_live;
  ULONG cleanups;             // session clean-ups run by the engine
  ULONG palette[256];         // what DrvSetPalette read with PALOBJ_cGetColors
  ULONG palette_first, palette_count;
  USHORT gamma_first_red;
  SIZEL pointer_mask;  // size of the last pointer mask
  BOOL pointer_color;
  POINTL pointer_at;
  FLONG window_events[64];
  ULONG window_event_count;
  ULONG last_reset_old, last_reset_new;
  ULONG realizations;      // DrvRealizeBrush calls
  ULONG last_hatch;        // iHatch of the last DrvRealizeBrush
  ULONG dithers;           // DrvDitherColor calls
  ULONG fonts_destroyed;   // DrvDestroyFont calls
  ULONG copy_bits;         // DrvCopyBits calls
  ULONG own_fill_rects;    // rectangles DrvBitBlt filled itself

  // The test's mode list: when listed_mode_count is set, DrvGetModes lists exactly these (a count above
  // kTestMaxModes lists kTestMaxModes).
  TestDriverMode listed_modes[kTestMaxModes];
  ULONG listed_mode_count;
  // Scripted escape answers, looked at before the driver's own escapes (the first match wins).
  TestEscapeAnswer escape_answers[kTestMaxEscapeAnswers];
  ULONG escape_answer_count;
  // Every escape, QUERYESCSUPPORT included: escape_count counts them all, the first kTestMaxEscapeRecords
  // are kept.
  TestEscapeRecord escapes[kTestMaxEscapeRecords];
  ULONG escape_count;
  // DirectDraw surfaces the driver's callbacks made (each 4 bytes a pixel, in a block of its own) and has
  // not freed; a surface of width or height 0 is refused, and with it the whole creation.
  ULONG dd_surfaces_live;
};

extern "C" TestDriverState* TestDriverGetState();
extern "C" BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded);
