// Management of the host's device-backup folders: lists the backups of the
// desktop backup tool ("MobileSync/Backup" under the user's Application
// Support folder), copies each backup's "Info.plist" and "Manifest.plist" into
// the copy folder "/tmp/Backup", and moves backups into the aside folder
// "MobileSyncBak" and back, one at a time or all together. Listing, copying and
// the moves into and out of the backup folder go through the Finder, driven by
// the system's script runner; everything runs synchronously on the caller's
// thread, one operation at a time, and logs to the system log.
//
// Texts returned as const char* are owned by the library: each stays valid
// until the calling thread ends (equal texts share one copy); the caller never
// frees them.
#pragma once

#include <optional>
#include <string>
#include <vector>

// A backup name handed in must be one folder name: null, empty, "." and "..",
// and names holding a slash are refused like a missing backup.
extern "C" {

// True when the system's major version is above 10 or its minor above 13.
bool IsMajaveOS();
// Copies every backup's manifests into the copy folder; its path, or null.
const char* CreatelAllBackupList();
// Removes the copy folder; true when it is gone (or never was there).
bool DeleteAllBackupList();
// Moves one backup aside (an older aside copy of that name is replaced); the
// aside backup folder's path, or null.
const char* MoveiTunesBackupToBak(const char* name);
// Moves one backup back (under the name followed by "-" and the date when the
// backup folder holds that name); the path it was taken from, or null.
const char* RestoreiTunesBackupFromBak(const char* name);
// Moves the whole backup folder aside, keeping older aside backups; the
// aside backup folder's path, or null.
const char* MoveAlliTunesBackupToBak();
// Moves every aside backup back; false only when refused or, with no backup
// folder, when the whole aside backup folder could not be moved back.
bool RestoreAlliTunesBackupFromBak();
// The aside backup folder's path.
const char* GetDefualtiTunesBackupDir();

}  // extern "C"

// Backup names in the Finder's order; empty when the backup folder is empty
// or cannot be read; nothing when the Finder refused control.
std::optional<std::vector<std::string>> ListiTunesBackup();
// The Finder's colon form: every "/" becomes ":", one leading and one
// trailing ":" dropped.
std::string ToAliasPath(const std::string& path);
// Copies the file of the backup into the copy folder's folder of that name.
bool CopyiTunesFiles(const std::string& name, const std::string& file);
// Copies the backup's folder into the copy folder.
bool CopyiTunesDir(const std::string& name);
// Moves one backup (name) or the whole folder (nothing) aside, or back with
// restore, through the Finder.
bool MoveiTunesDir(const std::optional<std::string>& name, bool restore);
// Moves the item to its path followed by the first free number of the
// process-wide counter; the new path, or nothing when the move failed.
std::optional<std::string> RenameFile(const std::string& path);
// The current local time as "yyyy-MM-dd HH:mm:ss".
std::string GetFormatDate();
// True when nothing is at path afterwards.
bool RmFile(const std::string& path);
// True when a folder is at path afterwards (made with its parents).
bool CreateDir(const std::string& path);
// Runs the script with the arguments as its run arguments; the runner's
// standard output, or its standard error when the output is empty.
std::string OsascriptTask(const std::string& script, const std::vector<std::string>& arguments);
std::string iTunesBackupSyncDir();
std::string iTunesBackupDir();
std::string iTunesMobileSyncBakDir();
