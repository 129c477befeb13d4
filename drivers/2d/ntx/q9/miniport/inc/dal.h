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

ULONG ulDALRequest(PVOID Instance, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply, ULONG ReplyLength,
                   PULONG Written);
ULONG ulDALGetViewDisplays(PVOID Instance, ULONG View);

}  // extern "C"
