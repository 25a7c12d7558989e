// The hub's ProgIDs, versioned and version-independent, in the wide form
// COM takes and the narrow form registry paths in the tests take.
#pragma once

#define TESTSUPPORT_HUB_PROGID "ZVCtrEvtBrdcstr18.EventBroadcaster"

namespace testsupport {

inline constexpr wchar_t kHubProgId[] = L"" TESTSUPPORT_HUB_PROGID ".1";
inline constexpr wchar_t kHubIndependentProgId[] = L"" TESTSUPPORT_HUB_PROGID;
inline constexpr char kHubProgIdA[] = TESTSUPPORT_HUB_PROGID ".1";
inline constexpr char kHubIndependentProgIdA[] = TESTSUPPORT_HUB_PROGID;

}  // namespace testsupport
