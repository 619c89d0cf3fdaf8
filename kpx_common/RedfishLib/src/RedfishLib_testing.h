// Test-only: puts the Redfish library's process-wide values back into their first state.
#pragma once

// The ESXi flag is decided again by the next IsVMkernel call.
void ResetVMkernelFlagForTesting();
// Trust anchors and time-outs back to their defaults, multipart-push flag off.
void ResetCurlCommonForTesting();
// The link settings back to their defaults.
void ResetLinkSettingsForTesting();
// The update services' process-wide values: the component-type map emptied, the last job
// message emptied, the scheduled-job allowance back to 0.
void ResetComponentTypeMapForTesting();
void ResetUpdateJobStateForTesting();
// Not initialised, no IPMI channel, plus the resets above.
void ResetRedfishLibraryForTesting();
