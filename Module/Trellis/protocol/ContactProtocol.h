// The Contacts data class of the sync session: the class name, the two send
// queues of a write and their record dictionaries, the device's id remap, and
// the hand-over of received batches to the process's parser object.
#ifndef TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTPROTOCOL_H
#define TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTPROTOCOL_H

#include <map>
#include <vector>

#include "Interface/IContactManager.h"
#include "Module/Trellis/interface/ContactDef.h"
#include "Module/Trellis/protocol/AppProtocol.h"

// A write with an empty collection (also a read that stopped early).
#define CONTACT_ERR_EMPTY 3001
// The contact file of a read could not be written.
#define CONTACT_ERR_SAVE 3004
// The read succeeded and the device holds no contact.
#define CONTACT_ERR_NO_CONTACT 3016

class CContactProtocol : public CAppProtocol {
public:
    // Also empties the parser object.
    CContactProtocol();
    ~CContactProtocol();

    const char* GetAppName() override;
    MAP_CONTACT_USER_INFO* GetAllData() override;
    void OnRecvBaseInfo(void* message) override;
    void OnRecvOtherInfo(void* message) override;
    bool IsBaseVectorEmpty() override;
    bool IsOtherVectorEmpty() override;
    bool UpdataRecordID(void* message) override;
    bool MakeBaseInfoPlist(void* changes) override;
    bool MakeOtherInfoPlist(void* changes) override;

    // Writes the collection to the device. With incremental false every
    // sub-record of the caller's collection is marked first.
    virtual int AddContact(std::map<int, ST_CONTACT_USER_INFO>& contacts, bool incremental);
    // Reads every contact and saves them as a contact file in the backup folder.
    int Backup(CCallBack* callback);

private:
    std::vector<ST_CONTACT_USER_INFO> m_vecBaseInfo;
    std::vector<ST_CONTACT_USER_INFO> m_vecOtherInfo;
    CCallBack* m_pCallBack = nullptr;
};

#endif  // TRELLIS_MODULE_TRELLIS_PROTOCOL_CONTACTPROTOCOL_H
