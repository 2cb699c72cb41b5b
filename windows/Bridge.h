// The Windows library's own pieces beside the component: its module handle and the folder of
// bridge files that every component object unpacks from the library's resources.
#pragma once

#include <windows.h>

#include <string>

// The library's module handle, kept by DllMain at every call.
extern HMODULE g_hModule;

// Writes the library's RT_RCDATA resource of this name to the file at path (created or emptied).
// A missing resource or a file that cannot be opened is passed over.
void ExtractResource(const wchar_t* name, const std::string& path);

// Forms the bridge folder's path in the user's temporary directory (the same for every object and
// process of the user), creates the folder and writes adb.exe, adbWinApi.dll and adbWinUsbApi.dll
// into it. Reports nothing.
void prepareBridgeFolder(std::string& adbFolder);

// Deletes the three bridge files and removes the folder; whatever is still in use stays.
void removeBridgeFolder(const std::string& adbFolder);
