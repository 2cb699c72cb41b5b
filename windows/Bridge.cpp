// The bridge files of the Windows library: unpacked from the library's resources into a folder of
// the user's temporary directory, run from there without a window, and removed again by Done.
#include <cstdio>
#include <vector>

#include "AddInNative.h"
#include "Bridge.h"
#include "ComponentInternal.h"

namespace {

// The embedded files, in the order they are written, and the names they get in the folder.
struct BridgeFile {
    const wchar_t* resource;
    const char* fileName;
};
constexpr BridgeFile kBridgeFiles[] = {
    {L"ADB", "adb.exe"},
    {L"ADBWIN", "adbWinApi.dll"},
    {L"ADBUSB", "adbWinUsbApi.dll"},
};

std::string inFolder(const std::string& folder, const char* fileName) {
    std::string path(folder);
    path.append(1, '\\').append(fileName);
    return path;
}

}  // namespace

void ExtractResource(const wchar_t* name, const std::string& path) {
    HRSRC found = ::FindResourceW(g_hModule, name, MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (found == nullptr) {
        return;
    }
    HGLOBAL loaded = ::LoadResource(g_hModule, found);
    if (loaded == nullptr) {
        return;
    }
    const DWORD size = ::SizeofResource(g_hModule, found);
    const void* bytes = ::LockResource(loaded);
    if (bytes != nullptr) {
        if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(bytes, 1, size, file);
            std::fclose(file);
        }
    }
    ::FreeResource(loaded);
}

void prepareBridgeFolder(std::string& adbFolder) {
    char tempDir[260] = {};
    ::GetTempPathA(sizeof tempDir, tempDir);
    char folder[260] = {};
    ::GetTempFileNameA(tempDir, "adb", 1, folder);
    ::CreateDirectoryA(folder, nullptr);  // normally there already, from an earlier object
    adbFolder = folder;
    for (const BridgeFile& file : kBridgeFiles) {
        ExtractResource(file.resource, inFolder(adbFolder, file.fileName));
    }
}

void removeBridgeFolder(const std::string& adbFolder) {
    for (auto file = std::rbegin(kBridgeFiles); file != std::rend(kBridgeFiles); ++file) {
        ::DeleteFileA(inFolder(adbFolder, file->fileName).c_str());
    }
    ::RemoveDirectoryA(adbFolder.c_str());
}

// The program of the folder, in quotation marks (the path may hold blanks), then the arguments.
// A process that cannot be started is logged with the negated system error number.
bool ExecADB(const std::string& folder, const std::string& arguments) {
    std::string commandLine;
    commandLine.reserve(folder.size() + arguments.size() + 16);
    commandLine.append(1, '"').append(inFolder(folder, "adb.exe")).append("\" ").append(arguments);
    std::vector<char> writable(commandLine.begin(), commandLine.end());
    writable.push_back('\0');

    STARTUPINFOA startup;
    ::ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    int32_t result = 0;
    const bool started = ::CreateProcessA(nullptr, writable.data(), nullptr, nullptr, FALSE,
                                          CREATE_NO_WINDOW, nullptr, folder.c_str(), &startup,
                                          &process) != FALSE;
    if (started) {
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD exitCode = 0;
        if (!::GetExitCodeProcess(process.hProcess, &exitCode)) {
            exitCode = static_cast<DWORD>(-1);
        }
        ::CloseHandle(process.hProcess);
        ::CloseHandle(process.hThread);
        result = static_cast<int32_t>(exitCode);
    } else {
        const DWORD error = ::GetLastError();
        result = error != 0 ? -static_cast<int32_t>(error) : -1;
    }
    if (!started || result != 0) {
        LogToFile::log(commandLine, " ERROR exec adb result: ", result, ", commad: ", commandLine);
    }
    return started && result == 0;
}
