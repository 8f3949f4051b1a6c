// Debug output for the host and the text log CDbgSimpleLog.
#pragma once

#include <pthread.h>

#include <cstdio>
#include <string>

void DbgFinalPrintA(const char* text);
void DbgPrintAImp(const char* format, ...);
// Shows an alert with text as header and caption as message; always -1.
int DbgMessageBoxA(void* owner, const char* text, const char* caption, unsigned int style);
void DbgMsgBoxAImp(const char* format, ...);
void DbgAssertImp(bool condition, const char* expression, const char* function, int line);
void DbgAssertExImpA(bool condition, const char* expression, const char* function, int line,
                     const char* format, ...);
void DbgInnerErrImp(const char* function, const char* sourceFile, int line, const char* format,
                    ...);

// A plain text file to which formatted texts are appended under a lock, each
// flushed at once. Writes to a log that is not open do nothing.
class CDbgSimpleLog {
public:
    CDbgSimpleLog();
    ~CDbgSimpleLog();
    CDbgSimpleLog(const CDbgSimpleLog&) = delete;
    CDbgSimpleLog& operator=(const CDbgSimpleLog&) = delete;

    bool Init(std::string path, bool append);
    void LogA(const char* format, ...);
    void WriteText(const char* text);
    void LogW(const wchar_t* format, ...);
    void Log(const char* format, ...);
    void Write(const char* data, int length);
    void Close();

    bool m_bTimePrefix;       // "[hh-mm-ss] " before every text
    FILE* m_pFile;
    std::string m_strPath;    // normalised path of the last Init
    pthread_mutex_t m_mutex;  // held around each write and flush
};
