// Records of the published video requests that a display driver sends and a miniport answers.
// Our own declarations; records keep native pointers, so a sender announces the size constants below.
#pragma once

#include "win/types.h"

extern "C" {

// IOCTL_VIDEO_SHARE_VIDEO_MEMORY (in) and IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY (in): a part of the frame
// buffer mapped into, or taken out of, a process.
struct VIDEO_SHARE_MEMORY {
  HANDLE hProcess;
  ULONG ulViewOffset;
  ULONG ulViewSize;
  PVOID pvRequestedAddress;
};
constexpr ULONG VIDEO_SHARE_MEMORY_SIZE = sizeof(VIDEO_SHARE_MEMORY);

// IOCTL_VIDEO_SHARE_VIDEO_MEMORY (out): where the view landed.
struct VIDEO_SHARE_MEMORY_INFORMATION {
  ULONG ulSharedViewOffset;
  ULONG ulSharedViewSize;
  PVOID pvVirtualAddress;
};
constexpr ULONG VIDEO_SHARE_MEMORY_INFORMATION_SIZE = sizeof(VIDEO_SHARE_MEMORY_INFORMATION);

}  // extern "C"
