// The inventory run: the inventory plug-in of PIEConfig.xml is run in the work folder, judged,
// and its document completed into sp_inv.xml with the system, operating-system and BIOS entries
// it lacks, so that validation always finds a system identity, the running operating system and
// the BIOS version.
//
// File names without a folder are relative to the current directory, the work folder during
// an action.
#pragma once

#include <string>
#include <string_view>

#include "action_context.h"
#include "plugin_files.h"  // RunText, write_output_file

namespace kp {

struct InventoryOutcome {
    RunText message;  // the run's text; empty when the run produced none
    bool failed = true;
};

// Runs the inventory action; writes inventory_settings.last_code of `context` (the runner's code,
// or 1 when the inventory turned out unusable).
InventoryOutcome invoke_inventory(ActionContext& context, const std::string& work_folder);

// Inserts `fragment` before every "</SVMInventory>" of the source document and writes the result
// to "sp_inv.xml" through a temporary name. 0, or the errno of the failed read or write.
int insert_into_inventory(std::string_view fragment, const std::string& source);

// The entries the completion inserts; every value is escaped, and the operating system's made
// valid first (controls dropped, ill-formed UTF-8 as U+FFFD).
std::string system_fragment(std::string_view system_id);
std::string operating_system_fragment(std::string_view vendor, std::string_view arch,
                                      std::string_view major_version);
std::string bios_fragment(std::string_view version);

// The text in double quotes with quotes, backslashes and control characters escaped
// ("\"", "\\", "\t", "\n", "\r", "\u{1b}").
std::string debug_quoted(std::string_view text);
// The inside of debug_quoted, for a text that comes in pieces.
void append_debug_escaped(std::string_view text, std::string& out);

}  // namespace kp
