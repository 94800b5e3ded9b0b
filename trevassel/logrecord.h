// Log records: the unit the agent uploads to the log service. A record carries an application
// id, a log type name and an ordered list of key/value entries inside the DataModel request it
// owns and serializes.
//
// Records are completed by the thread that creates them (Parse or a builder appending entries)
// before they are posted; after PostLog they are only read, so a record has no lock of its own.
// Ownership: create with new, put at once into a std::shared_ptr of the concrete class and hand
// that on as std::shared_ptr<Log>; the last holder deletes it through Log's virtual destructor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DataModel.pb.h"

// Root of the record family. Its two members are kept for layout only; nothing reads them.
class Base {
public:
    std::string m_text;
    int32_t m_number = 0;
};

// Abstract record: application id and log type name.
class Log : public Base {
public:
    Log(const std::string& appId, const std::string& logType);
    virtual ~Log();

    // Fills the record from the complete field list of one split client message (field 0 the
    // type code, field 1 the application id). Called once, right after construction.
    virtual void Parse(const std::vector<std::string>& fields) = 0;
    // The protobuf encoding of the request.
    virtual std::string SerializeToString() = 0;
    // Stores a new byte array (array new of unsigned char; the caller releases it with
    // delete[] of an unsigned char pointer, whatever the result) and its length. Returns the encoder's result. On a request too large for a 32-bit
    // length, *buffer is set to nullptr, *length to 0 and false is returned.
    virtual bool SerializeToArray(void** buffer, int* length) = 0;

    std::string m_appId;
    // PostLog files the record in the store under this name.
    std::string m_logType;
};

namespace vantrel {

// Concrete record with the embedded request; used for most log types.
class GeneralLog : public Log {
public:
    // Creates the request's base message with appId and logtype set, so both required fields
    // are present from construction on.
    GeneralLog(const std::string& appId, const std::string& logType);
    ~GeneralLog() override;

    // Client pairs, then "time" (the message's time field plus g_serverTimeOffset), then
    // "device_id".
    void Parse(const std::vector<std::string>& fields) override;
    std::string SerializeToString() override;
    bool SerializeToArray(void** buffer, int* length) override;

    // Appends one entry to the base message's extras; used by builders that do not parse.
    void AddEntry(const std::string& key, const std::string& value);

    DataModel::UpLogRequest m_request;

protected:
    // Steps shared by GeneralLog::Parse and BaseLog::Parse: the client pairs and "time".
    void ParsePairsAndTime(const std::vector<std::string>& fields);
};

// System-information record ("sarvetic_base_log"): adds the machine facts and the current
// network interfaces.
class BaseLog : public GeneralLog {
public:
    BaseLog(const std::string& appId, const std::string& logType);
    void Parse(const std::vector<std::string>& fields) override;
};

// Statistics record; its builder appends the entries itself, so Parse does nothing.
class StatisticLog : public GeneralLog {
public:
    StatisticLog(const std::string& appId, const std::string& logType);
    void Parse(const std::vector<std::string>& fields) override;
};

}  // namespace vantrel

// Decimal floating-point number from a client message field, read like atof in the "C" locale
// (leading white space, sign, decimal or hexadecimal form, "inf"/"nan"; 0.0 when the text does
// not start with a number), whatever locale the process runs in. Integer fields are read with
// ParseInt64Saturating / ParseIntSaturating of trevassel/textutil.h.
double FieldToDouble(std::string_view text);
// Truncates toward zero into 32 bits; NaN gives 0, values beyond the range saturate.
int32_t TruncateToInt32(double value);
// a + b, saturating at the signed 64-bit limits instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b);
