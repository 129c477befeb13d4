// The display abstraction layer as the miniport core calls it: the request header and the entries used
// so far.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

// Header of every request (16 bytes); the payload follows.
struct DAL_REQUEST {
  ULONG ulSize;
  ULONG ulCode;
  ULONG ulIndex;
  ULONG ulView;
};
static_assert(sizeof(DAL_REQUEST) == 16);

constexpr ULONG DAL_RESULT_OK = 0;
constexpr ULONG DAL_RESULT_NOT_SUPPORTED = 2;
constexpr ULONG DAL_RESULT_BAD_INDEX = 3;
constexpr ULONG DAL_RESULT_NOT_READY = 7;

constexpr ULONG DALREQ_ADAPTER_GET_VIEW_CONTROLLERS = 0x110003;
struct DAL_VIEW_CONTROLLERS_REPLY {
  ULONG ulSize;  // 12
  ULONG ulViewControllers;
  ULONG ulFreeControllers;
};
static_assert(sizeof(DAL_VIEW_CONTROLLERS_REPLY) == 12);

constexpr ULONG DAL_MAX_DISPLAYS = 7;
constexpr ULONG DAL_DISPLAY_BITS = (1u << DAL_MAX_DISPLAYS) - 1;

constexpr ULONG DALREQ_ADAPTER_GET_INFO = 0x110001;
constexpr ULONG DALREQ_ADAPTER_DETECT_DISPLAYS = 0x110002;
constexpr ULONG DALREQ_DISPLAY_GET_INFO = 0x130000;
constexpr ULONG DAL_ADAPTER_INFO_REPLY_SIZE = 32;   // +8 controllers, +12 displays
constexpr ULONG DAL_DETECT_REPLY_SIZE = 20;         // +4 connected displays
constexpr ULONG DAL_DISPLAY_INFO_REPLY_SIZE = 32;   // +4 display kind, +24 sub-kind

// Results of ulDALEnableView.
constexpr ULONG DAL_ENABLE_OK = 1;
constexpr ULONG DAL_ENABLE_NO_MODE = 4;
constexpr ULONG DAL_ENABLE_TOO_FEW_DISPLAYS = 6;
constexpr ULONG DAL_ENABLE_OVERLAY = 8;
constexpr ULONG DAL_ENABLE_TYPE_CONFLICT = 9;

struct DAL_MEMORY_TABLE;
struct DAL_MODE;

ULONG ulDALGetMemoryRequirements(PULONG InstanceSize, DAL_MEMORY_TABLE* Table);
BOOL bDALInitialize(PVOID Instance, PVOID MiniportContext, ULONG InitialViews, DAL_MEMORY_TABLE* Table);
ULONG ulDALEnableView(PVOID Instance, ULONG View);
void vDALDisableView(PVOID Instance, ULONG View, BOOL KeepOutputs);
BOOL bDALGetViewMode(PVOID Instance, ULONG View, DAL_MODE* Mode);
ULONG ulDALRequest(PVOID Instance, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply, ULONG ReplyLength,
                   PULONG Written);
ULONG ulDALGetViewDisplays(PVOID Instance, ULONG View);

}  // extern "C"
