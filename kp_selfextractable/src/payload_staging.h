// Payload staging: the files of the work folder's "payload" folder recorded in the run's
// record and, when the package asks for it, brought up into the work folder itself, where the
// payload's plug-in expects them (copied on 17th-generation servers, moved on earlier ones).
#pragma once

#include <string>

#include "selfextractable_controller.h"

namespace kp {

// Records every file below "payload" (the current directory is the work folder) in
// `payload_files`; with `do_stage` the texts lose their "payload/" prefix and the files are
// brought up. True when bringing them up failed; false otherwise, also without `do_stage`.
[[nodiscard]] bool stage_payload(SelfExtractableController& controller, bool do_stage);

// Moves every entry of work_folder/payload into the work folder and then removes the emptied
// "payload" folder; nothing is removed when any entry could not be moved. A name that already
// exists in the work folder as a folder, or a folder whose name exists there, is not replaced:
// that entry fails. True on failure.
[[nodiscard]] bool move_payload_dir(const std::string& work_folder);

}  // namespace kp
