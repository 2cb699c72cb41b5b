// The component's error texts: the English and Russian tables, the table in use for every object
// of the process, the lookup of one code's text, and SetLocale, which chooses the table.
#include <atomic>
#include <clocale>
#include <cstdio>

#include "AddInNative.h"
#include "ComponentInternal.h"

namespace {

constexpr int kErrorCount = 8;

const char* const EN_ERRORS[kErrorCount] = {
    "No error",      "Already open", "Network error",           "Not connected",
    "No data",       "No documents for upload", "Select document for upload", "Protocol error",
};

const char* const RU_ERRORS[kErrorCount] = {
    "Нет ошибок",
    "Уже подключен",
    "Сетевая ошибка",
    "Нет соединения",
    "Нет данных",
    "Нет документов для выгрузки",
    "Не выбран текущий документ на устройстве",
    "Ошибка протокола",
};

// The current table of error texts, shared by every component object of the process.  Until the
// first SetLocale no entry may be read, so every code reads as an unlisted one.
std::atomic<const char* const*> ERR{RU_ERRORS};
std::atomic<int32_t> ERR_SIZE{0};

}  // namespace

const char* getErrDesc(int32_t code) {
    // The text of an unlisted code is formed per thread, so two hosts threads never share it.
    thread_local char unkErr[255];
    if (code >= 0 && code < ERR_SIZE.load()) {
        return ERR.load()[code];
    }
    std::snprintf(unkErr, sizeof unkErr, "unknown error %d", static_cast<int>(code));
    return unkErr;
}

void ADDIN_API CAddInNative::SetLocale(const WCHAR_T* locale) {
    LOG_ENTRY();
    guarded(0, [&] {
        if (locale == nullptr) {
            return 0;
        }
        const U16String name(locale);
        // A Russian locale name ("ru_RU", "ru", ...) holds the two lower-case units "ru".
        const bool russian = name.str().find(u"ru") != std::u16string::npos;
        ERR.store(russian ? RU_ERRORS : EN_ERRORS);
        ERR_SIZE.store(kErrorCount);
        bool ok = false;
        const std::string localeName = name.toString(&ok);
        if (ok) {
            std::setlocale(LC_ALL, localeName.c_str());
        }
        return 0;
    });
}
