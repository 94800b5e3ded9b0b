// Client crash reports: a client program writes one JSON request into the crash-report mailbox;
// main queues it as a DumpJob on g_dumpThreadPool, and DumpHandler::HandleRequest moves the
// client's dump into a work folder of its own, copies the tails of the client's log files
// there (by the settings the client sent with message code "100"), zips them and posts dump
// and archive to the address the request names.
//
// Requests come from another process and are checked as such: names must be plain, the dump
// must be a regular file and is never read through a link, JSON of the wrong shape skips that
// part of the request, and only http and https addresses are posted to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

// What main prints and logs of the mailbox's requests is masked with these.
#include "trevassel/crash/requestmask.h"

class ThreadPool;

// The job main queues for one request: HandleRequest bound to the handler and a copy of the
// parsed request.
using DumpJob = std::function<void()>;

class DumpHandler {
public:
    // Serves one request below the process's working folder. Runs on the dump pool's single
    // worker; never throws; reports nothing to the client.
    void HandleRequest(Json::Value request);
};

// HandleRequest with the folder and the upload time-out given: the work folder is
// baseFolder/dump/<appname>/<time>.
void ServeCrashRequest(const Json::Value& request, const std::string& baseFolder, int uploadTimeoutSeconds);

// Makes baseFolder/dump/<appName>/<time> and its "log" folder (0700; existing real folders of
// ours are used as they are). True with the work folder (no trailing "/") in workFolder.
bool MakeWorkDir(const std::string& baseFolder, const std::string& appName, const std::string& time,
                 std::string& workFolder);

// ---- The mailbox and the requests taken out of it -----------------------------------------------

// Whether `text`, read of a mailbox block of `blockSize` bytes, is a whole request a client
// finished writing: a NUL ends it within the block and it reads as one JSON object (as the
// agent's reader reads it, so blanks and comments around the object count as nothing). A
// request cut short, a half-written one, garbage or any other JSON value is not.
bool IsCompleteCrashRequest(const std::string& text, uint32_t blockSize);

// The start-up's clearing of the mailbox block `name` (registered, `blockSize` bytes): a complete
// request a client left there while no agent ran (the block outlives every process) stays, to
// be served by the first read; anything else is cleared, unless the block changed since it was
// looked at. 1 kept, 0 cleared (or already empty), -1 when the block cannot be read or cleared.
int ClearMailboxUnlessComplete(const std::string& name, uint32_t blockSize);

// Queues one DumpJob on `pool` serving `request`, the value read of a mailbox request whose text,
// masked for the log, is `maskedText`. The request is kept in a book of the process until its
// job has run, so that the agent can name what it leaves unfinished when it ends. Throws what
// ThreadPool::enqueue throws (the request is then not kept).
void QueueCrashRequest(ThreadPool* pool, DumpHandler* handler, const Json::Value& request, const std::string& maskedText);

// The agent leaves without the requests still queued: from now on no job queued by
// QueueCrashRequest starts; one that runs goes on. Safe to repeat; any thread.
void AbandonCrashRequests();

// For the agent's end: abandons the requests still queued, then logs one WARN line for each
// request queued by QueueCrashRequest whose job has not finished, naming its work folder when it
// has one ("crash report abandoned at exit, not sent; its dump stays in <folder>"), else its
// masked text ("crash request abandoned at exit, not served: <text>"). Returns how many.
std::size_t LogUnfinishedCrashRequests();

// Waits until every job queued on `pool` so far has run, at most the upload time-out plus a
// margin for the file work for each job still to run, and no longer than `giveUp` (asked a few
// times a second, when given) says false. True when they all ran. Any thread but the pool's own
// workers.
bool FinishDumpJobs(ThreadPool* pool, int uploadTimeoutSeconds, const std::function<bool()>& giveUp = {});
