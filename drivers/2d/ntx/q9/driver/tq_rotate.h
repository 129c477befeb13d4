// Rotation routines: coordinate transforms between the upright desktop and a rotated screen, and the
// CPU pixel moves between the two orientations. The PDEV's ROTATION_FUNCS slots hold them under their
// generic slot type; the typed accessors below give them back with their argument lists.
//
// Orientation: an upright pixel (x, y) of a surface of upright size (cx, cy) is stored at
//   rotation 1: (cy - 1 - y, x)   rotation 2: (cx - 1 - x, cy - 1 - y)   rotation 3: (y, cx - 1 - x).
#pragma once

#include "tq_linkage.h"

#include "tq_pdev.h"

TQ_BEGIN_NAMES

using PFN_RECT_TRANSFORM = void (*)(LONG cx, LONG cy, RECTL* prcl);
using PFN_POINT_TRANSFORM = void (*)(LONG cx, LONG cy, const POINTL* pptlIn, POINTL* pptlOut);
// Destination rectangle [left, right) x [top, bottom); destination pixel (left + j, top + i) takes the
// source pixel the rotation assigns to it, counted from (xSrc, ySrc).
using PFN_ROTATE_BITMAP = void (*)(PDEV* ppdev, PVOID pvDst, PVOID pvSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc,
                                   LONG ySrc, LONG left, LONG top, LONG right, LONG bottom, ULONG bEngine,
                                   ULONG flEngine);
// 1 bpp, most significant bit first. lDeltaDst 0: the destination is one continuous bit stream; both
// pitches 0: the source is one as well.
using PFN_ROTATE_MONO = void (*)(PDEV* ppdev, BYTE* pjDst, const BYTE* pjSrc, LONG lDeltaDst, LONG lDeltaSrc, LONG xSrc,
                                 LONG ySrc, LONG left, LONG top, LONG right, LONG bottom);

void vRectRot270(LONG cx, LONG cy, RECTL* prcl);
void vRectRot180(LONG cx, LONG cy, RECTL* prcl);
void vRectRot90(LONG cx, LONG cy, RECTL* prcl);
void vPointRot90(LONG cx, LONG cy, const POINTL* pptlIn, POINTL* pptlOut);
void vPointRot180(LONG cx, LONG cy, const POINTL* pptlIn, POINTL* pptlOut);
void vPointRot270(LONG cx, LONG cy, const POINTL* pptlIn, POINTL* pptlOut);

void vRotate8Rot90(PDEV*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, ULONG);
void vRotate8Rot180(PDEV*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, ULONG);
void vRotate8Rot270(PDEV*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, ULONG);
void vRotate16Rot90(PDEV*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, ULONG);
void vRotate16Rot180(PDEV*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, ULONG);
void vRotate16Rot270(PDEV*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, ULONG);
void vRotate32Rot90(PDEV*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, ULONG);
void vRotate32Rot180(PDEV*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, ULONG);
void vRotate32Rot270(PDEV*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG, ULONG, ULONG);
// Engine rotate-copy of upright pixels into a rotated video-memory surface (16 and 32 bpp): (destination
// record, destination CPU address, source bits, destination pitch, source pitch, source point, rectangle).
using PFN_ROTATE_COPY = void (*)(PDEV* ppdev, ALLOC_RECORD* pDst, PVOID pvDst, PVOID pvSrc, LONG lDeltaDst,
                                 LONG lDeltaSrc, LONG xSrc, LONG ySrc, LONG left, LONG top, LONG right, LONG bottom);
void vRotCopy16Rot90(PDEV*, ALLOC_RECORD*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG);
void vRotCopy16Rot180(PDEV*, ALLOC_RECORD*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG);
void vRotCopy16Rot270(PDEV*, ALLOC_RECORD*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG);
void vRotCopy32Rot90(PDEV*, ALLOC_RECORD*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG);
void vRotCopy32Rot180(PDEV*, ALLOC_RECORD*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG);
void vRotCopy32Rot270(PDEV*, ALLOC_RECORD*, PVOID, PVOID, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG);

// Moves between the rotated screen (or a rotated device bitmap) and an upright temporary. From: the
// surface's pixels behind the upright rectangle at *pptlScreen go into the temporary at *prclUpright.
// To: the temporary's pixels at *pptlTemp go back to the surface at *prclUpright. The 16- and 32-bpp
// moves use the engine when bEngine asks, the temporary has an engine offset, both pitches are below
// 2048 pixels and the board has an engine path (a bound 3D module on its generation); else the CPU.
void vRotateRectFromScreen(PDEV* ppdev, const POINTL* pptlScreen, const RECTL* prclUpright, SURF* psurf,
                           LONG lDeltaTemp, PVOID pvTemp, ULONG offTemp, BOOL bEngine);
void vRotateRectToScreen(PDEV* ppdev, const POINTL* pptlTemp, const RECTL* prclUpright, SURF* psurf, LONG lDeltaTemp,
                         PVOID pvTemp, ULONG offTemp, BOOL bEngine);
// Whether the engine can turn pixels between two surfaces of these pitches (bytes), reading or writing
// the two rectangles: a 16- or 32-bpp board with an engine path, pitches below 2048 pixels, rectangles
// within 2048 pixels of their surfaces' starts.
BOOL bRotateEngineReaches(PDEV* ppdev, LONG lDeltaA, LONG lDeltaB, const RECTL& rclA, const RECTL& rclB);
// Whether the engine can move a rectangle between `screen` and a temporary at offTemp.
BOOL bRotateEngineUsable(PDEV* ppdev, ALLOC_RECORD* screen, LONG lDeltaTemp, ULONG offTemp, const RECTL& rclScreen,
                         const RECTL& rclTemp);

void vRotate1Rot90(PDEV*, BYTE*, const BYTE*, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG);
void vRotate1Rot180(PDEV*, BYTE*, const BYTE*, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG);
void vRotate1Rot270(PDEV*, BYTE*, const BYTE*, LONG, LONG, LONG, LONG, LONG, LONG, LONG, LONG);

// The rotation of the screen as the routines see it: 0 when the capability record says rotation is
// not the driver's to do (word 2 bit 0x800).
ULONG ulEffectiveRotation(const PDEV* ppdev);
// Fills ROTATION_FUNCS for the PDEV's rotation and depth (the bitmap slots stay empty at depths
// without routines). FALSE for a rotation outside 1..3.
BOOL bInstallRotationFuncs(PDEV* ppdev);

TQ_END_NAMES

// Typed views of the slots.
inline PFN_POINT_TRANSFORM pfnPointToScreen(const PDEV* p) {
  return reinterpret_cast<PFN_POINT_TRANSFORM>(p->rotation.PointToScreenA);
}
inline PFN_POINT_TRANSFORM pfnPointToScreenB(const PDEV* p) {
  return reinterpret_cast<PFN_POINT_TRANSFORM>(p->rotation.PointToScreenB);
}
// The two views back from the screen: the slots are installed with the others, no drawing call turns a
// point or rectangle back yet; the rotation tests check the installed transforms through them.
inline PFN_POINT_TRANSFORM pfnPointFromScreen(const PDEV* p) {
  return reinterpret_cast<PFN_POINT_TRANSFORM>(p->rotation.PointFromScreenA);
}
inline PFN_RECT_TRANSFORM pfnRectToScreen(const PDEV* p) {
  return reinterpret_cast<PFN_RECT_TRANSFORM>(p->rotation.RectToScreenA);
}
inline PFN_RECT_TRANSFORM pfnRectFromScreen(const PDEV* p) {
  return reinterpret_cast<PFN_RECT_TRANSFORM>(p->rotation.RectFromScreenA);
}
inline PFN_ROTATE_BITMAP pfnRotateToScreen(const PDEV* p) {
  return reinterpret_cast<PFN_ROTATE_BITMAP>(p->rotation.RotateToScreen);
}
inline PFN_ROTATE_BITMAP pfnRotateFromScreen(const PDEV* p) {
  return reinterpret_cast<PFN_ROTATE_BITMAP>(p->rotation.RotateFromScreen);
}
inline PFN_ROTATE_COPY pfnEngineRotateCopy(const PDEV* p) {
  return reinterpret_cast<PFN_ROTATE_COPY>(p->rotation.EngineRotateCopy);
}
inline PFN_ROTATE_MONO pfnRotateMono(const PDEV* p) { return reinterpret_cast<PFN_ROTATE_MONO>(p->rotation.RotateMono); }
