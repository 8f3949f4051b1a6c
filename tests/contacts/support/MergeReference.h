// A plain transcription of the contact merge: every source contact walks the
// whole destination for its first match. The merge itself finds the match
// through an index; tests and the benchmark hold its results against this.
// #include "contacts/support/MergeReference.h"
#ifndef TRELLIS_TESTS_CONTACTS_SUPPORT_MERGEREFERENCE_H
#define TRELLIS_TESTS_CONTACTS_SUPPORT_MERGEREFERENCE_H

#include <string>

#include "Module/Trellis/interface/ContactDef.h"

struct MergeReferenceCounts {
    int inserted = 0;
    int merged = 0;
};

MergeReferenceCounts ReferenceMerge(MAP_CONTACT_USER_INFO& src, MAP_CONTACT_USER_INFO& dst);

// Empty when equal, else a description of the first difference (ids, keys,
// fields and `modified` flags all count).
std::string DescribeCollectionDifference(const MAP_CONTACT_USER_INFO& expected,
                                         const MAP_CONTACT_USER_INFO& actual);

#endif  // TRELLIS_TESTS_CONTACTS_SUPPORT_MERGEREFERENCE_H
