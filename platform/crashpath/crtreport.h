// Stands in for the C runtime's invalid-parameter and pure-call hooks
// (_set_invalid_parameter_handler, _set_purecall_handler, _invalid_parameter): one current
// handler of each kind, process-wide. Pure calls arrive through __cxa_pure_virtual, which the
// compiler puts in the vtable slot of every pure virtual function.
#pragma once

#include <cstdint>

using InvalidParameterHandler = void (*)(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                         unsigned int line, uintptr_t reserved);
using PureCallHandler = void (*)();

// Replace the current handler and return the one replaced. Async-signal-safe.
InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler);
PureCallHandler SetPurecallHandler(PureCallHandler handler);

// Reports an invalid parameter: the current handler runs (and may return, when the caller
// then fails the call); with no handler in force the process ends abnormally (SIGABRT with its
// default action, no filter and no at-exit teardown). Null texts stand for "no information".
// Async-signal-safe itself; the handler decides the rest.
void InvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file, unsigned int line);

// The report without information (_invalid_parameter_noinfo). Async-signal-safe, as
// InvalidParameter.
void InvalidParameterNoInfo();
