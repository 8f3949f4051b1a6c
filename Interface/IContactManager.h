// Host-facing contact records and the host's progress callback.
//
// Who frees what. The four record types are the host's plain values: none of
// them frees anything it points to, and copying one copies its pointers, not
// the entries behind them. Whoever owns a record frees its entries (every
// SPhoneNumber, every SContactAddress and the SAddressFields it points to)
// and then the record, each with delete.
// - Records the conversions hand out (TranslateContactStruct,
//   TranslateToContactData) are new objects, and so is every entry they point
//   to: the caller owns the record and all its entries, and the library never
//   frees them.
// - A record the host hands to the library (the single-contact restore) stays
//   the host's: the library only reads it and frees nothing of it.
#ifndef TRELLIS_INTERFACE_ICONTACTMANAGER_H
#define TRELLIS_INTERFACE_ICONTACTMANAGER_H

#include <string>
#include <vector>

// One sub-record of a host contact other than a postal address.
struct SPhoneNumber {
    int nType = 0;      // the sub-record kind (codes given by the conversions)
    int nReserved = 0;  // set to 0 by the library, never read by it
    std::string strValue;
    std::string strLabel;
};

// The parts of one postal address, in the host's order.
struct SAddressFields {
    std::string strStreet;
    std::string strCountryCode;
    std::string strSubLocality;  // the host's; the library does not read it
    std::string strCity;
    std::string strPostalCode;
    std::string strState;
    std::string strCountry;
};

// One postal address of a host contact. Its owner frees pFields.
struct SContactAddress {
    std::string strLabel;
    SAddressFields* pFields = nullptr;
};

// The host's contact record. The record's owner owns the entries its two
// lists point to and frees them before the record.
class CContact {
public:
    int nRecordId = 0;
    std::string strFirstName;
    std::string strJobTitle;
    std::string strLastName;
    std::string strCompanyName;
    std::string strImagePath;                   // full path of the contact's image
    std::vector<SPhoneNumber*> vecPhoneNumber;  // every sub-record but postal addresses
    std::string strNotes;
    std::vector<SContactAddress*> vecAddress;   // postal addresses
};

// Progress kinds the library reports: a percentage in the first value.
enum CallBackType {
    eCallBackReadProgress = 78,   // reading contacts (device or file)
    eCallBackWriteProgress = 79,  // merging and writing contacts to the device
};

// The host's progress interface. The library calls OnCallBack only (the
// first operation of the table), on the calling thread or on a sync
// session's receive thread; it never copies, keeps or destroys the object.
class CCallBack {
public:
    virtual void OnCallBack(CallBackType type, unsigned long long value,
                            unsigned long long value2, void* data) = 0;
    virtual ~CCallBack() = default;
};

#endif  // TRELLIS_INTERFACE_ICONTACTMANAGER_H
