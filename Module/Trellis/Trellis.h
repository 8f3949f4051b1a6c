// Entry points of the contact module that work on files and memory only: the
// conversion of a device backup's address book into a contact file, the
// conversion of contacts into the host's records, and the clean-up of the
// application's temporary backup settings; and the host's way to the
// backup-folder moves under the contact module's names.
#ifndef TRELLIS_MODULE_TRELLIS_TRELLIS_H
#define TRELLIS_MODULE_TRELLIS_TRELLIS_H

#include <string>
#include <vector>

#include "Interface/IContactManager.h"
#include "Module/Trellis/interface/ContactDef.h"

// Converts the backup folder's address book. The result is the failure flag:
// true when the conversion FAILED (no address-book database, or it could not
// be parsed), false when it ran to its end.
bool ParseContactDb(std::string strBackupDir);

// The same conversion with its code (0, 2030 or 2032). On 0 strContactFile
// receives the converted file's path; otherwise it keeps what it held.
int TranslateToContactDB(std::string strBackupDir, std::string& strContactFile);

// A new host record made of one contact, never null; the caller owns it and
// its entries. Missing base fields and item fields that are read are added to
// the contact with empty texts.
CContact* TranslateContactStruct(ST_CONTACT_USER_INFO& contact);

// Loads a contact file and appends one new record per contact, in ascending
// id order, after what the list holds. False (list untouched) when the file
// cannot be read or holds no contact. The caller owns the records.
bool TranslateToContactData(std::string strFile, std::vector<CContact*>& vecContact);

// Hands every ".ini" file of the application's "TempBackup" settings folder
// to the sibling tool for removal. Reports nothing.
void deleteTempBackupFiles();

// RestoreAlliTunesBackupFromBak and MoveAlliTunesBackupToBak, passed on
// unchanged (the text is the library's, as there).
bool RestoreAlliTunesBackupFromSyncBak();
const char* MoveAlliTunesBackupToSyncBak();

#endif  // TRELLIS_MODULE_TRELLIS_TRELLIS_H
