// The re-upload loop: sends the records kept in the local store once they may be sent, and
// keeps every type within its storage limit.
#pragma once

#include <cstdint>
#include <vector>

constexpr long kRedoUploadTimeoutSeconds = 10;

// One run, on the main thread every 20th loop turn: up to 20 stored rows whose type may be
// sent now, lowest ids first, are posted; the rows that arrived are deleted. When more than
// 70 % of the batch was not sent, every type is trimmed to its storage size (oldest first);
// a type that may not be sent now is trimmed to its size on every run. A run on a thread
// whose request check says stop (SetRequestCancelCheck) ends between rows, or in the middle of
// a post, leaving the rows it did not send stored and trimming nothing.
// timeoutSeconds exists only so tests can shorten the wait on a hung service.
void ProcessRedoLog(long timeoutSeconds = kRedoUploadTimeoutSeconds);

// One re-upload of one stored record. -1: not attempted (uploads suspended); 0: uploaded;
// 1: failed (counted as a failed upload).
int RedoUpload(const char* type, const char* data, int length, long timeoutSeconds = kRedoUploadTimeoutSeconds);

// The ids of rows a run delivered but could not delete (the store locked or full); they are
// kept out of later runs and deleted by the next run that can. The leaving agent takes them
// for its last store writes (StoreWhatIsLeft), so that no delivered row outlives the process
// unnoticed. Only those of the current store file count (*generation gets its generation,
// StoreGeneration): rows of a file deleted or replaced since are gone with it. Any thread.
std::vector<std::int64_t> TakeDeliveredNotDeleted(std::uint64_t* generation);
