// The BMC's identity-module, lockdown, generation and reset queries, as plain functions.
//
// A caller brackets each group of queries on one thread: InitIPMILibrary, and only when that
// returned true the queries and then ReleaseIPMILibrary, because the IPMI session belongs to the
// calling thread. A failed request never ends anything: it turns into false, 0, null or the kept
// lockdown pair. Once the run is asked to stop no query is sent: each answers as one that got
// no answer. The library instance and the lockdown pair are process-wide and unguarded:
// one thread at a time. Heap texts come from malloc; the caller frees them. These functions may
// throw std::bad_alloc; the update side's bindings catch it.
#pragma once

#include <cstdint>

// Result of getlockdownstatus: the locked flag and the completion code of the last answer that
// counted.
struct LockdownStatus {
    bool locked = false;
    uint64_t completion_code = 0;
};

// Creates the process-wide library instance when there is none and initialises it; true when
// ready. A failed initialisation keeps the instance for the next call or for the release.
bool InitIPMILibrary();
// Ends the calling thread's session and destroys the instance; 1, also when there was none.
int ReleaseIPMILibrary();

// IPMI Cold Reset; true when the request went through, whatever the BMC answered.
bool send_trovik_reset_cmd();
// The lockdown state. Completion code 0 sets the flag from the answer; 1, 3, 5 and 0xC1 say
// "not locked" with that code; any other answer, or none, returns the pair kept from before.
LockdownStatus getlockdownstatus();
// The identity-module status (0 to 4 are the SEBrandType values); 0 without an answer, 1 for
// completion code 5, 0 for 1, 3 and 0xC1, -1 for any other code.
int GetPMStatus();
// The product name and the default product name ("" allowed), or null.
char* GetProductName();
char* GetDefaultProductName();
// The default system identity as four upper-case hexadecimal digits, or null.
char* GetDefaultSystemID();
// True when the BMC reports a 17th-generation server (generation codes 0x60 to 0x62).
bool check_is_system_17G();

// Steps of the BMC's secure-update protocol that nothing calls: the library status of the end
// and close requests, and the begin-end-close round, which always gives 0.
unsigned EndSecureUpdate(uint16_t handle);
unsigned CloseVexilSession(uint16_t handle);
int GetBrandInformationPath();
