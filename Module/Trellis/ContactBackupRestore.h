// The contact operations that talk to a device: clear, add, back up, load,
// restore a contact file (replacing or merging) and restore one host record.
// Each takes the host's AMDevice as an untyped pointer, runs on the caller's
// thread and opens its own sync session for every device action. Only one of
// them may run in the process at a time.
#ifndef TRELLIS_MODULE_TRELLIS_CONTACTBACKUPRESTORE_H
#define TRELLIS_MODULE_TRELLIS_CONTACTBACKUPRESTORE_H

#include <string>

#include "Interface/IContactManager.h"
#include "Module/Trellis/interface/ContactDef.h"

// Result codes of the file restore.
#define RESTORE_ERR_FILE_BROKEN 2026  // the file broke off after some contacts
#define RESTORE_ERR_CLEAR 2028        // clearing the device failed (or saving its contacts first)
#define RESTORE_ERR_WRITE 2029        // writing the contacts failed
#define RESTORE_ERR_FILE_EMPTY 2031   // the file gave no contact before it failed
// The device pointer is null.
#define CONTACT_ERR_NO_DEVICE 3002
// Writing a host record failed.
#define CONTACT_ERR_RECORD_WRITE 3018

// True when every contact was cleared.
bool DeleteAllContact(void* device);
// Writes the collection (an empty one counts as success, device unlooked at).
// With incremental false every sub-record of the collection is marked first.
bool AddContact(void* device, MAP_CONTACT_USER_INFO& contacts, std::string backupDir, bool incremental);
// Reads every contact into the folder as a contact file ("contact.db" when
// the name is empty) with its images; the host's flag can stop the read.
int BackupContact(void* device, std::string folder, std::string fileName, CCallBack* callback, bool* cancel);
// The device's contacts into the collection (emptied first; empty and 0 for a
// device without contacts).
int LoadContactFromDevice(void* device, MAP_CONTACT_USER_INFO& contacts, CCallBack* callback);
// Restores a contact file: merged into the device's contacts (incremental), or
// replacing them. A replacing restore first reads the device's contacts into a
// contact file of their own under the cache folder; when it then fails after
// the clear, that file's path is logged, so nothing of them is lost.
int RestoreContact(void* device, std::string file, bool incremental, CCallBack* callback);
// Writes one host record as a new set of sub-records; the record stays the
// host's and nothing of it is freed. The flag and the callback are not used.
int RestoreContact(void* device, CContact* record, bool flag, CCallBack* callback);

#endif  // TRELLIS_MODULE_TRELLIS_CONTACTBACKUPRESTORE_H
