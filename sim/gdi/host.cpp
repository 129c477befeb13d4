/*
 * Loads a display driver, runs its device through its life and sends drawing calls to it or to the
 * engine. Enabling a driver yields a checked function table; open_pdev and enable_surface build a
 * device from it, and disable_surface and close_pdev take it down in the reverse order. The live
 * device hangs off cur_ and is guarded by mu_, which must let the thread that holds it lock it
 * again, because change_mode calls other locking methods. Drawing methods pick a hooked driver
 * entry or the engine's function and go through checked, which can replay the call with the engine
 * and compare pixels.
 */
#include "gdi/host.h"

#include <cstring>
#include <algorithm>
#include <set>

#include "gdi/clip.h"
#include "gdi/engine.h"
#include "gdi/png.h"
#include "gdi/render.h"
#include "gdi/scan.h"
#include "gdi/state.h"
#include "gdi/window.h"
#include "nt/kernel.h"
#include "nt/loader.h"

namespace sim::gdi {

namespace {

// Bounds on what a driver or caller may announce; a larger figure is refused before anything is
// read or allocated by it.
constexpr ULONG kMaxTableRows = 256;
constexpr ULONG kMaxModeBytes = 1u << 20;
constexpr DWORD kMaxDirectDrawList = 1024;
// Entries the code here calls without testing for null, so Enable turns a driver down when one of
// them is missing.
constexpr ULONG kRequired[] = {INDEX_DrvEnablePDEV, INDEX_DrvCompletePDEV, INDEX_DrvDisablePDEV,
                               INDEX_DrvEnableSurface, INDEX_DrvDisableSurface};

void Why(std::string* why, const std::string& text) {
  if (why) *why = text;
  Refuse("display driver", text);
}

}  // namespace

// ---- DisplayDriver ----

std::shared_ptr<DisplayDriver> DisplayDriver::Load(const std::string& file_name, std::string* why,
                                                   ULONG engine_version) {
  auto& loader = sim::nt::Loader::instance();
  void* image = loader.load(file_name);
  if (!image) {
    Why(why, "\"" + file_name + "\" does not load: " + loader.why());
    return nullptr;
  }
  auto entry = reinterpret_cast<PFN_DrvEnableDriver>(loader.find(image, "DrvEnableDriver"));
  if (!entry) {
    // Until image_ is set below, no DisplayDriver owns the image, so this path has to unload it by
    // hand; after that the destructor does it.
    loader.unload(image);
    Why(why, "\"" + file_name + "\" has no DrvEnableDriver");
    return nullptr;
  }
  std::shared_ptr<DisplayDriver> d(new DisplayDriver());
  d->image_ = image;
  return Enable(std::move(d), entry, engine_version, why);
}

std::shared_ptr<DisplayDriver> DisplayDriver::FromEntry(PFN_DrvEnableDriver entry, std::string* why,
                                                        ULONG engine_version) {
  if (!entry) {
    Why(why, "no DrvEnableDriver");
    return nullptr;
  }
  return Enable(std::shared_ptr<DisplayDriver>(new DisplayDriver()), entry, engine_version, why);
}

// Calls DrvEnableDriver and copies the driver's rows into table_, indexed by function number. The
// first problem found is kept in bad and stops the later tests. d is held by value, so a null
// return drops the last reference and the destructor unloads the image.
std::shared_ptr<DisplayDriver> DisplayDriver::Enable(std::shared_ptr<DisplayDriver> d, PFN_DrvEnableDriver entry,
                                                     ULONG engine_version, std::string* why) {
  DRVENABLEDATA ded{};
  if (!entry(engine_version, sizeof ded, &ded)) {
    Why(why, "DrvEnableDriver refused engine version " + std::to_string(engine_version));
    return nullptr;  // the destructor only unloads: the driver was never enabled
  }
  d->version_ = ded.iDriverVersion;
  std::string bad;
  if (ded.iDriverVersion < DDI_DRIVER_VERSION_NT4) bad = "driver version " + std::to_string(ded.iDriverVersion);
  if (bad.empty() && (ded.c > kMaxTableRows || (ded.c && !ded.pdrvfn)))
    bad = "an entry table of " + std::to_string(ded.c) + " rows";
  for (ULONG i = 0; bad.empty() && i < ded.c; ++i) {
    const DRVFN& row = ded.pdrvfn[i];
    // A row is refused when its index is out of range, its pointer is null or its index was filled
    // by an earlier row, so a duplicate does not silently replace an entry.
    if (row.iFunc >= INDEX_LAST || !row.pfn || d->table_[row.iFunc])
      bad = "table row " + std::to_string(i) + " (index " + std::to_string(row.iFunc) + ")";
    else
      d->table_[row.iFunc] = row.pfn;
  }
  for (ULONG index : kRequired)
    if (bad.empty() && !d->table_[index]) bad = "no entry " + std::to_string(index);
  if (!bad.empty()) {
    // Enabled but unusable: let it go again.
    if (d->table_[INDEX_DrvDisableDriver]) d->fn<PFN_DrvDisableDriver>(INDEX_DrvDisableDriver)();
    // The destructor calls DrvDisableDriver when the table has it; clearing the table keeps it
    // from running twice.
    d->table_ = {};
    Why(why, "the driver's table is unusable: " + bad);
    return nullptr;
  }
  return d;
}

DisplayDriver::~DisplayDriver() {
  // The driver's code lives in the image, so this call has to come before the unload.
  if (auto f = fn<PFN_DrvDisableDriver>(INDEX_DrvDisableDriver)) f();
  if (image_) sim::nt::Loader::instance().unload(image_);
}

// ---- DisplayDevice ----

struct DisplayDevice::Pdev {
  HDEV hdev = nullptr;
  DHPDEV dhpdev = nullptr;
  GDIINFO gdi{};
  DEVINFO devinfo{};
  DEVMODEW mode{};
  // Null until enable_surface succeeds; disable_surface uses it to tell whether there is a surface
  // to take down.
  HSURF primary = nullptr;
  // Follows the answers of DrvAssertMode: false while the mode has let go of the display.
  bool shown = false;
  HPALETTE palette = nullptr;  // the engine's device palette (indexed modes)
  // Set by directdraw_info and required by enable_directdraw.
  bool dd_info = false;
  bool dd_enabled = false;
  DD_DIRECTDRAW_GLOBAL dd{};
  // Tables the driver fills in enable_directdraw. A callback is called only when its flag is set
  // in dwFlags and its pointer is not null.
  DD_CALLBACKS cb{};
  DD_SURFACECALLBACKS scb{};
  DD_PALETTECALLBACKS pcb{};
  std::vector<HBITMAP> bitmaps;  // device bitmaps and derived surfaces the engine asked for
};

DisplayDevice::DisplayDevice(std::shared_ptr<DisplayDriver> driver, HANDLE miniport, std::u16string name,
                             POINTL position)
    : driver_(std::move(driver)), miniport_(miniport), name_(name.begin(), name.end()), position_(position) {
  if (!driver_) sim::nt::Fatal("DisplayDevice: no driver");
  // The name goes to DrvEnablePDEV as a plain pointer, so it needs its own terminating zero.
  name_.push_back(0);
}

DisplayDevice::~DisplayDevice() { disable(); }

// Builds a device for the mode without touching cur_, so a mode change can prepare the new one
// while the old still runs. The engine's device is made first because the driver receives its
// handle. On a null result, what was made here has been given up again.
std::unique_ptr<DisplayDevice::Pdev> DisplayDevice::open_pdev(const DEVMODEW& mode) {
  auto& engine = Engine::current();
  auto p = std::make_unique<Pdev>();
  p->mode = mode;
  p->hdev = engine.create_device(miniport_, position_);
  engine.set_acceleration_level(p->hdev, acceleration_level_);
  // The capability flags are known only once DrvEnablePDEV has filled devinfo, so the driver is
  // registered with 0 here and again with the real flags below.
  engine.set_device_driver(p->hdev, driver_->table(), 0);
  HSURF patterns[HS_DDI_MAX] = {};
  DHPDEV dh = driver_->fn<PFN_DrvEnablePDEV>(INDEX_DrvEnablePDEV)(
      &p->mode, nullptr, HS_DDI_MAX, patterns, sizeof(GDIINFO), &p->gdi, sizeof(DEVINFO), &p->devinfo, p->hdev,
      name_.data(), miniport_);
  if (!dh) {
    Refuse("host", "DrvEnablePDEV refused the mode");
    // With no DHPDEV there is nothing for DrvDisablePDEV to disable, so the device is retired
    // without a callback.
    engine.retire_device(p->hdev, nullptr);
    return nullptr;
  }
  p->dhpdev = dh;
  p->dd.dhpdev = dh;
  engine.set_device_pdev(p->hdev, dh);
  auto mode_of_palette = engine.palette_mode(p->devinfo.hpalDefault);
  if (!mode_of_palette) {
    Refuse("host", "DrvEnablePDEV gave no live default palette");
    // From here on the driver holds a PDEV, so failure goes through close_pdev, which disables it.
    // primary is still null, so its surface step does nothing.
    close_pdev(std::move(p));
    return nullptr;
  }
  engine.set_device_driver(p->hdev, driver_->table(), p->devinfo.flGraphicsCaps);
  driver_->fn<PFN_DrvCompletePDEV>(INDEX_DrvCompletePDEV)(dh, p->hdev);
  // Indexed modes get the engine's own device palette, starting as a copy of the driver's default.
  if (*mode_of_palette == PAL_INDEXED) {
    std::vector<ULONG> c = engine.palette_colors(p->devinfo.hpalDefault).value_or(std::vector<ULONG>{});
    // If no colours could be read, palette stays null and the driver's default serves in its
    // place.
    if (!c.empty()) p->palette = EngCreatePalette(PAL_INDEXED, static_cast<ULONG>(c.size()), c.data(), 0, 0, 0);
  }
  engine.set_device_palette(p->hdev, p->palette ? p->palette : p->devinfo.hpalDefault);
  return p;
}

// Accepts a bitmap the driver returned only when it is a live device bitmap of this device and has
// exactly the requested size. The null test has to come first, as the later ones read so.
bool DisplayDevice::check_bitmap(Pdev& p, HBITMAP h, SIZEL size, const char* what) {
  SURFOBJ* so = Engine::current().surface(reinterpret_cast<HSURF>(h));
  std::string bad;
  if (!so)
    bad = "not a live surface";
  else if (so->iType != STYPE_DEVBITMAP)
    bad = "not a device bitmap";
  else if (so->hdev != p.hdev)
    bad = "not associated with the device";
  else if (so->sizlBitmap.cx != size.cx || so->sizlBitmap.cy != size.cy)
    bad = "of another size";
  if (bad.empty()) return true;
  Refuse("host", std::string(what) + " answered " + HandleText(h) + ", " + bad);
  // A bitmap the driver made for this device but that is refused goes back to the driver at once: no one
  // else would ever delete it.
  if (so && so->iType == STYPE_DEVBITMAP && so->hdev == p.hdev &&
      std::find(p.bitmaps.begin(), p.bitmaps.end(), h) == p.bitmaps.end()) {
    // A handle already listed in p.bitmaps came from an earlier accepted call and does not get
    // here; deleting it would leave a dead handle in the list.
    if (auto f = driver_->fn<PFN_DrvDeleteDeviceBitmap>(INDEX_DrvDeleteDeviceBitmap)) f(so->dhsurf);
    Engine::current().delete_surface(reinterpret_cast<HSURF>(h));
  }
  return false;
}

bool DisplayDevice::enable_surface(Pdev& p) {
  auto& engine = Engine::current();
  HSURF h = driver_->fn<PFN_DrvEnableSurface>(INDEX_DrvEnableSurface)(p.dhpdev);
  if (!h) {
    Refuse("host", "DrvEnableSurface failed");
    return false;
  }
  SURFOBJ* so = engine.surface(h);
  if (!so || so->hdev != p.hdev) {
    Refuse("host", "DrvEnableSurface answered " + HandleText(h) + ", which is not a surface of the device");
    // primary is still null, so close_pdev will not disable this surface; the driver is told here
    // instead.
    driver_->fn<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)(p.dhpdev);
    return false;
  }
  p.primary = h;
  p.shown = true;
  return true;
}

// Takes down what depends on the surface before the surface itself: DirectDraw, then the listed
// bitmaps, then the primary. Clearing primary makes a second call do nothing.
void DisplayDevice::disable_surface(Pdev& p) {
  if (!p.primary) return;
  auto& engine = Engine::current();
  if (p.dd_enabled) {
    if (auto f = driver_->fn<PFN_DrvDisableDirectDraw>(INDEX_DrvDisableDirectDraw)) f(p.dhpdev);
    p.dd_enabled = false;
  }
  for (HBITMAP h : p.bitmaps) {
    // A listed handle may have died already; then there is no dhsurf to pass on and both deletions
    // are skipped.
    if (SURFOBJ* so = engine.surface(reinterpret_cast<HSURF>(h))) {
      if (auto f = driver_->fn<PFN_DrvDeleteDeviceBitmap>(INDEX_DrvDeleteDeviceBitmap)) f(so->dhsurf);
      engine.delete_surface(reinterpret_cast<HSURF>(h));
    }
  }
  p.bitmaps.clear();
  driver_->fn<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)(p.dhpdev);
  if (engine.surface(p.primary)) Refuse("host", "DrvDisableSurface left its surface " + HandleText(p.primary));
  p.primary = nullptr;
  p.shown = false;
}

// Consumes p; null is accepted, so disable works on a display that was never enabled. The engine
// may run the callback after p is gone, so the function pointer and dh are copied out of it first.
void DisplayDevice::close_pdev(std::unique_ptr<Pdev> p) {
  if (!p) return;
  ReleaseFonts(p->hdev);  // the device's font realizations end before the device does
  disable_surface(*p);
  if (p->palette) EngDeletePalette(p->palette);
  auto disable = driver_->fn<PFN_DrvDisablePDEV>(INDEX_DrvDisablePDEV);
  DHPDEV dh = p->dhpdev;
  // The driver stays loaded until a deferred disable has run.
  Engine::current().retire_device(p->hdev, [driver = driver_, disable, dh] { disable(dh); });
}

// Only a palette-managed device with its own engine palette is told its colours. For modes that
// are not indexed p.palette is null and nothing is sent.
void DisplayDevice::load_default_palette(Pdev& p) {
  if (!p.palette || !(p.devinfo.flGraphicsCaps & GCAPS_PALMANAGED)) return;
  auto f = driver_->fn<PFN_DrvSetPalette>(INDEX_DrvSetPalette);
  auto colors = Engine::current().palette_colors(p.palette);
  if (f && colors && !f(p.dhpdev, Engine::current().palette(p.palette), 0, 0, static_cast<ULONG>(colors->size())))
    Refuse("host", "DrvSetPalette refused the default palette");
}

bool DisplayDevice::enable(const DEVMODEW& mode) {
  std::lock_guard lk(mu_);
  if (cur_) {
    Refuse("host", "the display is enabled already");
    return false;
  }
  auto p = open_pdev(mode);
  if (!p) return false;
  // The device becomes current only after its surface works, so a failure here leaves cur_ null
  // and enable can be tried again.
  if (!enable_surface(*p)) {
    close_pdev(std::move(p));
    return false;
  }
  load_default_palette(*p);
  cur_ = std::move(p);
  return true;
}

void DisplayDevice::disable() {
  std::lock_guard lk(mu_);
  // The check's bitmaps were given the device's palette, so they go before the device does.
  scratch_.reset();
  picture_.reset();
  close_pdev(std::move(cur_));
}

// Builds the new device beside the old one and switches only when the steps before the switch have
// succeeded. Once the old mode has let go of the display, a failure closes whatever was built,
// gives the display back to the old mode and returns false with cur_ still in place.
bool DisplayDevice::change_mode(const DEVMODEW& mode) {
  std::lock_guard lk(mu_);
  if (!cur_ || !cur_->primary) {
    Refuse("host", "a mode change needs an enabled display");
    return false;
  }
  const DEVMODEW asked = with_listed_orientation(mode);
  auto assert_mode = driver_->fn<PFN_DrvAssertMode>(INDEX_DrvAssertMode);
  Pdev& old = *cur_;
  bool was_shown = old.shown;
  if (was_shown && assert_mode) {
    if (!assert_mode(old.dhpdev, FALSE)) {
      Refuse("host", "the current mode would not let go of the display");
      return false;
    }
    old.shown = false;
  }
  auto give_back = [&] {
    // A driver without DrvAssertMode was never told to let go, and a display that was not shown
    // should stay so; neither is asserted again.
    if (was_shown && assert_mode) old.shown = assert_mode(old.dhpdev, TRUE) != FALSE;
  };
  auto p = open_pdev(asked);
  if (!p) {
    give_back();
    return false;
  }
  if (!enable_surface(*p)) {
    close_pdev(std::move(p));
    give_back();
    return false;
  }
  // DrvResetPDEV carries state from the old PDEV to the new one and needs both alive, so it runs
  // before the old device is closed.
  if (auto reset = driver_->fn<PFN_DrvResetPDEV>(INDEX_DrvResetPDEV); reset && !reset(old.dhpdev, p->dhpdev)) {
    Refuse("host", "DrvResetPDEV refused the hand-over");
    close_pdev(std::move(p));
    give_back();
    return false;
  }
  // old refers to the object cur_ owns and dies with it on the next line, so the flag is copied
  // first.
  const bool had_directdraw = old.dd_enabled;
  close_pdev(std::move(cur_));
  load_default_palette(*p);
  cur_ = std::move(p);
  // A DirectDraw application outlives the change: its DirectDraw, disabled with the old device, is described
  // and enabled again on the new one (a driver that refuses leaves DirectDraw off there).
  if (had_directdraw && directdraw_info()) enable_directdraw();
  return true;
}

std::optional<std::vector<DEVMODEW>> DisplayDevice::modes() {
  std::lock_guard lk(mu_);
  std::string why;
  auto out = read_modes(&why);
  if (!out && !why.empty()) Refuse("host", why);
  return out;
}

// Asks DrvGetModes for the size, then for the records, and walks them by their own lengths. A
// driver without the entry gives nullopt with why left untouched, which modes uses to stay silent;
// the other failures set why.
std::optional<std::vector<DEVMODEW>> DisplayDevice::read_modes(std::string* why) {
  auto get = driver_->fn<PFN_DrvGetModes>(INDEX_DrvGetModes);
  if (!get) return std::nullopt;
  ULONG need = get(miniport_, 0, nullptr);
  if (need == 0 || need > kMaxModeBytes) {
    *why = "DrvGetModes asks for " + std::to_string(need) + " bytes";
    return std::nullopt;
  }
  // Rounded up to whole DEVMODEW elements, so the buffer is aligned for the records and a need of
  // one byte more than a full record gives two elements.
  std::vector<DEVMODEW> buf((need + sizeof(DEVMODEW) - 1) / sizeof(DEVMODEW));
  ULONG got = get(miniport_, need, buf.data());
  if (got == 0 || got > need) {
    *why = "DrvGetModes answered " + std::to_string(got) + " of " + std::to_string(need) + " bytes";
    return std::nullopt;
  }
  std::vector<DEVMODEW> out;
  const auto* bytes = reinterpret_cast<const BYTE*>(buf.data());
  for (ULONG at = 0; at < got;) {
    DEVMODEW dm{};
    ULONG left = got - at;
    // A record may be shorter or longer than DEVMODEW here. The copy is capped by what is left of
    // the answer, and dm starts zeroed, so bytes that were not written read as 0 in the tests
    // below.
    std::memcpy(&dm, bytes + at, std::min<ULONG>(left, sizeof dm));
    ULONG step = static_cast<ULONG>(dm.dmSize) + dm.dmDriverExtra;
    // The least size accepted keeps step above zero, so the loop moves on with each record. A
    // record with dmSize 188 and dmDriverExtra 12 has a step of 200, and the next one starts 200
    // bytes further on.
    if (left < offsetof(DEVMODEW, dmDriverExtra) + sizeof(USHORT) ||
        dm.dmSize < offsetof(DEVMODEW, dmDisplayFrequency) + sizeof(DWORD) || step > left) {
      *why = "DrvGetModes wrote a record of " + std::to_string(dm.dmSize) + " bytes at " + std::to_string(at);
      return std::nullopt;
    }
    // After a short record the copy may have brought in its driver's extra bytes or the start of
    // the next record. The fields this record does not have are set to 0 instead.
    if (dm.dmSize < sizeof dm) std::memset(reinterpret_cast<BYTE*>(&dm) + dm.dmSize, 0, sizeof dm - dm.dmSize);
    out.push_back(dm);
    at += step;
  }
  return out;
}

// Fills in the orientation a caller left open, using the driver's mode list. Among the matching
// modes the current orientation wins, else the first one listed: with DMDO_90 current and a size
// listed under DMDO_DEFAULT and then DMDO_90, the DMDO_90 record is taken. The mode comes back
// unchanged when it names an orientation itself, when the list cannot be read or when nothing
// matches.
DEVMODEW DisplayDevice::with_listed_orientation(const DEVMODEW& mode) {
  if (mode.dmFields & DM_DISPLAYORIENTATION) return mode;
  std::string why;
  const auto listed = read_modes(&why);
  if (!listed) return mode;
  const DWORD now = cur_ ? cur_->mode.dmDisplayOrientation : DMDO_DEFAULT;
  const DEVMODEW* found = nullptr;
  for (const DEVMODEW& m : *listed) {
    // A frequency of 0 or 1 stands for the hardware's default rate in a DEVMODE, so the listed
    // rate is not compared then.
    if (m.dmPelsWidth != mode.dmPelsWidth || m.dmPelsHeight != mode.dmPelsHeight || m.dmBitsPerPel != mode.dmBitsPerPel ||
        (mode.dmDisplayFrequency > 1 && m.dmDisplayFrequency != mode.dmDisplayFrequency))
      continue;
    if (!found || (found->dmDisplayOrientation != now && m.dmDisplayOrientation == now)) found = &m;
  }
  if (!found) return mode;
  DEVMODEW out = mode;
  out.dmDisplayOrientation = found->dmDisplayOrientation;
  // The flag is taken over only if the driver's record carries it, so a driver that does not
  // report orientations is not handed a field it never claimed.
  out.dmFields |= found->dmFields & DM_DISPLAYORIENTATION;
  return out;
}

bool DisplayDevice::assert_mode(bool enable) {
  std::lock_guard lk(mu_);
  if (!cur_ || !cur_->primary) return false;
  auto f = driver_->fn<PFN_DrvAssertMode>(INDEX_DrvAssertMode);
  if (!f) return false;
  BOOL ok = f(cur_->dhpdev, enable ? TRUE : FALSE);
  // A refusal leaves shown as it was, since the driver has not changed what the display does.
  if (ok) cur_->shown = enable;
  return ok != FALSE;
}

ULONG DisplayDevice::escape(ULONG code, std::span<const BYTE> in, std::span<BYTE> out) {
  // The block below holds the lock for the driver call only. flush_pending runs after this call
  // has released it and after the output has been copied out; the early return skips the flush.
  ULONG result = 0;
  {
    std::lock_guard lk(mu_);
    auto f = driver_->fn<PFN_DrvEscape>(INDEX_DrvEscape);
    if (!f || !cur_ || !cur_->primary) {
      Refuse("host", "no escape entry or no enabled display");
      return 0;
    }
    // The driver works on the engine's copies, never on the caller's buffers.
    std::vector<BYTE> input(in.begin(), in.end()), output(out.size());
    SURFOBJ* so = EngLockSurface(cur_->primary);
    result = f(so, code, static_cast<ULONG>(input.size()), input.empty() ? nullptr : input.data(),
               static_cast<ULONG>(output.size()), output.empty() ? nullptr : output.data());
    EngUnlockSurface(so);
    // output was sized from out, so this copy cannot run past the caller's span, whatever number
    // the driver returned.
    std::copy(output.begin(), output.end(), out.begin());
  }
  Engine::current().windows().flush_pending();
  return result;
}

bool DisplayDevice::set_palette(ULONG first, std::span<const ULONG> colors) {
  std::lock_guard lk(mu_);
  auto f = driver_->fn<PFN_DrvSetPalette>(INDEX_DrvSetPalette);
  auto& engine = Engine::current();
  if (!f || !cur_ || !cur_->palette) {
    Refuse("host", "the display has no palette");
    return false;
  }
  // The engine's palette is updated before the driver is called, because the driver is given that
  // palette object together with the range that changed. An empty list or a range the engine turns
  // down never reaches the driver.
  if (colors.empty() || !engine.set_palette_colors(cur_->palette, first, {colors.begin(), colors.end()})) {
    Refuse("host", "colours " + std::to_string(first) + "+" + std::to_string(colors.size()) + " do not fit the palette");
    return false;
  }
  return f(cur_->dhpdev, engine.palette(cur_->palette), 0, first, static_cast<ULONG>(colors.size())) != FALSE;
}

bool DisplayDevice::set_gamma_ramp(const std::array<USHORT, 768>& ramp) {
  std::lock_guard lk(mu_);
  auto f = driver_->fn<PFN_DrvIcmSetDeviceGammaRamp>(INDEX_DrvIcmSetDeviceGammaRamp);
  if (!f || !cur_) return false;
  // The driver takes a pointer it could write through, so it gets a copy. The 768 words are three
  // ramps of 256, the layout IGRF_RGB_256WORDS names.
  std::array<USHORT, 768> copy = ramp;
  return f(cur_->dhpdev, IGRF_RGB_256WORDS, copy.data()) != FALSE;
}

// Builds temporary engine bitmaps from the shape, hands them to the driver and deletes them before
// returning, so they exist only during the call. SPS_DECLINE means there is no entry or no enabled
// display, and SPS_ERROR covers a malformed shape or a failed allocation; otherwise the driver's
// own answer is returned.
ULONG DisplayDevice::set_pointer_shape(const PointerShape& shape, LONG x, LONG y) {
  std::lock_guard lk(mu_);
  auto f = driver_->fn<PFN_DrvSetPointerShape>(INDEX_DrvSetPointerShape);
  if (!f || !cur_ || !cur_->primary) return SPS_DECLINE;
  // Mask rows are padded to 32 bits: 33 pixels give (33 + 31) / 32 * 4 = 8 bytes. A 32 by 32
  // pointer needs 4 * 2 * 32 = 256 mask bytes, as the AND mask sits above the XOR mask in one
  // bitmap of double height.
  const LONG stride = ((shape.cx + 31) / 32) * 4;
  if (shape.cx <= 0 || shape.cy <= 0 || shape.cx > 256 || shape.cy > 256 ||
      shape.mask.size() != static_cast<std::size_t>(stride) * 2 * shape.cy ||
      (!shape.color.empty() && shape.color.size() != static_cast<std::size_t>(shape.cx) * shape.cy)) {
    Refuse("host", "a pointer shape whose images do not match its size");
    return SPS_ERROR;
  }
  auto mask = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{shape.cx, 2 * shape.cy}, stride, BMF_1BPP, BMF_TOPDOWN, nullptr));
  if (!mask) {
    Refuse("host", "no memory for the pointer's mask");
    return SPS_ERROR;
  }
  SURFOBJ* mso = EngLockSurface(mask);
  std::memcpy(mso->pvBits, shape.mask.data(), shape.mask.size());
  HSURF color = nullptr;
  SURFOBJ* cso = nullptr;
  if (!shape.color.empty()) {
    color = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{shape.cx, shape.cy}, shape.cx * 4, BMF_32BPP, BMF_TOPDOWN, nullptr));
    if (!color) {
      EngUnlockSurface(mso);
      EngDeleteSurface(mask);
      Refuse("host", "no memory for the pointer's colour image");
      return SPS_ERROR;
    }
    cso = EngLockSurface(color);
    std::memcpy(cso->pvBits, shape.color.data(), shape.color.size() * sizeof(ULONG));
  }
  // A translation that changes nothing and marks both sides as BGR. It is passed only together
  // with a colour image.
  XLATEOBJ xlo{};
  xlo.iUniq = S().next_uniq();
  xlo.flXlate = XO_TRIVIAL;
  xlo.iSrcType = static_cast<USHORT>(PAL_BGR);
  xlo.iDstType = static_cast<USHORT>(PAL_BGR);
  RECTL rcl{};
  SURFOBJ* so = EngLockSurface(cur_->primary);
  ULONG r = f(so, mso, cso, cso ? &xlo : nullptr, shape.x_hot, shape.y_hot, x, y, &rcl, shape.flags);
  EngUnlockSurface(so);
  EngUnlockSurface(mso);
  EngDeleteSurface(mask);
  if (cso) {
    EngUnlockSurface(cso);
    EngDeleteSurface(color);
  }
  return r;
}

void DisplayDevice::move_pointer(LONG x, LONG y) {
  std::lock_guard lk(mu_);
  auto f = driver_->fn<PFN_DrvMovePointer>(INDEX_DrvMovePointer);
  if (!f || !cur_ || !cur_->primary) return;
  RECTL rcl{};
  SURFOBJ* so = EngLockSurface(cur_->primary);
  // An x of -1 hides the pointer, so there is no rectangle for the driver to report.
  f(so, x, y, x == -1 ? nullptr : &rcl);
  EngUnlockSurface(so);
}

HBITMAP DisplayDevice::create_device_bitmap(SIZEL size, ULONG format) {
  std::lock_guard lk(mu_);
  auto f = driver_->fn<PFN_DrvCreateDeviceBitmap>(INDEX_DrvCreateDeviceBitmap);
  if (!f || !cur_ || !cur_->primary) return nullptr;
  HBITMAP h = f(cur_->dhpdev, size, format);
  if (!h || !check_bitmap(*cur_, h, size, "DrvCreateDeviceBitmap")) return nullptr;
  // Being on this list is what gets the bitmap deleted by disable_surface if the caller never
  // deletes it.
  cur_->bitmaps.push_back(h);
  return h;
}

bool DisplayDevice::delete_device_bitmap(HBITMAP bitmap) {
  std::lock_guard lk(mu_);
  if (!cur_) return false;
  auto it = std::find(cur_->bitmaps.begin(), cur_->bitmaps.end(), bitmap);
  if (it == cur_->bitmaps.end()) {
    Refuse("host", HandleText(bitmap) + " is not a device bitmap of this display");
    return false;
  }
  auto& engine = Engine::current();
  SURFOBJ* so = engine.surface(reinterpret_cast<HSURF>(bitmap));
  // dhsurf is read from the SURFOBJ, so the driver frees its part before delete_surface ends the
  // object.
  if (auto f = driver_->fn<PFN_DrvDeleteDeviceBitmap>(INDEX_DrvDeleteDeviceBitmap); f && so) f(so->dhsurf);
  cur_->bitmaps.erase(it);
  return engine.delete_surface(reinterpret_cast<HSURF>(bitmap));
}

// Calls the driver twice: first with null lists to learn the counts, then with lists of that size.
// Success sets dd_info, which enable_directdraw insists on.
std::optional<DirectDrawInfo> DisplayDevice::directdraw_info() {
  std::lock_guard lk(mu_);
  auto f = driver_->fn<PFN_DrvGetDirectDrawInfo>(INDEX_DrvGetDirectDrawInfo);
  if (!f || !cur_ || !cur_->primary) return std::nullopt;
  DirectDrawInfo info;
  info.hal.dwSize = sizeof info.hal;
  DWORD heaps = 0, fourcc = 0;
  if (!f(cur_->dhpdev, &info.hal, &heaps, nullptr, &fourcc, nullptr)) return std::nullopt;
  if (heaps > kMaxDirectDrawList || fourcc > kMaxDirectDrawList) {
    Refuse("host", "DrvGetDirectDrawInfo announced " + std::to_string(heaps) + " heaps and " + std::to_string(fourcc) +
                       " FOURCC codes");
    return std::nullopt;
  }
  if (heaps || fourcc) {
    info.heaps.resize(heaps);
    info.fourcc.resize(fourcc);
    // The second call may answer fewer: 3 heaps announced and 2 written leave 2 in the result.
    // More than announced is refused, since the lists had no room for them.
    DWORD heaps2 = heaps, fourcc2 = fourcc;
    if (!f(cur_->dhpdev, &info.hal, &heaps2, heaps ? info.heaps.data() : nullptr, &fourcc2,
           fourcc ? info.fourcc.data() : nullptr))
      return std::nullopt;
    if (heaps2 > heaps || fourcc2 > fourcc) {
      Refuse("host", "DrvGetDirectDrawInfo grew its lists on the second call");
      return std::nullopt;
    }
    info.heaps.resize(heaps2);
    info.fourcc.resize(fourcc2);
  }
  cur_->dd_info = true;
  return info;
}

bool DisplayDevice::enable_directdraw() {
  std::lock_guard lk(mu_);
  auto f = driver_->fn<PFN_DrvEnableDirectDraw>(INDEX_DrvEnableDirectDraw);
  if (!f || !cur_ || !cur_->primary || cur_->dd_enabled) return false;
  if (!cur_->dd_info) {
    Refuse("host", "DirectDraw is enabled after its description was read");
    return false;
  }
  Pdev& p = *cur_;
  // Each table is cleared and given its size, so callbacks from an earlier enabling do not linger
  // and the driver can see how much it may fill.
  p.cb = DD_CALLBACKS{};
  p.cb.dwSize = sizeof p.cb;
  p.scb = DD_SURFACECALLBACKS{};
  p.scb.dwSize = sizeof p.scb;
  p.pcb = DD_PALETTECALLBACKS{};
  p.pcb.dwSize = sizeof p.pcb;
  p.dd_enabled = f(p.dhpdev, &p.cb, &p.scb, &p.pcb) != FALSE;
  return p.dd_enabled;
}

void DisplayDevice::disable_directdraw() {
  std::lock_guard lk(mu_);
  if (!cur_ || !cur_->dd_enabled) return;
  if (auto f = driver_->fn<PFN_DrvDisableDirectDraw>(INDEX_DrvDisableDirectDraw)) f(cur_->dhpdev);
  // dd_info stays set, so DirectDraw can be enabled again on this device without reading the
  // description first.
  cur_->dd_enabled = false;
}

// nullopt means the callback is not on offer. A result means the driver was called, and handled
// holds what it returned. When map is false, fp_process names the mapping to undo.
std::optional<MapMemoryResult> DisplayDevice::map_memory(HANDLE process, bool map, FLATPTR fp_process) {
  std::lock_guard lk(mu_);
  if (!cur_ || !cur_->dd_enabled || !(cur_->cb.dwFlags & DDHAL_CB32_MAPMEMORY) || !cur_->cb.MapMemory)
    return std::nullopt;
  DD_MAPMEMORYDATA data{};
  data.lpDD = &cur_->dd;
  data.bMap = map ? TRUE : FALSE;
  data.hProcess = process;
  data.fpProcess = fp_process;
  // Preset to a failure, so a driver that returns without writing ddRVal is not taken to have
  // succeeded. The surface calls below do the same.
  data.ddRVal = DDERR_GENERIC;
  MapMemoryResult r;
  r.handled = cur_->cb.MapMemory(&data);
  r.ddRVal = data.ddRVal;
  r.fpProcess = data.fpProcess;
  return r;
}

std::optional<SurfaceCallResult> DisplayDevice::create_surfaces(std::span<DD_SURFACE_LOCAL* const> surfaces) {
  std::lock_guard lk(mu_);
  if (!cur_ || !cur_->dd_enabled || !(cur_->cb.dwFlags & DDHAL_CB32_CREATESURFACE) || !cur_->cb.CreateSurface)
    return std::nullopt;
  if (surfaces.empty() || surfaces.size() > kMaxDirectDrawList) {
    Refuse("host", "a surface creation of " + std::to_string(surfaces.size()) + " surfaces");
    return std::nullopt;
  }
  // The whole list is checked before the driver sees it, so a bad entry does not leave some of the
  // surfaces created.
  for (DD_SURFACE_LOCAL* l : surfaces)
    if (!l || !l->lpGbl) {
      Refuse("host", "a surface creation names a surface without its record");
      return std::nullopt;
    }
  // The driver gets a private list of pointers it may write to; the surface records behind them
  // are still the caller's own.
  std::vector<DD_SURFACE_LOCAL*> list(surfaces.begin(), surfaces.end());
  DD_CREATESURFACEDATA data{};
  data.lpDD = &cur_->dd;
  data.lplpSList = list.data();
  data.dwSCnt = static_cast<DWORD>(list.size());
  data.ddRVal = DDERR_GENERIC;
  SurfaceCallResult r;
  r.handled = reinterpret_cast<PDD_CREATESURFACE>(cur_->cb.CreateSurface)(&data);
  r.ddRVal = data.ddRVal;
  return r;
}

std::optional<SurfaceCallResult> DisplayDevice::lock_surface(DD_SURFACE_LOCAL* surface) {
  std::lock_guard lk(mu_);
  if (!cur_ || !cur_->dd_enabled || !(cur_->scb.dwFlags & DDHAL_SURFCB32_LOCK) || !cur_->scb.Lock || !surface ||
      !surface->lpGbl)
    return std::nullopt;
  // The cleared structure has bHasRect at 0, which asks for the whole surface rather than a part.
  DD_LOCKDATA data{};
  data.lpDD = &cur_->dd;
  data.lpDDSurface = surface;
  data.ddRVal = DDERR_GENERIC;
  SurfaceCallResult r;
  r.handled = reinterpret_cast<PDD_LOCK>(cur_->scb.Lock)(&data);
  r.ddRVal = data.ddRVal;
  // Without a successful lock this may still be the null set by the clearing above, so callers
  // look at handled and ddRVal first.
  r.pvSurface = data.lpSurfData;
  return r;
}

// A bitmap that derive_surface made from the surface is not touched here; it stays listed until
// delete_device_bitmap or disable_surface removes it.
std::optional<SurfaceCallResult> DisplayDevice::destroy_surface(DD_SURFACE_LOCAL* surface) {
  std::lock_guard lk(mu_);
  if (!cur_ || !cur_->dd_enabled || !(cur_->scb.dwFlags & DDHAL_SURFCB32_DESTROYSURFACE) || !cur_->scb.DestroySurface ||
      !surface || !surface->lpGbl)
    return std::nullopt;
  DD_DESTROYSURFACEDATA data{};
  data.lpDD = &cur_->dd;
  data.lpDDSurface = surface;
  data.ddRVal = DDERR_GENERIC;
  SurfaceCallResult r;
  r.handled = reinterpret_cast<PDD_DESTROYSURFACE>(cur_->scb.DestroySurface)(&data);
  r.ddRVal = data.ddRVal;
  return r;
}

// Turns a DirectDraw surface into a bitmap the engine can draw on. The driver's answer must have
// the width and height in lpGbl; once accepted it is listed with the device bitmaps and deleted in
// the same way.
HBITMAP DisplayDevice::derive_surface(DD_SURFACE_LOCAL* surface) {
  std::lock_guard lk(mu_);
  auto f = driver_->fn<PFN_DrvDeriveSurface>(INDEX_DrvDeriveSurface);
  if (!f || !cur_ || !cur_->dd_enabled || !surface || !surface->lpGbl) return nullptr;
  HBITMAP h = f(&cur_->dd, surface);
  SIZEL size{static_cast<LONG>(surface->lpGbl->wWidth), static_cast<LONG>(surface->lpGbl->wHeight)};
  if (!h || !check_bitmap(*cur_, h, size, "DrvDeriveSurface")) return nullptr;
  cur_->bitmaps.push_back(h);
  return h;
}

bool DisplayDevice::enabled() const {
  std::lock_guard lk(mu_);
  return cur_ != nullptr;
}
bool DisplayDevice::directdraw_enabled() const {
  std::lock_guard lk(mu_);
  return cur_ && cur_->dd_enabled;
}
bool DisplayDevice::shown() const {
  std::lock_guard lk(mu_);
  return cur_ && cur_->shown;
}
HDEV DisplayDevice::hdev() const {
  std::lock_guard lk(mu_);
  return cur_ ? cur_->hdev : nullptr;
}
// Takes no lock: a caller that waited for mu_ would join the very queue it asks about.
std::size_t DisplayDevice::callers_waiting() const { return mu_.waiting(); }
DHPDEV DisplayDevice::dhpdev() const {
  std::lock_guard lk(mu_);
  return cur_ ? cur_->dhpdev : nullptr;
}
HSURF DisplayDevice::primary() const {
  std::lock_guard lk(mu_);
  return cur_ ? cur_->primary : nullptr;
}
GDIINFO DisplayDevice::gdi_info() const {
  std::lock_guard lk(mu_);
  // Copied while the lock is held, so the result stays usable after a mode change closes this
  // device.
  return cur_ ? cur_->gdi : GDIINFO{};
}
DEVINFO DisplayDevice::dev_info() const {
  std::lock_guard lk(mu_);
  return cur_ ? cur_->devinfo : DEVINFO{};
}
DEVMODEW DisplayDevice::mode() const {
  std::lock_guard lk(mu_);
  return cur_ ? cur_->mode : DEVMODEW{};
}
const DD_CALLBACKS& DisplayDevice::dd_callbacks() const {
  static const DD_CALLBACKS none{};
  std::lock_guard lk(mu_);
  return cur_ ? cur_->cb : none;
}

// ---- drawing ----

namespace {

// The part of `rect` a call on `so` under `clip` can change.
RECTL CallArea(SURFOBJ* so, CLIPOBJ* clip, const RECTL& rect) {
  // On a 100 by 50 surface, {-10, 5, 30, 20} is cut to {0, 5, 30, 20} before the clip is applied.
  // An empty result makes checked skip the comparison, and a null surface gives one as well.
  RECTL whole{0, 0, so ? so->sizlBitmap.cx : 0, so ? so->sizlBitmap.cy : 0};
  RECTL out{};
  if (!ClipBounds("host", clip, RectIntersect(Ordered(rect), whole), &out)) return RECTL{};
  return out;
}

// An engine bitmap like `so` (size, format and meaning of its pixels), locked.
struct Scratch {
  HSURF h = nullptr;
  SURFOBJ* so = nullptr;
  Scratch(SURFOBJ* like, HPALETTE palette) {
    h = reinterpret_cast<HSURF>(EngCreateBitmap(like->sizlBitmap, 0, like->iBitmapFormat, BMF_TOPDOWN, nullptr));
    // On failure so stays null, which is what users of a Scratch test for.
    if (!h) return;
    Engine::current().set_surface_palette(h, palette);
    so = EngLockSurface(h);
  }
  ~Scratch() {
    if (so) EngUnlockSurface(so);
    if (h) EngDeleteSurface(h);
  }
};

// Reads `rect` of a display surface into the same place of `into` (an engine bitmap of its size and format).
// A surface without bits is read by its driver's DrvCopyBits straight into `into`, rather than lent through
// a bitmap of the area made and freed for every read and copied again.
bool DefaultReader(SURFOBJ* surface, const RECTL& rect, SURFOBJ* into) {
  RECTL r = rect;
  // The source point equals the corner of the target rectangle, so a pixel keeps its coordinates
  // and one x and y can address it in both bitmaps.
  POINTL at{rect.left, rect.top};
  // The direct path is taken only while no CopyBitsScope is active on this surface; a read made
  // from within such a scope goes through EngCopyBits.
  if (surface && into && !surface->pvScan0 && surface->iType != STYPE_BITMAP &&
      into->iBitmapFormat == surface->iBitmapFormat && !CopyBitsScope::active(surface)) {
    Target t;
    if (!Resolve("host", surface, &t)) return false;
    CopyBitsScope scope(surface);
    return t.copy_bits(into, surface, nullptr, nullptr, &r, &at) != FALSE;
  }
  return EngCopyBits(into, surface, nullptr, nullptr, &r, &at) != FALSE;
}

// "EngStretchBlt after DrvStretchBlt" becomes "EngStretchBlt_after_DrvStretchBlt".
std::string FileName(std::string call) {
  for (char& c : call)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return call;
}

}  // namespace

// Two bitmaps of the surface's size, reused by checked while size, format and palette stay the
// same. before starts as a copy of the display and is then drawn on by the renderer, so it ends up
// as the expected result; after holds what the driver left.
struct DisplayDevice::CheckScratch {
  SIZEL size{};
  ULONG format = 0;
  HPALETTE palette = nullptr;
  Scratch before, after;
  CheckScratch(SURFOBJ* like, HPALETTE p)
      : size(like->sizlBitmap), format(like->iBitmapFormat), palette(p), before(like, p), after(like, p) {}
  bool fits(SURFOBJ* like, HPALETTE p) const {
    return size.cx == like->sizlBitmap.cx && size.cy == like->sizlBitmap.cy && format == like->iBitmapFormat &&
           palette == p;
  }
};

// A lasting picture of the primary, drawn by the renderer apart from pixels checked takes over
// from the device. Unlike the before bitmap it is not read afresh for each call, so a driver's
// error does not carry over into it and later calls build on the renderer's own result.
struct DisplayDevice::CheckPicture {
  HSURF surface = nullptr;  // the primary it pictures
  HPALETTE palette = nullptr;
  SIZEL size{};
  Scratch bits;
  CheckPicture(SURFOBJ* like, HPALETTE p)
      : surface(like->hsurf), palette(p), size(like->sizlBitmap), bits(like, p) {}
  bool pictures(SURFOBJ* so, HPALETTE p) const {
    return so->hsurf == surface && palette == p && size.cx == so->sizlBitmap.cx && size.cy == so->sizlBitmap.cy;
  }
};

// Returns the driver's entry for a call, or null when the engine should do it: the surface is not
// on the current device, its hook flag is not set, or the driver has no such entry. It reads cur_
// without locking, so the caller holds mu_.
PFN DisplayDevice::hooked(SURFOBJ* so, FLONG hook, ULONG index) const {
  if (!so || !cur_ || so->hdev != cur_->hdev) return nullptr;
  if (!(Engine::current().surface_hooks(so->hsurf) & hook)) return nullptr;
  return driver_->entry(index);
}

// Indexed modes have the engine's own palette; others fall back on the driver's default. It takes
// no lock either, so the caller holds mu_.
HPALETTE DisplayDevice::device_palette() const { return cur_ ? (cur_->palette ? cur_->palette : cur_->devinfo.hpalDefault) : nullptr; }

void DisplayDevice::set_reference_check(std::optional<ReferenceCheck> check) {
  std::lock_guard lk(mu_);
  check_ = std::move(check);
  // The bitmaps belong to the old check, and the next checked call makes new ones as needed.
  // Mismatches already recorded stay until clear_reference_mismatches.
  scratch_.reset();
  picture_.reset();
}

// Fails until a call on the primary, checked with keep_picture set, has started the picture.
// Pixels land at the same coordinates in the target, so it has to cover the position of rect and
// not just its size.
bool DisplayDevice::reference_picture(const RECTL& rect, SURFOBJ* into) const {
  std::lock_guard lk(mu_);
  if (!picture_ || !picture_->bits.so || !into) return false;
  RECTL r = rect;
  POINTL at{rect.left, rect.top};
  return EngCopyBits(into, picture_->bits.so, nullptr, nullptr, &r, &at) != FALSE;
}

std::vector<ReferenceMismatch> DisplayDevice::reference_mismatches() const {
  std::lock_guard lk(mu_);
  return mismatches_;
}

bool DisplayDevice::last_call_rendered() const {
  std::lock_guard lk(mu_);
  // Describes the latest call that went through checked, whichever thread made it.
  return last_rendered_;
}

void DisplayDevice::clear_reference_mismatches() {
  std::lock_guard lk(mu_);
  mismatches_.clear();
}

namespace {

// A pixel some monitor shows (every pixel when the check was given no parts).
bool Shown(const std::vector<RECTL>& shown, LONG x, LONG y) {
  // Right and bottom edges are exclusive, so {0, 0, 100, 50} shows x = 99 but not x = 100.
  return shown.empty() || std::any_of(shown.begin(), shown.end(), [x, y](const RECTL& s) {
           return x >= s.left && x < s.right && y >= s.top && y < s.bottom;
         });
}

}  // namespace

// Runs a drawing call once and, when a reference check is set, repeats it with the engine's
// renderer on a copy of the surface and compares the two. The result is that of run on every path;
// a check that fails or finds a difference only reports it. call is a pointer because run may
// rename the call when it falls back, and the messages after it should show the final name. shift
// is the offset from a pixel to its source when a surface is copied onto itself.
bool DisplayDevice::checked(const std::string* call, SURFOBJ* dst, SURFOBJ* src, const RECTL& area,
                            const std::function<bool()>& run,
                            const std::function<bool(SURFOBJ* dst, SURFOBJ* src)>& replay, std::optional<POINTL> shift) {
  // The driver's run, with whether the renderer drew any of it.
  auto counted = [&] {
    // The draw count is kept per thread, so a change around run means that this call used the
    // renderer, even from deep inside the driver.
    const std::uint64_t before = RendererDrawsOnThread();
    const bool ok = run();
    last_rendered_ = RendererDrawsOnThread() != before;
    return ok;
  };
  // A call into a surface that is not the device's, or one that cannot change a pixel, has nothing
  // to compare and simply runs.
  if (!check_ || !cur_ || !dst || dst->hdev != cur_->hdev || RectEmpty(area)) return counted();
  auto reader = check_->reader ? check_->reader : DefaultReader;
  const RECTL whole{0, 0, dst->sizlBitmap.cx, dst->sizlBitmap.cy};
  const HPALETTE palette = device_palette();
  if (!scratch_ || !scratch_->fits(dst, palette)) {
    // Released before the new pair is made, so the old and new bitmaps are not held at the same
    // time.
    scratch_.reset();
    scratch_ = std::make_unique<CheckScratch>(dst, palette);
  }
  Scratch& ref = scratch_->before;
  // The whole surface is read, not just area, because the replay may take its source from
  // elsewhere on the same surface. This has to happen before the driver draws.
  if (!ref.so || !reader(dst, whole, ref.so)) {
    Refuse("host", "the reference check could not read the display before " + *call);
    return counted();
  }
  // The renderer's picture of the primary starts as the first call on it finds the surface.
  SURFOBJ* picture = nullptr;
  if (check_->keep_picture && cur_->primary && dst->hsurf == cur_->primary) {
    if (!picture_ || !picture_->pictures(dst, palette)) {
      picture_ = std::make_unique<CheckPicture>(dst, palette);
      RECTL all = whole;
      POINTL at{0, 0};
      // A picture that could not be filled is dropped, and the next checked call on the primary
      // tries to start one again.
      if (!picture_->bits.so || !EngCopyBits(picture_->bits.so, ref.so, nullptr, nullptr, &all, &at)) picture_.reset();
    }
    if (picture_) picture = picture_->bits.so;
  }
  const bool ok = counted();
  // A copy within the display must take its source from the reference as well. The driver has
  // already changed dst, so reading it here could copy pixels it has just overwritten.
  if (!replay(ref.so, src == dst ? ref.so : src)) {
    Refuse("host", "the renderer refused to draw " + *call + " again");
    return ok;
  }
  if (picture && !replay(picture, src == dst ? picture : src)) {
    Refuse("host", "the renderer refused to draw " + *call + " again on its picture");
    // The picture has missed a call and no longer shows what was drawn, so it is dropped and
    // started again from the display at the next call.
    picture_.reset();
    picture = nullptr;
  }
  Scratch& after = scratch_->after;
  // Outside r the after bitmap still holds pixels from earlier checks, which is why the loops
  // below stay inside it.
  const RECTL r = RectIntersect(area, whole);
  if (!after.so || !reader(dst, r, after.so)) {
    Refuse("host", "the reference check could not read the display after " + *call);
    return ok;
  }
  const FormatOps* f = FormatOf(dst->iBitmapFormat);
  ReferenceMismatch m;
  m.call = *call;
  for (LONG y = r.top; y < r.bottom; ++y) {
    const BYTE* a = static_cast<const BYTE*>(after.so->pvScan0) + std::ptrdiff_t{y} * after.so->lDelta;
    const BYTE* b = static_cast<const BYTE*>(ref.so->pvScan0) + std::ptrdiff_t{y} * ref.so->lDelta;
    for (LONG x = r.left; x < r.right; ++x) {
      const ULONG dv = f->get(a, x), rv = f->get(b, x);
      if (!Shown(check_->shown, x, y)) continue;
      // With rect.left 10 and a source x of 110, shift->x is 100, so the pixel at x = 20 came from
      // x = 120. If no monitor shows 120, what the device holds there was never compared, so a
      // difference here says nothing about this call.
      if (shift && !Shown(check_->shown, x + shift->x, y + shift->y)) {
        // Brought from where no monitor shows: the renderer's picture takes what the monitor now shows.
        if (picture) f->put(static_cast<BYTE*>(picture->pvScan0) + std::ptrdiff_t{y} * picture->lDelta, x, dv);
        continue;
      }
      if (dv == rv) continue;
      // Each difference is counted, but only the first, in row order, gives the position and the
      // two raw pixel values in the report.
      if (m.pixels++ == 0) m.at = POINTL{x, y}, m.device = dv, m.reference = rv;
    }
  }
  // Counts completed comparisons only and numbers the image files: with checks_ at 5, a mismatch
  // in DrvBitBlt writes 5-DrvBitBlt-device.png and 5-DrvBitBlt-reference.png.
  ++checks_;
  if (!m.pixels) return ok;
  if (!check_->png_dir.empty()) {
    // Made with the first mismatch: a run where everything matches leaves no empty directory behind.
    std::error_code ec;
    std::filesystem::create_directories(check_->png_dir, ec);
    const std::string stem = std::to_string(checks_) + "-" + FileName(*call);
    m.device_png = check_->png_dir / (stem + "-device.png");
    m.reference_png = check_->png_dir / (stem + "-reference.png");
    std::string why;
    if (!WriteSurfacePng(m.device_png, after.so, r, &why) || !WriteSurfacePng(m.reference_png, ref.so, r, &why))
      Refuse("host", why);
  }
  Refuse("host", *call + " differs from the renderer at (" + std::to_string(m.at.x) + ", " + std::to_string(m.at.y) +
                     "): device " + std::to_string(m.device) + ", renderer " + std::to_string(m.reference));
  mismatches_.push_back(std::move(m));
  return ok;
}

bool DisplayDevice::bit_blt(SURFOBJ* trg, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& rect,
                            const POINTL* src_at, const POINTL* mask_at, BRUSHOBJ* brush, const POINTL* brush_org,
                            ROP4 rop4) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvBitBlt>(hooked(trg, HOOK_BITBLT, INDEX_DrvBitBlt));
  // The source's hook is tried when the target has none, so a blit from the display into a memory
  // bitmap can still reach the driver.
  if (!drv) drv = reinterpret_cast<PFN_DrvBitBlt>(hooked(src, HOOK_BITBLT, INDEX_DrvBitBlt));
  std::string name = drv ? "DrvBitBlt" : "EngBitBlt";
  // Rectangles and points are copied anew for each call, so a driver that alters them cannot
  // change what the replay draws. The other drawing methods follow the same pattern.
  auto call = [=](PFN_DrvBitBlt f, SURFOBJ* d, SURFOBJ* s) {
    RECTL r = rect;
    POINTL sp = src_at ? *src_at : POINTL{}, mp = mask_at ? *mask_at : POINTL{}, bp = brush_org ? *brush_org : POINTL{};
    return f(d, s, mask, clip, xlate, &r, src_at ? &sp : nullptr, mask_at ? &mp : nullptr, brush,
             brush_org ? &bp : nullptr, rop4) != FALSE;
  };
  return checked(&name, trg, src, CallArea(trg, clip, rect), [&] { return call(drv ? drv : EngBitBlt, trg, src); },
                 [&](SURFOBJ* d, SURFOBJ* s) { return call(EngBitBlt, d, s); },
                 src == trg && src_at ? std::optional<POINTL>(POINTL{src_at->x - rect.left, src_at->y - rect.top})
                                      : std::nullopt);
}

bool DisplayDevice::copy_bits(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& rect,
                              POINTL src_at) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvCopyBits>(hooked(dst, HOOK_COPYBITS, INDEX_DrvCopyBits));
  if (!drv) drv = reinterpret_cast<PFN_DrvCopyBits>(hooked(src, HOOK_COPYBITS, INDEX_DrvCopyBits));
  std::string name = drv ? "DrvCopyBits" : "EngCopyBits";
  auto call = [=](PFN_DrvCopyBits f, SURFOBJ* d, SURFOBJ* s) {
    RECTL r = rect;
    POINTL sp = src_at;
    return f(d, s, clip, xlate, &r, &sp) != FALSE;
  };
  return checked(&name, dst, src, CallArea(dst, clip, rect), [&] {
    // The driver's DrvCopyBits may call EngCopyBits on its own surfaces: the engine must not lend them back to it.
    std::optional<CopyBitsScope> guard;
    // A non-null drv proves that cur_ is set and that dst or src is on its device; the scope goes
    // on whichever of them that is.
    if (drv) guard.emplace(dst->hdev == cur_->hdev ? dst : src);
    return call(drv ? drv : EngCopyBits, dst, src);
  }, [&](SURFOBJ* d, SURFOBJ* s) { return call(EngCopyBits, d, s); },
  src == dst ? std::optional<POINTL>(POINTL{src_at.x - rect.left, src_at.y - rect.top}) : std::nullopt);
}

bool DisplayDevice::stretch_blt(SURFOBJ* dst, SURFOBJ* src, SURFOBJ* mask, CLIPOBJ* clip, XLATEOBJ* xlate,
                                const RECTL& dst_rect, const RECTL& src_rect, const POINTL* mask_at, ULONG mode) {
  std::lock_guard lk(mu_);
  // Only the target's hook is asked, so a stretch from the display into a memory bitmap is left to
  // the engine.
  auto drv = reinterpret_cast<PFN_DrvStretchBlt>(hooked(dst, HOOK_STRETCHBLT, INDEX_DrvStretchBlt));
  std::string name = drv ? "DrvStretchBlt" : "EngStretchBlt";
  auto call = [=](PFN_DrvStretchBlt f, SURFOBJ* d, SURFOBJ* s) {
    RECTL dr = dst_rect, sr = src_rect;
    POINTL mp = mask_at ? *mask_at : POINTL{};
    COLORADJUSTMENT ca{};
    ca.caSize = sizeof ca;
    return f(d, s, mask, clip, xlate, &ca, nullptr, &dr, &sr, mask_at ? &mp : nullptr, mode) != FALSE;
  };
  return checked(&name, dst, src, CallArea(dst, clip, dst_rect), [&] {
    // A refusal by the driver is not final here, unlike in bit_blt: the engine then draws the
    // stretch and its answer is returned.
    if (drv && call(drv, dst, src)) return true;
    if (drv) name = "EngStretchBlt after DrvStretchBlt";
    return call(EngStretchBlt, dst, src);
  }, [&](SURFOBJ* d, SURFOBJ* s) { return call(EngStretchBlt, d, s); });
}

bool DisplayDevice::transparent_blt(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& dst_rect,
                                    const RECTL& src_rect, ULONG key) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvTransparentBlt>(hooked(dst, HOOK_TRANSPARENTBLT, INDEX_DrvTransparentBlt));
  std::string name = drv ? "DrvTransparentBlt" : "EngTransparentBlt";
  auto call = [=](PFN_DrvTransparentBlt f, SURFOBJ* d, SURFOBJ* s) {
    RECTL dr = dst_rect, sr = src_rect;
    return f(d, s, clip, xlate, &dr, &sr, key, 0) != FALSE;
  };
  // There is no second try: if the driver refuses, its false goes back to the caller.
  return checked(&name, dst, src, CallArea(dst, clip, dst_rect), [&] { return call(drv ? drv : EngTransparentBlt, dst, src); },
                 [&](SURFOBJ* d, SURFOBJ* s) { return call(EngTransparentBlt, d, s); });
}

bool DisplayDevice::alpha_blend(SURFOBJ* dst, SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& dst_rect,
                                const RECTL& src_rect, BLENDFUNCTION blend) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvAlphaBlend>(hooked(dst, HOOK_ALPHABLEND, INDEX_DrvAlphaBlend));
  std::string name = drv ? "DrvAlphaBlend" : "EngAlphaBlend";
  auto call = [=](PFN_DrvAlphaBlend f, SURFOBJ* d, SURFOBJ* s) {
    RECTL dr = dst_rect, sr = src_rect;
    // The BLENDOBJ lives on the stack and is made for each call, so the driver and the replay
    // start from the same blend and neither may keep the pointer.
    BLENDOBJ bo{blend};
    return f(d, s, clip, xlate, &dr, &sr, &bo) != FALSE;
  };
  return checked(&name, dst, src, CallArea(dst, clip, dst_rect), [&] { return call(drv ? drv : EngAlphaBlend, dst, src); },
                 [&](SURFOBJ* d, SURFOBJ* s) { return call(EngAlphaBlend, d, s); });
}

bool DisplayDevice::gradient_fill(SURFOBJ* dst, CLIPOBJ* clip, XLATEOBJ* xlate, std::span<const TRIVERTEX> vertices,
                                  const void* mesh, ULONG meshes, const RECTL& extents, ULONG mode) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvGradientFill>(hooked(dst, HOOK_GRADIENTFILL, INDEX_DrvGradientFill));
  std::string name = drv ? "DrvGradientFill" : "EngGradientFill";
  // Mesh entries are counted in ULONGs: a triangle has 3 vertex indices and a rectangle 2, so 4
  // triangles copy 12 values. mode therefore has to agree with the layout behind mesh.
  const std::size_t per = mode == GRADIENT_FILL_TRIANGLE ? 3 : 2;
  auto call = [=](PFN_DrvGradientFill f, SURFOBJ* d) {
    // The driver works on copies.
    std::vector<TRIVERTEX> v(vertices.begin(), vertices.end());
    std::vector<ULONG> m(static_cast<const ULONG*>(mesh), static_cast<const ULONG*>(mesh) + (mesh ? per * meshes : 0));
    RECTL e = extents;
    POINTL org{};
    return f(d, clip, xlate, v.data(), static_cast<ULONG>(v.size()), m.empty() ? nullptr : m.data(), meshes, &e, &org,
             mode) != FALSE;
  };
  return checked(&name, dst, nullptr, CallArea(dst, clip, extents), [&] { return call(drv ? drv : EngGradientFill, dst); },
                 [&](SURFOBJ* d, SURFOBJ*) { return call(EngGradientFill, d); });
}

namespace {
bool ThroughCopyBits(SURFOBJ* dst, PFN_DrvCopyBits copy, HPALETTE palette, const RECTL& area,
                     const std::function<bool(SURFOBJ* bits)>& draw);
}  // namespace

// Draws a string with DrvTextOut or the engine. If the driver refuses, the engine draws directly
// where the surface has bits, or in a temporary bitmap through ThroughCopyBits where it has none.
// That fallback and the replay use the same gray text rule, so they do not differ merely by the
// rule in force.
bool DisplayDevice::text_out(SURFOBJ* dst, String& text, Font& font, CLIPOBJ* clip, const RECTL* extra,
                             const RECTL* opaque, BRUSHOBJ* fore, BRUSHOBJ* opaque_brush, const POINTL* brush_org,
                             MIX mix) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvTextOut>(hooked(dst, HOOK_TEXTOUT, INDEX_DrvTextOut));
  std::string name = drv ? "DrvTextOut" : "EngTextOut";
  // The device is named only for its own surfaces. close_pdev releases the fonts realized for a
  // device, so text on other surfaces should not depend on one.
  FONTOBJ* fo = font.object(cur_ && dst && dst->hdev == cur_->hdev ? cur_->hdev : nullptr);
  auto call = [=, &text](PFN_DrvTextOut f, SURFOBJ* d) {
    std::vector<RECTL> ex;
    // extra comes without a count: an all-zero rectangle ends it, and that one is copied too,
    // since the function called looks for it in the copy.
    for (std::size_t i = 0; extra && i < 65; ++i) {
      ex.push_back(extra[i]);
      if (extra[i].left == 0 && extra[i].top == 0 && extra[i].right == 0 && extra[i].bottom == 0) break;
    }
    RECTL op = opaque ? *opaque : RECTL{};
    POINTL org = brush_org ? *brush_org : POINTL{};
    // The string's enumeration keeps its place between calls, so it is rewound for each attempt;
    // otherwise the fallback or replay would start where the driver stopped.
    STROBJ_vEnumStart(text.get());
    return f(d, text.get(), fo, clip, extra ? ex.data() : nullptr, opaque ? &op : nullptr, fore, opaque_brush,
             brush_org ? &org : nullptr, mix) != FALSE;
  };
  RECTL area = CallArea(dst, clip, TextBounds(text.get(), extra, opaque));
  auto run = [&] {
    if (!drv) return call(EngTextOut, dst);
    if (call(drv, dst)) return true;
    // The driver refused: the engine draws the text itself. A surface without bits is read into a bitmap
    // through the driver's DrvCopyBits, drawn there and written back.
    const ScopedGrayTextRule rule(check_ ? check_->gray_text : GrayTextRule::Ramp);
    if (dst->pvBits) {
      name = "EngTextOut after DrvTextOut";
      return call(EngTextOut, dst);
    }
    name = "EngTextOut through DrvCopyBits after DrvTextOut";
    return ThroughCopyBits(dst, reinterpret_cast<PFN_DrvCopyBits>(hooked(dst, HOOK_COPYBITS, INDEX_DrvCopyBits)),
                           device_palette(), area, [&](SURFOBJ* bits) { return call(EngTextOut, bits); });
  };
  return checked(&name, dst, nullptr, area, run,
                 [&](SURFOBJ* d, SURFOBJ*) {
                   const ScopedGrayTextRule rule(check_ ? check_->gray_text : GrayTextRule::Ramp);
                   return call(EngTextOut, d);
                 });
}

namespace {

// How the engine draws on a surface without bits: `area` is read into a bitmap of the surface's format
// through the driver's DrvCopyBits, drawn there by `draw` and written back the same way. The bitmap spans
// the surface's coordinates up to the area's far corner, so paths and clips apply unchanged.
bool ThroughCopyBits(SURFOBJ* dst, PFN_DrvCopyBits copy, HPALETTE palette, const RECTL& area,
                     const std::function<bool(SURFOBJ* bits)>& draw) {
  // An area of {100, 50, 140, 70} makes a bitmap of 140 by 70, of which just 40 by 20 pixels are
  // transferred. The rest of the bitmap is never filled from the surface, so draw has to stay
  // inside the area.
  const RECTL r = RectIntersect(area, RECTL{0, 0, dst->sizlBitmap.cx, dst->sizlBitmap.cy});
  // Without DrvCopyBits the surface cannot be read, and an empty area leaves nothing to copy; both
  // answer false.
  if (!copy || RectEmpty(r)) return false;
  const HSURF h =
      reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{r.right, r.bottom}, 0, dst->iBitmapFormat, BMF_TOPDOWN, nullptr));
  if (!h) return false;
  Engine::current().set_surface_palette(h, palette);
  SURFOBJ* bits = EngLockSurface(h);
  bool ok = bits != nullptr;
  if (ok) {
    // The driver's DrvCopyBits may call EngCopyBits on its own surface: the engine must not lend it back.
    CopyBitsScope guard(dst);
    RECTL in = r, out = r;
    POINTL at{r.left, r.top};
    // The chain stops at the first failure, so a drawing that failed is not written back. in and
    // out are separate because the driver receives them by pointer and could alter the first
    // before the second copy.
    ok = copy(bits, dst, nullptr, nullptr, &in, &at) && draw(bits) && copy(dst, bits, nullptr, nullptr, &out, &at);
    EngUnlockSurface(bits);
  }
  EngDeleteSurface(h);
  return ok;
}

}  // namespace

bool DisplayDevice::stroke_path(SURFOBJ* dst, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, const POINTL* brush_org,
                                LINEATTRS* attrs, MIX mix) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvStrokePath>(hooked(dst, HOOK_STROKEPATH, INDEX_DrvStrokePath));
  std::string name = drv ? "DrvStrokePath" : "EngStrokePath";
  // A stroke can advance the style state in attrs. This untouched copy lets the fallback and the
  // replay start from the same point in the dash pattern as the driver did.
  const LINEATTRS before = attrs ? *attrs : LINEATTRS{};
  auto call = [=](PFN_DrvStrokePath f, SURFOBJ* d, LINEATTRS* la) {
    POINTL org = brush_org ? *brush_org : POINTL{};
    // The path is enumerated like the string in text_out and needs the same rewinding before each
    // attempt.
    PATHOBJ_vEnumStart(path);
    return f(d, path, clip, nullptr, brush, brush_org ? &org : nullptr, la, mix) != FALSE;
  };
  LONG margin = 1;
  // Wide lines reach past the path itself. A geometric width of 10 gives 10 / 2 * 1.5 = 7.5, cut
  // to 7, plus 1 and the starting 1: a margin of 9.
  if (attrs && (attrs->fl & LA_GEOMETRIC)) margin += static_cast<LONG>(attrs->elWidth.e / 2 * 1.5f) + 1;
  const RECTL area = CallArea(dst, clip, PathBounds(path, margin));
  auto run = [&] {
    if (!drv) return call(EngStrokePath, dst, attrs);
    if (call(drv, dst, attrs)) return true;
    // The driver refused: the engine strokes the path itself, from the caller's style state. A surface
    // without bits is read into a bitmap through the driver's DrvCopyBits, stroked there and written back.
    if (attrs) *attrs = before;
    if (dst->pvBits) {
      name = "EngStrokePath after DrvStrokePath";
      return call(EngStrokePath, dst, attrs);
    }
    name = "EngStrokePath through DrvCopyBits after DrvStrokePath";
    return ThroughCopyBits(dst, reinterpret_cast<PFN_DrvCopyBits>(hooked(dst, HOOK_COPYBITS, INDEX_DrvCopyBits)),
                           device_palette(), area, [&](SURFOBJ* bits) { return call(EngStrokePath, bits, attrs); });
  };
  return checked(&name, dst, nullptr, area, run,
                 [&](SURFOBJ* d, SURFOBJ*) {
                   // The replay strokes with its own copy, so the caller sees the style state
                   // advanced by one stroke, not by two or three.
                   LINEATTRS la = before;
                   return call(EngStrokePath, d, attrs ? &la : nullptr);
                 });
}

// Tries up to three ways on a hooked surface: DrvFillPath, then the path turned into a region and
// given to DrvPaint, then EngPaint with the same region. Without the hook EngFillPath does the
// work alone. The replay uses EngFillPath whichever way was taken.
bool DisplayDevice::fill_path(SURFOBJ* dst, PATHOBJ* path, CLIPOBJ* clip, BRUSHOBJ* brush, const POINTL* brush_org,
                              MIX mix, FLONG options) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvFillPath>(hooked(dst, HOOK_FILLPATH, INDEX_DrvFillPath));
  std::string name = drv ? "DrvFillPath" : "EngFillPath";
  auto run = [&] {
    POINTL org = brush_org ? *brush_org : POINTL{};
    POINTL* porg = brush_org ? &org : nullptr;
    if (!drv) return EngFillPath(dst, path, clip, brush, porg, mix, options) != FALSE;
    PATHOBJ_vEnumStart(path);
    if (drv(dst, path, clip, brush, porg, mix, options)) return true;
    // The driver refused: paint the path's region within the clip instead.
    const RECTL whole{0, 0, dst->sizlBitmap.cx, dst->sizlBitmap.cy};
    Region inside;
    std::vector<RECTL> clip_rects;
    if (!PathRegion("host", path, options, whole, &inside) || !ClipRects("host", clip, whole, &clip_rects)) return false;
    // A paint call takes a single clip, so the caller's clip is folded into the region and is not
    // passed on separately below.
    inside = inside.intersected(Region::FromRects(clip_rects));
    // No part of the path lies inside the clip, which counts as done and not as a failure.
    if (inside.empty()) return true;
    Clip region = Clip::FromRegion(inside);
    auto paint = reinterpret_cast<PFN_DrvPaint>(hooked(dst, HOOK_PAINT, INDEX_DrvPaint));
    name = paint ? "DrvPaint after DrvFillPath" : "EngPaint after DrvFillPath";
    if (paint && paint(dst, region.get(), brush, porg, mix)) return true;
    if (paint) name = "EngPaint after DrvPaint";
    return EngPaint(dst, region.get(), brush, porg, mix) != FALSE;
  };
  return checked(&name, dst, nullptr, CallArea(dst, clip, PathBounds(path, 0)), run, [&](SURFOBJ* d, SURFOBJ*) {
    POINTL org = brush_org ? *brush_org : POINTL{};
    return EngFillPath(d, path, clip, brush, brush_org ? &org : nullptr, mix, options) != FALSE;
  });
}

// Falls back from DrvLineTo to DrvStrokePath and then to EngStrokePath, which draws on the
// surface's bits or, where there are none, through ThroughCopyBits. The replay uses EngLineTo in
// each case.
bool DisplayDevice::line_to(SURFOBJ* dst, CLIPOBJ* clip, BRUSHOBJ* brush, LONG x1, LONG y1, LONG x2, LONG y2,
                            const RECTL* bounds, MIX mix) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvLineTo>(hooked(dst, HOOK_LINETO, INDEX_DrvLineTo));
  std::string name = drv ? "DrvLineTo" : "EngLineTo";
  // One pixel of slack on each side, with exclusive right and bottom edges: a line from (10, 20)
  // to (30, 20) gives {9, 19, 32, 22}. min and max make the direction of the line irrelevant.
  const RECTL box{std::min(x1, x2) - 1, std::min(y1, y2) - 1, std::max(x1, x2) + 2, std::max(y1, y2) + 2};
  auto run = [&] {
    RECTL b = bounds ? *bounds : box;
    if (!drv) return EngLineTo(dst, clip, brush, x1, y1, x2, y2, &b, mix) != FALSE;
    if (drv(dst, clip, brush, x1, y1, x2, y2, &b, mix)) return true;
    // The driver refused the line: it goes again as a stroked path of one segment.
    Path line = Path::Polygon({POINTL{x1, y1}, POINTL{x2, y2}}, false);
    LINEATTRS la{};
    auto stroke = reinterpret_cast<PFN_DrvStrokePath>(hooked(dst, HOOK_STROKEPATH, INDEX_DrvStrokePath));
    name = stroke ? "DrvStrokePath after DrvLineTo" : "EngStrokePath after DrvLineTo";
    PATHOBJ_vEnumStart(line.get());
    if (stroke && stroke(dst, line.get(), clip, nullptr, brush, nullptr, &la, mix)) return true;
    if (stroke) name = "EngStrokePath after DrvStrokePath";
    // DrvStrokePath may have moved the style state before it refused, so the attributes are
    // cleared for the next attempt.
    la = LINEATTRS{};
    if (dst->pvBits) return EngStrokePath(dst, line.get(), clip, nullptr, brush, nullptr, &la, mix) != FALSE;
    name = "EngStrokePath through DrvCopyBits after DrvLineTo";
    return ThroughCopyBits(dst, reinterpret_cast<PFN_DrvCopyBits>(hooked(dst, HOOK_COPYBITS, INDEX_DrvCopyBits)),
                           device_palette(), box, [&](SURFOBJ* bits) {
                             PATHOBJ_vEnumStart(line.get());
                             return EngStrokePath(bits, line.get(), clip, nullptr, brush, nullptr, &la, mix) != FALSE;
                           });
  };
  return checked(&name, dst, nullptr, CallArea(dst, clip, box), run, [&](SURFOBJ* d, SURFOBJ*) {
    RECTL b = bounds ? *bounds : box;
    return EngLineTo(d, clip, brush, x1, y1, x2, y2, &b, mix) != FALSE;
  });
}

bool DisplayDevice::paint(SURFOBJ* dst, CLIPOBJ* clip, BRUSHOBJ* brush, const POINTL* brush_org, MIX mix) {
  std::lock_guard lk(mu_);
  auto drv = reinterpret_cast<PFN_DrvPaint>(hooked(dst, HOOK_PAINT, INDEX_DrvPaint));
  std::string name = drv ? "DrvPaint" : "EngPaint";
  auto call = [=](PFN_DrvPaint f, SURFOBJ* d) {
    POINTL org = brush_org ? *brush_org : POINTL{};
    return f(d, clip, brush, brush_org ? &org : nullptr, mix) != FALSE;
  };
  // A paint names no rectangle, so the area starts as the whole surface and the clip cuts it down.
  const RECTL whole{0, 0, dst ? dst->sizlBitmap.cx : 0, dst ? dst->sizlBitmap.cy : 0};
  return checked(&name, dst, nullptr, CallArea(dst, clip, whole), [&] { return call(drv ? drv : EngPaint, dst); },
                 [&](SURFOBJ* d, SURFOBJ*) { return call(EngPaint, d); });
}

void DisplayDevice::set_position(POINTL position) {
  std::lock_guard lk(mu_);
  // Kept as well as applied: open_pdev passes position_ to create_device, so the device of a later
  // mode change starts at the same place.
  position_ = position;
  if (cur_) Engine::current().set_device_origin(cur_->hdev, position);
}

void DisplayDevice::set_acceleration_level(ULONG level) {
  std::lock_guard lk(mu_);
  // Stored for open_pdev, which sets the level on a new device before the driver's DrvEnablePDEV
  // runs; a device already open gets it at once.
  acceleration_level_ = level;
  if (cur_) Engine::current().set_acceleration_level(cur_->hdev, level);
}

}  // namespace sim::gdi
