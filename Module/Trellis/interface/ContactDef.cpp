/*
 * Maps sub-record type codes to entity names and supplies the small helpers of the contact maps,
 * which read and change the map they are called on.
 */
#include "Module/Trellis/interface/ContactDef.h"

const char* GetContactOtherEntityName(int type) {
    switch (type) {
        case CONTACT_TYPE_PHONE: return CONTACT_ENTITY_PHONE;
        case CONTACT_TYPE_EMAIL: return CONTACT_ENTITY_EMAIL;
        case CONTACT_TYPE_ADDRESS: return CONTACT_ENTITY_ADDRESS;
        case CONTACT_TYPE_DATE: return CONTACT_ENTITY_DATE;
        case CONTACT_TYPE_IM: return CONTACT_ENTITY_IM;
        case CONTACT_TYPE_URL: return CONTACT_ENTITY_URL;
        case CONTACT_TYPE_RELATED_NAME: return CONTACT_ENTITY_RELATED_NAME;
        default: return nullptr;
    }
}

// Nothing is put between the names: "Ann" and "Lee" give "AnnLee", and a missing one leaves the
// other alone.
std::string ST_CONTACT_BASE_ITEM_INFO::GetFullName() {
    return (*this)["first name"] + (*this)["last name"];
}

std::string ST_CONTACT_BASE_ITEM_INFO::GetCompanyName() { return (*this)["company name"]; }

void ST_CONTACT_OTHER_INFO::SetAllModify(bool modify) {
    for (auto& group : *this)
        for (auto& item : group.second) item.second.modified = modify;
}
