// What the tool asks of a display's driver, always through ExtEscape on a DC of the display: the adapter's
// array record, rotation, the TV output's adjustments and the rule values in the adapter's key.
#include <cstring>
#include <utility>

#include "tilewain.h"

const RULE_VALUE RuleValues[10] = {
    {"DALRULE_ENABLEDRIVERMODEPRUNNING", DF_RULE_DRIVER_PRUNING},
    {"PruningMode", DF_RULE_OS_PRUNING},
    {"DALRULE_ALLOWNONDDCCRTALLMODESUPTO1600x1200", DF_RULE_CRT_1600},
    {"DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP", DF_RULE_LARGE_DESKTOP},
    {"DALRULE_CRTSUPPORTSALLMODES", DF_RULE_CRT_ALL_MODES},
    {"OvlTheaterMode", DF_RULE_THEATER},
    {"DALRULE_USELASTSELECTEDSCHEME", DF_RULE_LAST_SCHEME},
    {"DisableReducedTMDSTiming", DF_RULE_NO_REDUCED_TMDS},
    {"CRTRULE_FORCECRTDAC1DETECTED", DF_RULE_FORCE_CRT1},
    {"CRTRULE_FORCECRTDAC2DETECTED", DF_RULE_FORCE_CRT2},
};

// The ten adjustments the tool keeps: where each range and value stands in the layer's records. The
// layer's first position and size kinds (0x10, 0x40) are the horizontal ones, 0x20 and 0x80 the vertical.
constexpr TV_KEY TvKeys[kTvAdjustments] = {
    {"Brightness", DAL_ADJUSTMENT_PLACE_BRIGHTNESS, 1},
    {"Color", DAL_ADJUSTMENT_PLACE_COLOUR, 3},
    {"Contrast", DAL_ADJUSTMENT_PLACE_CONTRAST, 4},
    {"ScreenPosVertical", DAL_ADJUSTMENT_PLACE_V_POSITION, 6},
    {"ScreenPosHorizontal", DAL_ADJUSTMENT_PLACE_H_POSITION, 5},
    {"ScreenSizeVertical", DAL_ADJUSTMENT_PLACE_V_SIZE, 8},
    {"ScreenSizeHorizontal", DAL_ADJUSTMENT_PLACE_H_SIZE, 7},
    {nullptr, DAL_ADJUSTMENT_PLACE_DOT_CRAWL, 9},
    {"VideoFormat", DAL_ADJUSTMENT_PLACE_STANDARD, 14},
    {nullptr, DAL_ADJUSTMENT_PLACE_RESERVED, 17},
};
// The tool keeps the values record as the layer sends it: the size, then each place's value.
static_assert([] {
  for (const TV_KEY& k : TvKeys)
    if (k.place >= DAL_ADJUSTMENT_PLACES || k.settingsDword != static_cast<int>(k.place) + 1) return false;
  return true;
}());
static_assert(sizeof(DISPLAY_ENTRY::TvSettings) == kTvValuesSize);

ULONG TvDisplayIndex[kMaxDisplays];
uint32_t AdapterKeyDevice[kMaxDisplays];

namespace {


constexpr int kMaxNameLength = 64;

// A registry-value request: the body, then the name and the value it names by offset.
struct REGISTRY_VALUE_PARTS {
  DRVREQ_REGISTRY_VALUE body;
  char name[kMaxNameLength];
  ULONG value;
};
struct REGISTRY_REQUEST {
  PRIVATE_ESCAPE_HEADER hdr;
  REGISTRY_VALUE_PARTS parts;
};
static_assert(offsetof(REGISTRY_REQUEST, parts) == sizeof(PRIVATE_ESCAPE_HEADER));

int Escape(HDC dc, int code, const void* in, int inSize, void* out, int outSize) {
  return ExtEscape(dc, code, inSize, static_cast<LPCSTR>(in), outSize, static_cast<LPSTR>(out));
}

// QUERYESCSUPPORT's answer for one escape (a driver answers 1 when it serves it; -1 is a failed call).
int Supports(HDC dc, int code) {
  const ULONG asked = static_cast<ULONG>(code);
  return Escape(dc, ESC_QUERY_SUPPORT, &asked, sizeof asked, nullptr, 0);
}

PRIVATE_ESCAPE_HEADER Header(ULONG code, ULONG param1 = 0, ULONG size = sizeof(PRIVATE_ESCAPE_HEADER)) {
  return {size, code, param1, 0};
}

// A private request answers its result code: 0 is success.
bool Private(HDC dc, const void* in, int inSize, void* out, int outSize) {
  return Escape(dc, ESC_PRIVATE_REQUEST, in, inSize, out, outSize) == 0;
}

bool DriverServes(HDC dc, ULONG code) {
  const DRVREQ_SUPPORT_QUERY q{Header(DRVREQ_QUERY_SUPPORT), code};
  return Private(dc, &q, sizeof q, nullptr, 0);
}

// A display-layer request with a header only; the reply's size field preset, the reply copied to `out`
// only when the request succeeded.
template <typename Reply>
bool LayerRequest(HDC dc, ULONG code, ULONG index, Reply* out) {
  Reply reply{};
  reply.ulSize = sizeof reply;
  const PRIVATE_ESCAPE_HEADER q = Header(code, index);
  if (!Private(dc, &q, sizeof q, &reply, sizeof reply)) return false;
  *out = reply;
  return true;
}

int PositionOf(const DISPLAY_ENTRY* d) { return static_cast<int>(d - DisplayTable); }

// One rule value through the driver: read into *value, or write *value. The name and the value go in the
// request behind its body; a read's reply carries the value at the same place.
bool RegistryRequest(HDC dc, ULONG code, const char* name, ULONG* value) {
  const std::size_t len = std::strlen(name);
  REGISTRY_REQUEST q{};
  if (len >= sizeof q.parts.name) return false;
  std::memcpy(q.parts.name, name, len);
  q.parts.value = *value;
  q.hdr = Header(code);
  q.parts.body.cjSize = DRVREQ_REGISTRY_VALUE_SIZE;
  q.parts.body.ulReserved4 = sizeof(ULONG);  // the value's size; the driver takes ulLength
  q.parts.body.ulNameOffset = offsetof(REGISTRY_VALUE_PARTS, name);
  q.parts.body.ulLength = sizeof(ULONG);
  q.parts.body.ulValueOffset = offsetof(REGISTRY_VALUE_PARTS, value);
  REGISTRY_VALUE_PARTS reply{};
  reply.body.cjSize = DRVREQ_REGISTRY_VALUE_SIZE;
  if (!Private(dc, &q, sizeof q, &reply, sizeof reply)) return false;
  if (code == DRVREQ_READ_REGISTRY_VALUE) *value = reply.value;
  return true;
}

}  // namespace

BOOL ReadArrayConfig(DISPLAY_ENTRY* d, HDC dc) {
  if (Supports(dc, ESC_GET_ARRAY_CONFIG) <= 0 || Supports(dc, ESC_SET_ARRAY_CONFIG) <= 0) return FALSE;
  MP_ARRAY_CONFIG answer{};
  if (Escape(dc, ESC_GET_ARRAY_CONFIG, nullptr, 0, &answer, sizeof answer) <= 0) return FALSE;
  if (!d->ArrayConfig) {
    auto* block = static_cast<MP_ARRAY_CONFIG*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 2 * sizeof(MP_ARRAY_CONFIG)));
    if (!block) return FALSE;
    d->ArrayConfig = block;
    d->ArrayConfigInEffect = block + 1;
  }
  *d->ArrayConfig = answer;
  *d->ArrayConfigInEffect = answer;
  return TRUE;
}

void WriteArrayConfig(DISPLAY_ENTRY* d) {
  if (!d->ArrayConfig) return;
  // The redirect and member bits are the miniport's own state of this start: stored back, they would turn
  // redirection on at once for an adapter its driver still uses.
  MP_ARRAY_CONFIG sent = *d->ArrayConfig;
  sent.ulFlags &= ~(MP_ARRAY_REDIRECT | MP_ARRAY_MEMBER);
  HDC dc = OpenDisplayDC(d);
  if (!dc) return;
  Escape(dc, ESC_SET_ARRAY_CONFIG, &sent, sizeof sent, nullptr, 0);
  DeleteDC(dc);
}

BOOL QueryRotation(DISPLAY_ENTRY* d, HDC dc) {
  if (Supports(dc, ESC_PRIVATE_REQUEST) != 1) return FALSE;
  if (!DriverServes(dc, DRVREQ_GET_ROTATION)) return FALSE;
  DRVREQ_ROTATION_STATE reply{};
  reply.cjSize = DRVREQ_ROTATION_STATE_SIZE;
  const PRIVATE_ESCAPE_HEADER q = Header(DRVREQ_GET_ROTATION);
  if (!Private(dc, &q, sizeof q, &reply, sizeof reply)) return FALSE;
  if (reply.ulRotation > 3) return FALSE;
  d->PendingRotation = d->RotationInEffect = reply.ulRotation;
  return TRUE;
}

BOOL SetRotation(DISPLAY_ENTRY* d, BOOL fromModeInEffect) {
  ULONG width = d->PendingMode.dmPelsWidth, height = d->PendingMode.dmPelsHeight;
  if (fromModeInEffect) {
    width = d->ModeInEffect.dmPelsWidth;
    height = d->ModeInEffect.dmPelsHeight;
    if ((d->RotationInEffect & 1) != (d->PendingRotation & 1)) std::swap(width, height);
  }
  PRIVATE_ESCAPE<DRVREQ_ROTATION> q{};
  q.Header = Header(DRVREQ_SET_ROTATION);
  q.Body.cjSize = DRVREQ_ROTATION_SIZE;
  q.Body.ulWidth = width;
  q.Body.ulHeight = height;
  q.Body.ulBitsPerPixel = d->PendingMode.dmBitsPerPel;
  q.Body.ulRotation = d->PendingRotation;
  DRVREQ_ROTATION_REPLY reply{DRVREQ_ROTATION_REPLY_SIZE, 0};
  HDC dc = OpenDisplayDC(d);
  if (!dc) return FALSE;
  const bool ok = Private(dc, &q, sizeof q, &reply, sizeof reply) && reply.ulStatus == ROTSTAT_ALLOWED;
  DeleteDC(dc);
  return ok;
}

BOOL TurnDisplay(DISPLAY_ENTRY* d, uint32_t rotation, BOOL sizeFromModeInEffect, BOOL keepPending) {
  const uint32_t held = d->PendingRotation;  // what the driver was last told
  d->PendingRotation = rotation;
  const BOOL sent = SetRotation(d, sizeFromModeInEffect);
  if (sent && RebuildModeList(d, keepPending)) return TRUE;
  // Taken back: the rotation in effect, with the size in effect, pending again, and the driver told so
  // whenever it may hold another turn (this one, or one taken earlier), which it would apply at the next
  // mode set while the pages show none.
  d->PendingRotation = d->RotationInEffect;
  d->PendingMode.dmPelsWidth = d->ModeInEffect.dmPelsWidth;
  d->PendingMode.dmPelsHeight = d->ModeInEffect.dmPelsHeight;
  if (sent || held != d->RotationInEffect) {
    SetRotation(d, TRUE);
    RebuildModeList(d, TRUE);  // the list of the orientation in effect again
  }
  return FALSE;
}

BOOL QueryTvOut(DISPLAY_ENTRY* d, HDC dc) {
  if (Supports(dc, ESC_PRIVATE_REQUEST) != 1) return FALSE;
  DAL_VIEW_CONTROLLERS_REPLY view{};
  if (!LayerRequest(dc, DALREQ_ADAPTER_GET_VIEW_CONTROLLERS, 0, &view) || view.ulViewControllers == 0) return FALSE;
  DAL_CONTROLLER_CONFIG config{};
  const bool configured = LayerRequest(dc, DALREQ_CONTROLLER_GET_CONFIG, view.ulViewControllers >> 1, &config);
  // The TV is the first display (up to the first refusal) whose kind is a TV.
  ULONG tv = kNoTvIndex;
  for (ULONG i = 0; i <= kMaxDisplayIndex && tv == kNoTvIndex; ++i) {
    DAL_DISPLAY_INFO_REPLY info{};
    if (!LayerRequest(dc, DALREQ_DISPLAY_GET_INFO, i, &info)) break;
    if (info.ulKind == DAL_DISPLAY_KIND_TV) tv = i;
  }
  if (tv == kNoTvIndex) return FALSE;
  // The controller's configuration names the displays it drives by index: the TV must be among them. Chips
  // whose layer refuses the configuration leave the walk alone to decide.
  if (configured && !(config.ulDisplayMask & (1u << tv))) return FALSE;
  DAL_ADJUSTMENT_VALUES values{};
  DAL_ADJUSTMENT_RANGES ranges{};
  if (!LayerRequest(dc, DALREQ_DISPLAY_GET_ADJUSTMENTS, tv, &values)) return FALSE;
  if (!LayerRequest(dc, DALREQ_DISPLAY_GET_ADJUSTMENT_RANGES, tv, &ranges)) return FALSE;
  d->TvSettings[0] = static_cast<int32_t>(values.ulSize);
  for (ULONG p = 0; p < DAL_ADJUSTMENT_PLACES; ++p) d->TvSettings[1 + p] = values.alValues[p];
  for (int k = 0; k < kTvAdjustments; ++k) {
    const GXO_ADJUST_RANGE& r = ranges.aRanges[TvKeys[k].place];
    d->TvRanges[k] = {r.lDefault, r.lMinimum, r.lMaximum, r.lStep};
  }
  TvDisplayIndex[PositionOf(d)] = tv;
  Options.TvPresent = TRUE;
  return TRUE;
}

void WriteTvSettings(DISPLAY_ENTRY* d) {
  const int p = PositionOf(d);
  if (p < 0 || p >= kMaxDisplays || TvDisplayIndex[p] == kNoTvIndex || TvDisplayIndex[p] > kMaxDisplayIndex) return;
  DAL_ADJUSTMENT_SET_REQUEST q{};
  q.Header = DAL_REQUEST{sizeof q, DALREQ_DISPLAY_SET_ADJUSTMENTS, TvDisplayIndex[p], 0};
  q.Values.ulSize = static_cast<ULONG>(d->TvSettings[0]);
  for (ULONG i = 0; i < DAL_ADJUSTMENT_PLACES; ++i) q.Values.alValues[i] = d->TvSettings[1 + i];
  HDC dc = CreateDCA(d->Device.DeviceName, nullptr, nullptr, nullptr);
  if (!dc) return;
  Escape(dc, ESC_PRIVATE_REQUEST, &q, sizeof q, nullptr, 0);
  DeleteDC(dc);
}

BOOL ReadDriverRules(DISPLAY_ENTRY* d, HDC dc) {
  if (Supports(dc, ESC_PRIVATE_REQUEST) != 1) return FALSE;
  if (!DriverServes(dc, DRVREQ_READ_REGISTRY_VALUE)) return FALSE;
  for (const RULE_VALUE& r : RuleValues) {
    ULONG value = 0;
    if (!RegistryRequest(dc, DRVREQ_READ_REGISTRY_VALUE, r.name, &value)) continue;
    d->Flags = (value & 1) ? (d->Flags | r.bit) : (d->Flags & ~r.bit);
  }
  return TRUE;
}

BOOL ReadAdapterKeyDevice(DISPLAY_ENTRY* d, HDC dc) {
  const int p = PositionOf(d);
  if (p < 0 || p >= kMaxDisplays) return FALSE;
  ULONG number = kNoDevice;
  if (!RegistryRequest(dc, DRVREQ_READ_REGISTRY_VALUE, "Device", &number)) return FALSE;
  AdapterKeyDevice[p] = number;
  return TRUE;
}

void WriteDriverRules(DISPLAY_ENTRY* d) {
  HDC dc = OpenDisplayDC(d);
  if (!dc) return;
  for (const RULE_VALUE& r : RuleValues) {
    ULONG value = (d->Flags & r.bit) ? 1 : 0;
    RegistryRequest(dc, DRVREQ_WRITE_REGISTRY_VALUE, r.name, &value);
  }
  DeleteDC(dc);
}
