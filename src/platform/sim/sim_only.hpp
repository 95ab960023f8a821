#pragma once
// Included first by every header of the stand-ins. They are behind the platform seam: only
// the stand-ins themselves and tests (which link orvex_platform_sim and so get
// ORVEX_PLATFORM_SIM) may include them; product code uses the seam's headers (platform/*.hpp).
#ifndef ORVEX_PLATFORM_SIM
#error "platform/sim headers are behind the platform seam: include the seam's headers (platform/*.hpp)"
#endif
