// The agent's own crash report, set up: its DumpContext made and prepared, and its crash
// handler installed on its dump folders. All of it runs before any fault.
#include "trevassel/crash/crashinstall.h"

#include "platform/sysinfo.h"
#include "trevassel/agentconfig.h"
#include "trevassel/crash/crashpost.h"
#include "trevassel/crash/uploadprocess.h"

DumpContext* CreateDumpContext(const std::string& key, const std::string& url, const std::string& release,
                               const std::string& deviceId) {
    DumpContext* context = new DumpContext();
    // PrepareDumpContext and InstallCrashHandler test this mark before they touch a context; one
    // without it is left as it is.
    context->m_magic = kDumpContextMagic;
    context->m_key = key;
    context->m_url = url;
    context->m_timeout = kCrashUploadTimeoutSeconds;
    context->m_beforeUpload = RefreshDumpContext;
    context->m_fields["sentry[release]"] = release;
    context->m_fields["sentry[tags][_device_id]"] = deviceId;
    return context;
}

void PrepareDumpContext(DumpContext* context) {
    if (context == nullptr || context->m_magic != kDumpContextMagic) return;
    context->m_fields["sentry[tags][user_name]"] = platform::CurrentUserName();
    context->m_caInfoPath = g_config.ca_info_path;
    // Encodes the CA path, the time-out and the fields together, so it has to follow the two lines
    // above; a field changed later would not be in it.
    context->m_requestTailText = EncodeCrashUploadTail(context->m_caInfoPath, context->m_timeout, context->m_fields);
    // Points into m_requestTailText, which must therefore stay unchanged from here on.
    context->m_requestTail = context->m_requestTailText.data();
    context->m_requestTailSize = context->m_requestTailText.size();
    // Stored before the hook runs, because the hook may put a newer target in its place; the other
    // order would overwrite that one.
    context->m_target.store(DumpTarget::Make(context->m_url, context->m_key));
    if (context->m_beforeUpload != nullptr) context->m_beforeUpload(context);
}

void InstallCrashHandler(const std::wstring& dumpFolder, DumpContext* context) {
    InstallCrashHandler(std::vector<std::wstring>{dumpFolder}, context);
}

void InstallCrashHandler(const std::vector<std::wstring>& dumpFolders, DumpContext* context) {
    // Everything the callback would look up after a fault, looked up before the first one can
    // be caught.
    PrepareDumpContext(context);
    std::vector<const wchar_t*> folders;
    for (const std::wstring& folder : dumpFolders) folders.push_back(folder.c_str());
    CrashHandler* handler = new CrashHandler(folders.data(), folders.size(), MinidumpCallback, context);
    // Folder and id are known only once the handler exists, so they are copied back after its
    // construction.
    if (context != nullptr && context->m_magic == kDumpContextMagic) {
        context->m_dumpFolder = NarrowPath(handler->dumpFolder());
        context->m_dumpId = NarrowPath(handler->dumpId());
    }
}

// Duplicates are found by comparing the finished text, after the slash is added. A tmpDir of
// "/tmp" with moduleDir "/opt/agent/" gives "/tmp/vant_col_temp/" and "/opt/agent/vant_col_temp/",
// as the fixed "/tmp" entry matches the first.
std::vector<std::string> DumpFolderCandidates(const char* tmpDir, const std::string& moduleDir) {
    std::vector<std::string> folders;
    auto add = [&folders](std::string base) {
        if (base.empty()) return;
        if (base.back() != '/') base += '/';
        base += "vant_col_temp/";
        for (const std::string& f : folders) {
            if (f == base) return;
        }
        folders.push_back(base);
    };
    if (tmpDir != nullptr) add(tmpDir);
    add("/tmp");
    add(moduleDir);
    return folders;
}
