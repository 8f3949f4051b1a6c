// Lays a contact collection out in a contact file and reads it back.
#ifndef TRELLIS_MODULE_TRELLIS_TOOL_DBSAVE_H
#define TRELLIS_MODULE_TRELLIS_TOOL_DBSAVE_H

#include <string>

#include "Module/Trellis/interface/ContactDef.h"

// Folder beside a contact file that holds its contacts' images.
#define CONTACT_IMAGE_FOLDER "imageData"

class CDBSave {
public:
    // Writes the collection to the path (already using "/"); false only when
    // the file cannot be created. The "image" field is stored as its file
    // name alone.
    static bool SaveContactToFile(std::string path, MAP_CONTACT_USER_INFO* contacts);
    // Clears the collection and fills it from the file, ids -1, -2, ... in
    // file order; on a damaged file returns false keeping the contacts read
    // before. Stored image names become paths in the image folder.
    static bool LoadContactFromFile(std::string path, MAP_CONTACT_USER_INFO* contacts);
    // "<folder of path>\imageData\".
    static std::string GetContactImageDir(std::string path);
    // Writes the collection as readable text to the output path.
    static void DumpContact(std::string path, MAP_CONTACT_USER_INFO* contacts);
};

#endif  // TRELLIS_MODULE_TRELLIS_TOOL_DBSAVE_H
