// OBJECT_ATTRIBUTES for the object and thread calls. The record belongs with the registry and file
// calls (win/zw.h); until that header is part of the tree, the same layout is declared here.
#pragma once

#if __has_include("win/zw.h")
#include "win/zw.h"
#else
#include "win/types.h"

extern "C" {

constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID security) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = root;
  p->ObjectName = name;
  p->Attributes = attributes;
  p->SecurityDescriptor = security;
  p->SecurityQualityOfService = nullptr;
}

}  // extern "C"
#endif
