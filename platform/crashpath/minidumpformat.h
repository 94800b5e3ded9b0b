// Stands in for DbgHelp's minidump structures (minidumpapiset.h): the records of the standard
// minidump file format that our writer produces, little-endian, packed as on disk.
#pragma once

#include <cstdint>

#include "platform/crashpath/cpucontext.h"

// Little-endian storage puts the low byte 0x4d first, so the file starts with the bytes M, D, M,
// P.
constexpr uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kMinidumpVersion = 0xa793;

// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;

constexpr uint16_t kProcessorArchitectureAmd64 = 9;
constexpr uint32_t kPlatformIdLinux = 0x8201;
constexpr uint32_t kMiscInfoProcessId = 0x1;
constexpr uint32_t kCodeViewElfSignature = 0x4270454c;  // CodeView record of an ELF module: the build id follows

#pragma pack(push, 4)

// An rva is a byte offset from the start of the file, not an address in the process. At 32 bits it
// can only point to data that begins below 4 GiB.
struct MinidumpLocation {
    uint32_t dataSize;
    uint32_t rva;
};

struct MinidumpHeader {
    uint32_t signature;
    uint32_t version;
    uint32_t numberOfStreams;
    uint32_t streamDirectoryRva;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    uint64_t flags;
};

struct MinidumpDirectory {
    uint32_t streamType;
    MinidumpLocation location;
};

struct MinidumpMemoryDescriptor {
    uint64_t startOfMemoryRange;
    MinidumpLocation memory;
};

struct MinidumpThread {
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MinidumpMemoryDescriptor stack;
    MinidumpLocation threadContext;
};

struct MinidumpFixedFileInfo {
    uint32_t words[13];
};

struct MinidumpModule {
    uint64_t baseOfImage;
    uint32_t sizeOfImage;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    // A bare offset without a size, because a minidump string carries its own length in front of
    // its characters.
    uint32_t moduleNameRva;
    MinidumpFixedFileInfo versionInfo;
    MinidumpLocation cvRecord;
    MinidumpLocation miscRecord;
    // Lies at offset 92, not a multiple of 8. Natural alignment would move it to 96 and grow the
    // record from 108 to 112 bytes, so the 4-byte packing is essential here.
    uint64_t reserved0;
    uint64_t reserved1;
};

struct MinidumpException {
    uint32_t exceptionCode;
    uint32_t exceptionFlags;
    uint64_t exceptionRecord;
    uint64_t exceptionAddress;
    uint32_t numberParameters;
    // Keeps exceptionInformation at offset 32; under 4-byte packing it would otherwise slide to
    // 28.
    uint32_t unusedAlignment;
    uint64_t exceptionInformation[15];
};

struct MinidumpExceptionStream {
    uint32_t threadId;
    uint32_t alignment;
    MinidumpException exceptionRecord;
    MinidumpLocation threadContext;
};

struct MinidumpSystemInfo {
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    // Model in the high byte, stepping in the low one: model 0x9e with stepping 0xa gives 0x9e0a.
    uint16_t processorRevision;
    // One byte, so the capture clamps the count to 1..255; 300 processors are recorded as 255.
    uint8_t numberOfProcessors;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved2;
    // CPUID leaf 0 in the order EBX, EDX, ECX, in which the vendor's name reads as continuous
    // text.
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedCpuFeatures;
};

struct MinidumpMiscInfo {
    uint32_t sizeOfInfo;
    // Tells a reader which of the fields below are valid; kMiscInfoProcessId vouches for processId
    // alone.
    uint32_t flags1;
    uint32_t processId;
    uint32_t processCreateTime;
    uint32_t processUserTime;
    uint32_t processKernelTime;
};

#pragma pack(pop)

// These checks catch lost packing or a resized field, but not two fields of equal width swapped.
static_assert(sizeof(MinidumpHeader) == 32, "header");
static_assert(sizeof(MinidumpDirectory) == 12, "directory entry");
static_assert(sizeof(MinidumpMemoryDescriptor) == 16, "memory descriptor");
static_assert(sizeof(MinidumpThread) == 48, "thread");
static_assert(sizeof(MinidumpModule) == 108, "module");
static_assert(sizeof(MinidumpException) == 152, "exception record");
static_assert(sizeof(MinidumpExceptionStream) == 168, "exception stream");
static_assert(sizeof(MinidumpSystemInfo) == 56, "system info");
static_assert(sizeof(MinidumpMiscInfo) == 24, "misc info");
