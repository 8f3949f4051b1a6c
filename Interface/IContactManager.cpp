/*
 * Deletes the entries and address fields that a destroyed record points to.
 */
#include "Interface/IContactManager.h"

SContactAddress::~SContactAddress() { delete pFields; }

CContact::~CContact() {
    for (SPhoneNumber* entry : vecPhoneNumber) delete entry;
    for (SContactAddress* entry : vecAddress) delete entry;
}
