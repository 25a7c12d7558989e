// What the test programs expect of a module built for their own bitness.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace testsupport {

constexpr bool kIs64Bit = sizeof(void*) == 8;
// The system kind the type library declares and registers under.
constexpr SYSKIND kSysKind = kIs64Bit ? SYS_WIN64 : SYS_WIN32;
// One vtable slot is one pointer.
constexpr unsigned kSlotSize = sizeof(void*);
constexpr WORD kImageMachine = kIs64Bit ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;
constexpr WORD kOptionalHeaderMagic =
    kIs64Bit ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC;

}  // namespace testsupport
