// The SMBIOS identity as the update side takes it: plain entry points with unmangled names.
// Neither lets an exception out; both close the shared debug log before returning.
#pragma once

extern "C" {

// Writes "smbios_inv.xml" in the current folder: one line, the root element SMBIOSInventory
// with the values SMBIOS gives (BiosVersion, SystemId, ServiceTag, ProductName, VendorName,
// OEMName). Always 1, also when the table or the file could not be had.
int getsmbiosinventory();

// The system manufacturer as a malloc'd copy the caller frees ("Vesk Inc." becomes "Vesk "),
// or null when it cannot be read.
char* getmanufacturername();
}
