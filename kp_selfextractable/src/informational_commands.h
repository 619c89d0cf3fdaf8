// The commands that update nothing: help, the selective-update and query-inventory support
// checks, the archive listing, the three version texts, the rollback command and the extract
// command; every silent run is handed to the silent driver from here.
#pragma once

#include <cstdint>

#include "cmd_args.h"

namespace kp {

// The internal result code; VALD_CMD_OPTION when the interactive installation is to go on.
uint8_t handle_cmd_args(const CmdArgs& args);

// "--list": the archive's entry names, printed (silent: to the debug log only).
uint8_t handle_list_cmd(const CmdArgs& args);
// "-v": the version text with the archive's Version.txt, paged (silent: printed).
uint8_t get_is_version(const CmdArgs& args);
// "--extract <folder>": the archive unpacked into a new or empty folder, l64 lifted. When the
// extraction fails or the run is stopped, the folder is emptied again (removed when this run
// made it) and the result is 1. The folder is the one its spelling reaches, its "." and ".."
// steps resolved first; a ".." after a folder that does not exist is refused.
uint8_t get_is_extract_path_set(const CmdArgs& args);

}  // namespace kp
