// The CFPlugIn convention of COM-style interfaces: a factory function that a
// bundle's info file names, and interfaces whose first member is a table of
// function pointers starting with QueryInterface, AddRef and Release.
#pragma once

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFUUID.h>

CF_EXTERN_C_BEGIN

typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
// Interface identifiers travel by value as their 16 bytes.
typedef CFUUIDBytes REFIID;

#define SUCCEEDED(Status) (static_cast<HRESULT>(Status) >= 0)
#define FAILED(Status) (static_cast<HRESULT>(Status) < 0)

#define S_OK (static_cast<HRESULT>(0x00000000))
#define S_FALSE (static_cast<HRESULT>(0x00000001))
#define E_UNEXPECTED (static_cast<HRESULT>(0x8000FFFF))
#define E_NOTIMPL (static_cast<HRESULT>(0x80000001))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x80000002))
#define E_INVALIDARG (static_cast<HRESULT>(0x80000003))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80000004))
#define E_POINTER (static_cast<HRESULT>(0x80000005))
#define E_HANDLE (static_cast<HRESULT>(0x80000006))
#define E_ABORT (static_cast<HRESULT>(0x80000007))
#define E_FAIL (static_cast<HRESULT>(0x80000008))
#define E_ACCESSDENIED (static_cast<HRESULT>(0x80000009))

// 00000000-0000-0000-C000-000000000046
#define IUnknownUUID                                                                                         \
    CFUUIDGetConstantUUIDWithBytes(nullptr, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00,      \
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// The three entries every interface table starts with.
#define IUNKNOWN_C_GUTS                                                                                      \
    void* _reserved;                                                                                         \
    HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* outInterface);                          \
    ULONG (*AddRef)(void* thisPointer);                                                                      \
    ULONG (*Release)(void* thisPointer)

typedef struct IUnknownVTbl {
    IUNKNOWN_C_GUTS;
} IUnknownVTbl;

// The function that a bundle's "CFPlugInFactories" entry names: builds (or
// finds) the plug-in's object for `typeUUID` and returns its IUnknown-style
// interface reference, or null when it does not serve that type.
typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

CF_EXTERN_C_END
