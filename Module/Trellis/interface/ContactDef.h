// The in-memory contact model shared by the device exchange, the contact
// file, the merge, the backup reader and the host operations. Every map is
// ordered, so every walk runs in ascending key order (texts byte by byte,
// ids negative first).
#ifndef TRELLIS_MODULE_TRELLIS_INTERFACE_CONTACTDEF_H
#define TRELLIS_MODULE_TRELLIS_INTERFACE_CONTACTDEF_H

#include <map>
#include <string>

// Sub-record type codes: the device's address-book property numbers.
enum {
    CONTACT_TYPE_PHONE = 3,
    CONTACT_TYPE_EMAIL = 4,
    CONTACT_TYPE_ADDRESS = 5,
    CONTACT_TYPE_DATE = 12,
    CONTACT_TYPE_IM = 13,
    CONTACT_TYPE_URL = 22,
    CONTACT_TYPE_RELATED_NAME = 23,
};

// Field holding a record's entity name, in base fields and in sub-records.
#define CONTACT_FIELD_ENTITY_NAME "com.apple.syncservices.RecordEntityName"
#define CONTACT_ENTITY_CONTACT "com.apple.contacts.Contact"
#define CONTACT_ENTITY_PHONE "com.apple.contacts.Phone Number"
#define CONTACT_ENTITY_EMAIL "com.apple.contacts.Email Address"
#define CONTACT_ENTITY_ADDRESS "com.apple.contacts.Street Address"
#define CONTACT_ENTITY_DATE "com.apple.contacts.Date"
#define CONTACT_ENTITY_IM "com.apple.contacts.IM"
#define CONTACT_ENTITY_URL "com.apple.contacts.URL"
#define CONTACT_ENTITY_RELATED_NAME "com.apple.contacts.Related Name"

// The entity name written into sub-records of the given type code; null for
// a code that is not one of the seven above.
const char* GetContactOtherEntityName(int type);

// A contact's own fields ("first name", "last name", "company name",
// "job title", "notes", "birthday", "display as company", "image", ...).
struct ST_CONTACT_BASE_ITEM_INFO : public std::map<std::string, std::string> {
    // "first name" directly followed by "last name". Inserting lookups: both
    // keys exist afterwards (empty when they were missing).
    std::string GetFullName();
    // "company name", also an inserting lookup.
    std::string GetCompanyName();
};

// One sub-record: its fields ("value", "type", "label", address parts, the
// entity name) and whether the next write to the device sends it.
struct ST_CONTACT_OTHER_ITEM_INFO {
    std::map<std::string, std::string> fields;
    bool modified = false;
};

// One group of sub-records of one type, keyed by item id (unique within the
// group only).
typedef std::map<int, ST_CONTACT_OTHER_ITEM_INFO> ST_CONTACT_OTHER_GROUP;

// A contact's sub-records: type code -> group.
struct ST_CONTACT_OTHER_INFO : public std::map<int, ST_CONTACT_OTHER_GROUP> {
    // Sets `modified` of every item of every group.
    void SetAllModify(bool modify);
};

// One contact. `id` equals the key under which its collection holds it.
struct ST_CONTACT_USER_INFO {
    int id = 0;
    ST_CONTACT_BASE_ITEM_INFO base;
    ST_CONTACT_OTHER_INFO other;
};

// A contact collection, keyed by record id. Negative ids mark contacts the
// device does not hold yet and come first in every walk.
typedef std::map<int, ST_CONTACT_USER_INFO> MAP_CONTACT_USER_INFO;

#endif  // TRELLIS_MODULE_TRELLIS_INTERFACE_CONTACTDEF_H
