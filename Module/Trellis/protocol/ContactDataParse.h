// The process's one parser object of the Contacts record exchange: turns the
// device's record dictionaries into the contact model, writes received
// images, reports read progress, and decodes the device's id remap. It has no
// lock: only one contact operation may run in the process at a time.
#ifndef TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTDATAPARSE_H
#define TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTDATAPARSE_H

#include <map>
#include <set>
#include <string>

#include "Interface/IContactManager.h"
#include "Module/Trellis/interface/ContactDef.h"

class CContactDataParse {
public:
    static CContactDataParse* GetInstance();

    // Clears the callback, the contacts and the sub-records still waiting
    // for their contact.
    void Reset();
    // The first record batch of a read.
    void OnRecvBaseInfo(std::string folder, void* message);
    // One contact record; false when the key is refused.
    bool AddBaseInfo(std::string key, void* record);
    // A later record batch of a read.
    void OnRecvOtherInfo(std::string folder, void* message);
    // One sub-record; false when the key is refused. A sub-record of a contact
    // not received yet waits for it until the next Reset.
    bool AddOtherInfo(std::string key, void* record);
    // Writes one image into "<folder>\imageData\" and returns its path, ""
    // on failure.
    std::string SaveImageData(void* data, int length);
    // Adds the pairs of an id remap message to the map; true.
    bool OnRecvUpdateRecordID(void* message, std::map<int, int>& remap);

    CCallBack* m_pCallBack = nullptr;
    MAP_CONTACT_USER_INFO m_mapContact;
    std::string m_strBackupDir;
    std::set<int> m_setProgress;

private:
    CContactDataParse() = default;
    // Takes every record of the batch's records dictionary by the shape of
    // its key, whichever batch it came in.
    void TakeRecords(void* message, bool first);
    void ReportProgress(int contactId);

    // Sub-records that arrived before their contact, by contact id.
    std::map<int, ST_CONTACT_OTHER_INFO> m_mapPending;
};

#endif  // TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTDATAPARSE_H
