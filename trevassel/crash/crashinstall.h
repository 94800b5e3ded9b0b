// The agent's own crash report, set up before any fault: its DumpContext made and prepared
// (everything the minidump callback would otherwise look up after the fault), and its one
// CrashHandler installed on its dump folders with MinidumpCallback. Not signal-safe: all of it
// runs at start-up. The handler and the callback themselves are platform/crashpath/.
#pragma once

#include <string>
#include <vector>

#include "platform/crashpath/crashhandler.h"
#include "platform/crashpath/dumpcontext.h"

// A new DumpContext as main makes it: the magic, key and address, a 30 s time-out,
// RefreshDumpContext before each upload, and the fields "sentry[release]" and
// "sentry[tags][_device_id]". Never freed by anyone.
DumpContext* CreateDumpContext(const std::string& key, const std::string& url, const std::string& release,
                               const std::string& deviceId);

// What the callback would otherwise look up after the fault, done before it: the field
// "sentry[tags][user_name]" (the name service reads files through stdio), the CA file, the
// upload request's fixed part made of them (m_requestTail), the context's own target made of
// m_url and m_key, and a first call of the before-upload hook (RefreshDumpContext in the
// agent, which takes the target published since, when there is one). The target it makes is
// kept for the life of the process. Nothing happens for a null context or one without the
// magic. Called by InstallCrashHandler before the handler exists.
void PrepareDumpContext(DumpContext* context);

// Installs the agent's one crash handler on `dumpFolders` (in the order a dump tries them; see
// CrashHandler), with MinidumpCallback and `context` (not owned, must outlive the process),
// prepared first (PrepareDumpContext); the context's folder and id are then the handler's.
// The handler is never freed.
void InstallCrashHandler(const std::vector<std::wstring>& dumpFolders, DumpContext* context);
void InstallCrashHandler(const std::wstring& dumpFolder, DumpContext* context);

// The agent's dump folders, in the order a dump tries them: "vant_col_temp/" in $TMPDIR
// (`tmpDir`, when set and not empty), in /tmp, and in the program's folder `moduleDir` (ends
// with "/"; none when empty); each ends with "/" and is listed once.
std::vector<std::string> DumpFolderCandidates(const char* tmpDir, const std::string& moduleDir);
