// The minidump callback. Uploading the dump is not wired yet: the callback only reports the
// outcome it was given.
#include "trevassel/crash/crashtypes.h"

bool MinidumpCallback(const wchar_t*, const wchar_t*, void*, ExceptionPointers*, AssertionRecord*, bool succeeded) {
    return succeeded;
}
