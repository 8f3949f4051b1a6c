/*
 * Each file operation first checks that the handle and the shared connection are still there, then
 * makes one platform call and turns its status into yes or no plus the last error text. Closing
 * sets the handle to 0, so later calls stop at that first check.
 */
#include "Module/DeviceManager/AFCFileReference.h"

#include <cstdio>

AFCFileReference::AFCFileReference(const std::string&, uint64_t reference, AFCConnectionCell afc)
    : _ref(reference), _afc(std::move(afc)) {}

AFCFileReference::~AFCFileReference() { closeFile(); }

bool AFCFileReference::checkStatusFrom(int status, const char* function) {
    if (status == kAFCSuccess) {
        clearLastError();
        return true;
    }
    char text[256];
    snprintf(text, sizeof text, "%s failed: %d", function, status);
    setLastError(text);
    return false;
}

bool AFCFileReference::ensureFileIsOpen() {
    // The cell is tested before its content: the directory object empties the cell, so a set
    // handle alone does not prove the connection exists.
    if (_ref != 0 && _afc && *_afc) return true;
    setLastError("File is not open");
    return false;
}

bool AFCFileReference::closeFile() {
    if (!ensureFileIsOpen()) return false;
    if (!checkStatusFrom(AFCFileRefClose(*_afc, _ref), "AFCFileRefClose")) return false;
    // Reached only after a successful close, so after a failure the destructor tries once more.
    _ref = 0;
    return true;
}

bool AFCFileReference::seekMode(int64_t offset, int mode) {
    if (!ensureFileIsOpen()) return false;
    return checkStatusFrom(AFCFileRefSeek(*_afc, _ref, offset, static_cast<uint64_t>(static_cast<int64_t>(mode))),
                           "AFCFileRefSeek");
}

bool AFCFileReference::tell(uint64_t* position) {
    if (!ensureFileIsOpen()) return false;
    return checkStatusFrom(AFCFileRefTell(*_afc, _ref, position), "AFCFileRefTell");
}

uint32_t AFCFileReference::readNBytes(uint32_t count, void* bytes) {
    if (!ensureFileIsOpen()) return 0;
    // Carries the wanted count in and the actual count out: asking 10,240 with 300 bytes left
    // gives 300.
    uint32_t got = count;
    if (!checkStatusFrom(AFCFileRefRead(*_afc, _ref, bytes, &got), "AFCFileRefRead")) return 0;
    return got;
}

bool AFCFileReference::writeNBytes(uint32_t count, const void* bytes) {
    if (!ensureFileIsOpen()) return false;
    // Placed after the open check, so an empty write to a closed file still answers no.
    if (count == 0) return true;
    return checkStatusFrom(AFCFileRefWrite(*_afc, _ref, bytes, count), "AFCFileRefWrite");
}

bool AFCFileReference::writeNSData(const std::vector<uint8_t>& data) {
    return writeNBytes(static_cast<uint32_t>(data.size()), data.data());
}

bool AFCFileReference::setFileSize(uint64_t size) {
    if (!ensureFileIsOpen()) return false;
    return checkStatusFrom(AFCFileRefSetFileSize(*_afc, _ref, size), "AFCFileRefSetFileSize");
}
