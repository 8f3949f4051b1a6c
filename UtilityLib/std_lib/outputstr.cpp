/*
 * Sends debug texts to standard output, an alert or a log file. Printf-style arguments are
 * rendered into a buffer by STD_FormatArgBufferA, and that buffer is released with delete[] once
 * used. Failed assertions and internal errors add the function and line, then end in
 * DbgMessageBoxA. In CDbgSimpleLog, Init opens the file, LogA and Log render, WriteText adds the
 * optional time, and Write puts the bytes out under the mutex. A null m_pFile means the log is not
 * open.
 */
#include "UtilityLib/std_lib/outputstr.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "Platform/Alert.h"
#include "UtilityLib/std_lib/std_file.h"
#include "UtilityLib/std_lib/std_path.h"
#include "UtilityLib/std_lib/std_str.h"
#include "UtilityLib/std_lib/std_thread.h"

namespace {

// Keeps a null pointer from reaching a "%s" conversion, where it would be undefined behaviour.
const char* orEmpty(const char* text) { return text ? text : ""; }

void DbgShowAssertDlg(const char* expression, const char* function, int line, const char* message) {
    const std::string text =
        STD_FormatA("Assert(%s);\n (in function %s,at line %d)\n is Debug?\n%s\n", orEmpty(expression),
                    orEmpty(function), line, orEmpty(message));
    DbgMessageBoxA(nullptr, text.c_str(), "AssertError!", 0);
}

// LogA and Log render and write a text the same way.
void writeFormatted(CDbgSimpleLog& log, const char* format, va_list args) {
    char* text = STD_FormatArgBufferA(format, args);
    log.WriteText(text);
    delete[] text;
}

}  // namespace

void DbgFinalPrintA(const char* text) {
    // The text goes in as an argument, not as the format, so a "%" inside it is printed literally.
    if (text) std::printf("%s", text);
}

void DbgPrintAImp(const char* format, ...) {
    if (!format || !*format) return;
    va_list args;
    va_start(args, format);
    char* text = STD_FormatArgBufferA(format, args);
    va_end(args);
    std::printf("%s", text);
    delete[] text;
}

// Texts reach the alert as they are, UTF-8 like the rest of the library.
int DbgMessageBoxA(void* /*owner*/, const char* text, const char* caption, unsigned int /*style*/) {
    unsigned long response = 0;
    // The text is the alert's header, the caption its message.
    platform::displayAlert(0, platform::kAlertNoteLevel, orEmpty(text), orEmpty(caption), &response);
    return -1;
}

void DbgMsgBoxAImp(const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    char* text = STD_FormatArgBufferA(format, args);
    va_end(args);
    DbgMessageBoxA(nullptr, text, "info", 0);
    delete[] text;
}

// A failed condition shows the alert and then returns, so the caller carries on after the
// assertion.
void DbgAssertImp(bool condition, const char* expression, const char* function, int line) {
    if (condition) return;
    DbgShowAssertDlg(expression, function, line, "");
}

void DbgAssertExImpA(bool condition, const char* expression, const char* function, int line,
                     const char* format, ...) {
    // Tested before formatting, so a condition that holds costs no allocation.
    if (condition) return;
    va_list args;
    va_start(args, format);
    char* message = STD_FormatArgBufferA(format, args);
    va_end(args);
    DbgShowAssertDlg(expression, function, line, message);
    delete[] message;
}

void DbgInnerErrImp(const char* function, const char* sourceFile, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* message = STD_FormatArgBufferA(format, args);
    va_end(args);
    // Two passes: the caller's message is rendered first, then framed with its place. The frame is
    // a string of its own, so the message can be freed before the alert.
    const std::string text = STD_FormatA("%s\n  (in function %s,at line %d,file %s)\n ", message,
                                         orEmpty(function), line, orEmpty(sourceFile));
    delete[] message;
    DbgMessageBoxA(nullptr, text.c_str(), "std_lib inner err!", 0);
}

CDbgSimpleLog::CDbgSimpleLog() : m_bTimePrefix(false), m_pFile(nullptr) {
    std_thread_lock_init(&m_mutex);
}

CDbgSimpleLog::~CDbgSimpleLog() {
    // The file is closed while the mutex still exists; the mutex goes last.
    Close();
    std_thread_lock_delete(&m_mutex);
}

bool CDbgSimpleLog::Init(std::string path, bool append) {
    // A second Init moves the log to the new file rather than leaking the old handle.
    Close();
    STD_PATH_FormatA(path);
    m_strPath = path;
    // "ab" keeps what the file holds and writes at its end; "w" empties it first. m_strPath is
    // already set even when this open fails.
    m_pFile = STD_FILE_OpenA(path, append ? "ab" : "w");
    return m_pFile != nullptr;
}

void CDbgSimpleLog::LogA(const char* format, ...) {
    if (!m_pFile) return;
    va_list args;
    va_start(args, format);
    writeFormatted(*this, format, args);
    va_end(args);
}

void CDbgSimpleLog::Log(const char* format, ...) {
    if (!m_pFile) return;
    va_list args;
    va_start(args, format);
    writeFormatted(*this, format, args);
    va_end(args);
}

// Wide texts have no narrow form on this platform: only the time prefix, when
// on, reaches the file.
void CDbgSimpleLog::LogW(const wchar_t* /*format*/, ...) {
    if (!m_pFile) return;
    const std::string text = STD_CW2A(std::wstring());
    WriteText(text.c_str());
}

void CDbgSimpleLog::WriteText(const char* text) {
    if (!text) return;
    // At 09:05:07 the text "start" becomes "[09-05-07] start". If the local time cannot be had,
    // the text is written without a prefix. No line break is added in either case.
    if (m_bTimePrefix) {
        const std::time_t now = std::time(nullptr);
        struct tm local;
        if (localtime_r(&now, &local)) {
            const std::string stamped =
                STD_FormatA("[%02d-%02d-%02d] %s", local.tm_hour, local.tm_min, local.tm_sec, text);
            // Prefix and text go out in one Write, so another thread's text cannot land between
            // them.
            Write(stamped.data(), static_cast<int>(stamped.size()));
            return;
        }
    }
    Write(text, static_cast<int>(std::strlen(text)));
}

void CDbgSimpleLog::Write(const char* data, int length) {
    if (!data || length < 1 || !m_pFile) return;
    std_thread_lock_enter(&m_mutex);
    std::fwrite(data, static_cast<size_t>(length), 1, m_pFile);
    std::fflush(m_pFile);
    std_thread_lock_leave(&m_mutex);
}

void CDbgSimpleLog::Close() {
    if (m_pFile) std::fclose(m_pFile);
    // Cleared so that a second Close, such as the destructor's, does not close the same handle
    // twice.
    m_pFile = nullptr;
}
